// An installation of the launcher for tests: only truly operating-system-
// independent code, but for reading our own environment.
#include "installation.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <thread>

#ifdef _WIN32
#include <windows.h>

#include "windows/utf.h"
#else
extern char** environ;
#endif

#include "bytes.h"

namespace testing_support {

namespace fs = std::filesystem;

namespace {

const std::string kReport = "worker-report.txt";

constexpr size_t kStampSize = 20;  // "YYYY/MM/DD HH:MM:SS "

bool stampAt(const std::string& s, size_t at) {
  static const std::regex stamp(
      R"(\d{4}/(0[1-9]|1[0-2])/(0[1-9]|[12]\d|3[01]) ([01]\d|2[0-3]):[0-5]\d:[0-5]\d )");
  if (s.size() - at < kStampSize || !std::isdigit(static_cast<unsigned char>(s[at]))) return false;
  return std::regex_match(s.begin() + at, s.begin() + at + kStampSize, stamp);
}

}  // namespace

std::string Native(std::string_view rel) {
  std::string s(rel);
  for (char& c : s)
    if (c == '/') c = kSep;
  return s;
}

std::string WorkerPath(std::string_view epoch) {
  return Native("bins/" + std::string(epoch) + "/" + kWorker);
}

std::string Entry(std::string_view message) { return std::string(message) + kLineEnd; }

std::vector<std::string> Environment(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
#ifdef _WIN32
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; p && *p; p += wcslen(p) + 1) env.push_back(Narrow(p));
  if (block) FreeEnvironmentStringsW(block);
#else
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
#endif
  auto name = [](const std::string& e) { return e.substr(0, e.find('=', 1)); };
  for (const std::string& o : overrides)
    std::erase_if(env, [&](const std::string& e) { return name(e) == name(o); });
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

::testing::AssertionResult SplitEntries(const std::string& log, std::vector<std::string>& entries) {
  entries.clear();
  if (log.empty()) return ::testing::AssertionSuccess();
  if (!stampAt(log, 0))
    return ::testing::AssertionFailure() << "the log does not start with a timestamp: "
                                         << ::testing::PrintToString(log.substr(0, 200));
  std::vector<size_t> starts = {0};
  for (size_t i = log.find('\n'); i != std::string::npos; i = log.find('\n', i + 1))
    if (stampAt(log, i + 1)) starts.push_back(i + 1);
  starts.push_back(log.size());
  for (size_t k = 0; k + 1 < starts.size(); ++k)
    entries.push_back(log.substr(starts[k] + kStampSize, starts[k + 1] - starts[k] - kStampSize));
  return ::testing::AssertionSuccess();
}

std::optional<Report> ReadReport(const std::string& path) {
  if (!fs::exists(U8Path(path))) return std::nullopt;
  Report r;
  std::string text = ReadFile(path);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    size_t blank = line.find(' ');
    std::string_view key = line.substr(0, blank);
    std::string_view value = blank == std::string_view::npos ? "" : line.substr(blank + 1);
    if (key == "pid") r.pid = std::stoul(Unhex(value));
    if (key == "exe") r.exe = Unhex(value);
    if (key == "cwd") r.cwd = Unhex(value);
    if (key == "probe" && value != "-") r.probe = Unhex(value);
    if (key == "stdin") r.stdinBytes = Unhex(value);
    if (key == "arg") r.args.push_back(Unhex(value));
    if (key == "ignored") r.ignored = Unhex(value);
    if (key == "blocked") r.blocked = Unhex(value);
    if (key == "fds") r.fds = Unhex(value);
    if (key == "console") r.console = Unhex(value);
  }
  return r;
}

Installation::Installation(std::string_view name, std::string_view worker,
                           std::string_view launcher)
    : dir_(root_ / name), worker_(worker) {
  MakeDirs(dir_);
  CopyProgram(launcher, Launcher());
}

Installation& Installation::Add(std::string_view name, Kind kind) {
  std::string entry = "bins/" + std::string(name);
  if (kind == Kind::File) {
    MakeDirs(Path("bins"));
    WriteFile(Path(entry), "not an epoch");
    return *this;
  }
  MakeDirs(Path(entry));
  AddWorker(entry + "/" + kWorker);
  if (kind == Kind::Verified) WriteFile(Path(entry + "/VERIFIED"), "");
  if (kind == Kind::VerifiedByDir) MakeDirs(Path(entry + "/VERIFIED"));
  return *this;
}

void Installation::AddWorker(const std::string& rel, bool inRoot) const {
  CopyProgram(worker_, inRoot ? root_ / rel : Path(rel));
}

