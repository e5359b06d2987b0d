// Test helpers: only truly operating-system-independent code.
#include "testing.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "args.h"
#include "path.h"
#include "subprocess.h"

namespace testing_support {

namespace fs = std::filesystem;

fs::path U8Path(std::string_view utf8) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string U8String(const fs::path& p) {
  std::u8string s = p.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  fs::path base = fs::temp_directory_path();
  // Another name is tried only when this one is taken; any other failure
  // (a temporary directory that is full, read-only or gone) ends the test
  // with the reason, as no name would do better.
  for (int tries = 0;; ++tries) {
    fs::path candidate =
        base / ("launcher-test-" + std::to_string(rd()) + "-" + std::to_string(counter++));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      path_ = CleanPath(U8String(fs::absolute(candidate)));
      return;
    }
    if (!ec) ec = std::make_error_code(std::errc::file_exists);
    if (ec != std::errc::file_exists || tries == 100)
      throw fs::filesystem_error("cannot make a temporary directory", candidate, ec);
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(U8Path(path_), ec);
}

std::string TempDir::operator/(std::string_view rel) const {
  return CleanPath(path_ + "/" + std::string(rel));
}

std::string DirOfLength(const TempDir& base, size_t length) {
  std::string dir = base.Path();
  while (dir.size() < length) {
    size_t element = std::min<size_t>(100, length - dir.size() - 1);
    dir += kSep;
    dir += std::string(element, 'x');
  }
  MakeDirs(dir);
  return dir;
}

void WriteFile(const std::string& path, std::string_view contents) {
  std::ofstream f(U8Path(path), std::ios::binary | std::ios::trunc);
  f.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(U8Path(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void MakeDirs(const std::string& path) { fs::create_directories(U8Path(path)); }

std::string BinDir() { return DirPath(OwnExecutablePath()); }

std::string BuiltProgram(std::string_view name) {
  return JoinPath({BinDir(), std::string(name) + EXE_SUFFIX});
}

std::string ScriptedChild() { return BuiltProgram("scripted_child"); }

void CopyProgram(std::string_view name, const std::string& to) {
  fs::copy_file(U8Path(BuiltProgram(name)), U8Path(to));
  fs::permissions(U8Path(to), fs::perms::owner_all, fs::perm_options::add);
}

::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  auto around = [&](const std::string& s) {
    size_t from = at < 40 ? 0 : at - 40;
    return ::testing::PrintToString(s.substr(from, 80));
  };
  return ::testing::AssertionFailure()
         << "sizes " << actual.size() << " and " << expected.size() << ", first difference at "
         << at << "\n  actual:   " << around(actual) << "\n  expected: " << around(expected);
}

RunResult RunCaptured(process::Cmd& cmd) {
  cmd.Stdout = std::make_shared<ByteBuffer>();
  cmd.Stderr = std::make_shared<ByteBuffer>();
  RunResult r;
  r.err = cmd.Run();
  r.out = cmd.Stdout->String();
  r.errOut = cmd.Stderr->String();
  return r;
}

RunResult Run(const std::string& program, std::vector<std::string> argv, const std::string& dir,
              const std::string& stdinFile, std::optional<std::vector<std::string>> env) {
  process::Cmd cmd;
  cmd.Path = program;
  cmd.Args = std::move(argv);
  cmd.Dir = dir;
  cmd.StdinFile = stdinFile;
  cmd.Env = std::move(env);
  return RunCaptured(cmd);
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

StreamCapture::~StreamCapture() { restore(); }

std::string StreamCapture::Finish() {
  restore();
  return ReadFile(file_);
}

Thread CancelOnceExists(const std::string& marker, std::function<void()> cancel) {
  return Thread([marker, cancel = std::move(cancel)] {
    using namespace std::chrono_literals;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(U8Path(marker)) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(100ms);
    cancel();
  });
}

std::vector<std::string> Holds::Env() const {
  return {"TEST_FAULTS_REPORT=" + report_, "TEST_FAULTS_RELEASE=" + releaseDir_};
}

::testing::AssertionResult Holds::Await(std::string_view call, unsigned long occurrence,
                                        std::string_view stage,
                                        std::chrono::milliseconds limit) const {
  return AwaitFirst(call, occurrence, stage, limit);
}

::testing::AssertionResult Holds::AwaitFirst(std::string_view call, unsigned long& occurrence,
                                             std::string_view stage,
                                             std::chrono::milliseconds limit) const {
  const std::string prefix = "held " + std::string(call) + " ";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::error_code ec;
    if (fs::exists(U8Path(report_), ec)) {
      for (const std::string& line : SplitLines(ReadFile(report_))) {
        if (!line.starts_with(prefix)) continue;
        const std::string n = line.substr(prefix.size());
        if (occurrence == 0 || n == std::to_string(occurrence)) {
          occurrence = std::stoul(n);
          return ::testing::AssertionSuccess();
        }
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ::testing::AssertionFailure()
         << stage << ": the injector did not hold " << call << " "
         << (occurrence == 0 ? std::string("at all") : std::to_string(occurrence)) << " within "
         << limit.count() << " ms (report " << report_ << ")";
}

::testing::AssertionResult Holds::AwaitLine(std::string_view line, std::string_view stage,
                                            std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::error_code ec;
    if (fs::exists(U8Path(report_), ec)) {
      const std::vector<std::string> lines = SplitLines(ReadFile(report_));
      if (std::find(lines.begin(), lines.end(), line) != lines.end())
        return ::testing::AssertionSuccess();
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ::testing::AssertionFailure()
         << stage << ": the injector's report had no \"" << line << "\" within " << limit.count()
         << " ms (report " << report_ << ")";
}

void Holds::Release(std::string_view call, unsigned long occurrence) const {
  MakeDirs(releaseDir_);
  WriteFile(releaseDir_ + kSep + std::string(call) + "." + std::to_string(occurrence), "");
}

}  // namespace testing_support