Outcome Installation::Run(const Launch& l) const {
  // A worker that Wine failed to start never ran, nor did a launcher that
  // Wine failed to start (as it fails any process's start now and then,
  // ours of the launcher included): the same run again is the same run,
  // injected faults included, as they are counted from main. The injector's
  // report, which it appends to, starts afresh with it, so that it is that
  // of the run whose outcome is told.
  Outcome o = RunOnce(l);
  for (int again = 0;
       again < 2 && (WineFailedAStart(o.entries) || WineFailedToStart(o.statusText, Launcher()));
       ++again) {
    const std::string reportVar = "TEST_FAULTS_REPORT=";
    for (const std::string& e : l.env)
      if (e.starts_with(reportVar)) {
        std::error_code ec;
        fs::remove(U8Path(e.substr(reportVar.size())), ec);
      }
    o = RunOnce(l);
  }
  return o;
}

Outcome Installation::RunOnce(const Launch& l) const {
  std::vector<std::string> argv = {l.argv0 ? Native(*l.argv0) : Launcher()};
  argv.insert(argv.end(), l.args.begin(), l.args.end());
  std::string from = l.from ? root_ / *l.from : dir_;
  process::Cmd cmd;
  cmd.Path = Launcher();
  cmd.Args = std::move(argv);
  cmd.Dir = from;
  cmd.StdinFile = l.stdinFile;
  if (l.envAlone)
    cmd.Env = l.env;
  else if (!l.env.empty())
    cmd.Env = Environment(l.env);
  auto [ctx, cancel] = Context::WithCancel();
  cmd.Ctx = ctx;
  std::atomic<bool> ended{false}, hung{false};
  std::optional<Thread> watchdog;
  if (l.limit > std::chrono::seconds(0))
    watchdog.emplace([&, cancel = cancel] {
      auto deadline = std::chrono::steady_clock::now() + l.limit;
      while (!ended && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (ended) return;
      hung = true;
      cancel();
    });
  RunResult r = RunCaptured(cmd);
  ended = true;
  watchdog.reset();

  Outcome o;
  o.hung = hung;
  o.out = std::move(r.out);
  o.log = std::move(r.errOut);
  if (!r.err) {
    o.status = 0;
  } else {
    o.statusText = r.err.Message();
    const std::string prefix = "exit status ";
    if (o.statusText.starts_with(prefix)) o.status = std::stoi(o.statusText.substr(prefix.size()));
  }
  EXPECT_TRUE(SplitEntries(o.log, o.entries));
  // The launcher itself never writes to its standard output.
  EXPECT_EQ(o.out, "");
  return o;
}

std::optional<Report> Installation::WorkerReport() const { return ReadReport(Path(kReport)); }

void Installation::ExpectWorkerRan(std::string_view epoch,
                                   const std::vector<std::string>& args) const {
  std::optional<Report> r = WorkerReport();
  ASSERT_TRUE(r) << "the worker wrote no report into the installation directory";
  std::vector<std::string> argv = {WorkerPath(epoch)};
  argv.insert(argv.end(), args.begin(), args.end());
  EXPECT_EQ(r->args, argv);
  EXPECT_EQ(r->exe, Path(std::string("bins/") + std::string(epoch) + "/" + kWorker));
  EXPECT_EQ(r->cwd, dir_);
  EXPECT_EQ(r->stdinBytes, "");
  // Nothing of the launcher's own state reaches the worker.
  EXPECT_EQ(r->blocked, "");
  EXPECT_EQ(r->fds, "");
}

::testing::AssertionResult ParseNotice(const std::string& entry, std::optional<Lost>& out,
                                       std::optional<Lost>& err) {
  static const std::regex notice(
      R"(Worker output not kept in full, out of memory: )"
      R"((Stdout: the first (\d+) bytes and the last (\d+) bytes kept, the (\d+) bytes between them lost)?(\. )?)"
      R"((Stderr: the first (\d+) bytes and the last (\d+) bytes kept, the (\d+) bytes between them lost)?\r?\n)");
  std::smatch m;
  if (!std::regex_match(entry, m, notice) || (!m[1].matched && !m[6].matched) ||
      m[5].matched != (m[1].matched && m[6].matched))
    return ::testing::AssertionFailure() << "not a notice of lost output: " << entry.substr(0, 300);
  out = err = std::nullopt;
  if (m[1].matched) out = Lost{std::stoull(m[2]), std::stoull(m[3]), std::stoull(m[4])};
  if (m[6].matched) err = Lost{std::stoull(m[7]), std::stoull(m[8]), std::stoull(m[9])};
  return ::testing::AssertionSuccess();
}

std::string Quoted(const std::string& full, const Lost& kept) {
  return full.substr(0, kept.head) + kLineEnd + "[launcher: " + std::to_string(kept.lost) +
         " bytes lost here, out of memory]" + kLineEnd + full.substr(full.size() - kept.end);
}

void ExpectStreamsShown(const std::vector<std::string>& entries, const std::string& code,
                        const std::string& message, const std::string& out, const std::string& err,
                        StreamShown shownOut, StreamShown shownErr) {
  struct Stream {
    const char* name;
    const std::string& full;
    StreamShown shown;
    std::optional<Lost> lost;
  } streams[] = {{"stdout", out, shownOut, {}}, {"stderr", err, shownErr, {}}};
  const bool notice = shownOut.lostBytes || shownErr.lostBytes;
  ASSERT_EQ(entries.size(), notice ? 3u : 2u)
      << (entries.empty() ? "no entry" : entries.back().substr(0, 500));
  EXPECT_EQ(entries[0], Entry("Running: " + WorkerPath("e1")));
  if (notice) {
    ASSERT_TRUE(ParseNotice(entries[1], streams[0].lost, streams[1].lost));
  }
  std::string reason = "exit status " + code;
  for (const Stream& s : streams) {
    EXPECT_EQ(s.lost.has_value(), s.shown.lostBytes) << s.name << ": " << entries[1].substr(0, 300);
    if (s.shown.readFailed) reason += std::string("; reading ") + s.name + " failed: " + message;
  }
  const std::string& e = entries.back();
  const std::string head =
      "Worker failed: Command " + WorkerPath("e1") + ". Err: " + reason + ". Stdout: ";
  ASSERT_TRUE(e.starts_with(head)) << e.substr(0, 300);
  ASSERT_TRUE(e.ends_with(kLineEnd));
  const size_t mark = e.find(". Stderr: ", head.size());
  ASSERT_NE(mark, std::string::npos);
  const std::string quotes[] = {e.substr(head.size(), mark - head.size()),
                                e.substr(mark + 10, e.size() - mark - 10 - kLineEnd.size())};
  for (size_t k = 0; k < 2; ++k) {
    const Stream& s = streams[k];
    SCOPED_TRACE(s.name);
    if (s.lost) {
      const size_t read = s.lost->head + s.lost->lost + s.lost->end;
      if (s.shown.toItsEnd) {
        EXPECT_EQ(read, s.full.size()) << "the counts do not add up to all of the stream";
      } else {
        EXPECT_LT(read, s.full.size()) << "read to its end after all";
      }
      if (read > s.full.size()) continue;
      EXPECT_TRUE(SameBytes(quotes[k], Quoted(s.full.substr(0, read), *s.lost)))
          << "not its beginning, the gap's line and the end of what was read";
    } else if (s.shown.readFailed) {
      if (!s.full.empty()) {
        EXPECT_LT(quotes[k].size(), s.full.size()) << "kept whole despite the failed read";
      }
      EXPECT_TRUE(SameBytes(quotes[k], s.full.substr(0, quotes[k].size())))
          << "not a beginning of the stream";
    } else {
      EXPECT_TRUE(SameBytes(quotes[k], s.full));
    }
  }
}

FaultsInstallation::FaultsInstallation()
    : Installation("install", "reporting_worker", "launcher_faults") {
  Add("e1", Kind::Unverified);
}

std::vector<std::string> FaultsInstallation::FaultsReport() const {
  return SplitLines(ReadFile(ReportPath()));
}

Outcome FaultsInstallation::RunWith(const std::string& rules, std::vector<std::string> env,
                                    std::chrono::seconds limit) const {
  std::vector<std::string> all = FaultHolds().Env();
  if (!rules.empty()) all.push_back("TEST_FAULTS=" + rules);
  for (const std::string& e : env)
    std::erase_if(all, [&](const std::string& a) {
      return a.substr(0, a.find('=')) == e.substr(0, e.find('='));
    });
  all.insert(all.end(), env.begin(), env.end());
  return Run(Launch().Env(std::move(all)).Limit(limit));
}

Trace TraceRun(const std::set<std::string>& calls, const std::vector<std::string>& env,
               const std::string& rules, std::chrono::seconds limit) {
  std::string all = rules;
  for (const std::string& c : calls) all += (all.empty() ? "" : ",") + c + ":delay0:1:0";
  FaultsInstallation inst;
  Outcome o = inst.RunWith(all, env, limit);
  EXPECT_FALSE(o.hung);
  Trace t;
  std::map<std::string, unsigned long> seen;
  bool running = false, started = false;
  for (const std::string& line : inst.FaultsReport()) {
    if (line == "started") {
      t.beforeStart = seen;
      started = true;
      continue;
    }
    char call[64];
    unsigned long n = 0;
    if (!line.starts_with("held ") && !line.starts_with("fired ")) continue;
    if (std::sscanf(line.c_str(), "%*s %63s %lu", call, &n) != 2) continue;
    if (!running && std::string(call) == "WriteFile") {
      t.beforeRun = seen;
      running = true;
    }
    seen[call] = n;
  }
  EXPECT_TRUE(running && started) << "the trace saw no run of the worker";
  return t;
}

}  // namespace testing_support
