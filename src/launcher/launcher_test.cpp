// End-to-end tests of the built launcher. Each test lays out an installation
// in a temporary directory (a copy of the launcher beside "bins", whose epochs
// hold copies of the test worker), starts the launcher and checks its log
// entries byte for byte, its exit status, and the report that the worker
// wrote of what it received.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "testing.h"

#ifdef _WIN32
#include <windows.h>

#include "utf.h"
#else
#include <unistd.h>
extern char** environ;
#endif

#include "bytes.h"

namespace {

namespace fs = std::filesystem;
using testing_support::FloodText;
using testing_support::MakeDirs;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::U8Path;
using testing_support::Unhex;
using testing_support::WriteFile;

#ifdef _WIN32
constexpr std::string_view kLineEnd = "\r\n";
constexpr char kSep = '\\';
#else
constexpr std::string_view kLineEnd = "\n";
constexpr char kSep = '/';
#endif
const std::string kExe = EXE_SUFFIX;
const std::string kLauncher = "launcher" + kExe;
const std::string kWorker = "worker" + kExe;
const std::string kReport = "worker-report.txt";

// `rel` with "/" turned into the platform's separator.
std::string Native(std::string_view rel) {
  std::string s(rel);
  for (char& c : s)
    if (c == '/') c = kSep;
  return s;
}

// The worker's path as the launcher names it, relative to the installation.
std::string WorkerPath(std::string_view epoch) {
  return Native("bins/" + std::string(epoch) + "/" + kWorker);
}

std::string Entry(std::string_view message) { return std::string(message) + std::string(kLineEnd); }

// Our own environment with `overrides` ("NAME=value") replacing the entries
// of the same names.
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

// Equality of two byte strings that may be megabytes long: on a mismatch it
// tells the sizes and the first differing offset instead of printing both.
testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return testing::AssertionSuccess();
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  auto around = [&](const std::string& s) {
    size_t from = at < 40 ? 0 : at - 40;
    return testing::PrintToString(s.substr(from, 80));
  };
  return testing::AssertionFailure() << "sizes " << actual.size() << " and " << expected.size()
                                     << ", first difference at " << at << "\n  actual:   "
                                     << around(actual) << "\n  expected: " << around(expected);
}


// A symbolic link at `link` to `target`; false when this system makes none
// (Wine 8 reports success for CreateSymbolicLinkW but makes no link).
bool MakeLink(const std::string& target, const std::string& link, bool toDirectory) {
#ifdef _WIN32
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE |
                (toDirectory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
  if (!CreateSymbolicLinkW(Widen(link).c_str(), Widen(target).c_str(), flags)) return false;
  // The link itself, not its target.
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(Widen(link).c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return false;
  FindClose(h);
  return (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && fd.dwReserved0 == IO_REPARSE_TAG_SYMLINK;
#else
  if (toDirectory)
    fs::create_directory_symlink(target, link);
  else
    fs::create_symlink(target, link);
  return true;
#endif
}

#define MAKE_LINK_OR_SKIP(target, link, toDirectory)                   \
  if (!MakeLink(target, link, toDirectory))                            \
    GTEST_SKIP() << "this system makes no symbolic links: " << (link)

// ---------------------------------------------------------------------------
// The launcher's log

constexpr size_t kStampSize = 20;  // "YYYY/MM/DD HH:MM:SS "

bool StampAt(const std::string& s, size_t at) {
  static const std::regex stamp(
      R"(\d{4}/(0[1-9]|1[0-2])/(0[1-9]|[12]\d|3[01]) ([01]\d|2[0-3]):[0-5]\d:[0-5]\d )");
  if (s.size() - at < kStampSize || !std::isdigit(static_cast<unsigned char>(s[at]))) return false;
  return std::regex_match(s.begin() + at, s.begin() + at + kStampSize, stamp);
}

// Splits the log into the messages of its entries (the text after each
// timestamp, line end included). An entry starts at the beginning and after
// any line feed that a timestamp follows; the worker output that the tests
// have it write never looks like one.
testing::AssertionResult SplitEntries(const std::string& log, std::vector<std::string>& entries) {
  entries.clear();
  if (log.empty()) return testing::AssertionSuccess();
  if (!StampAt(log, 0))
    return testing::AssertionFailure() << "the log does not start with a timestamp: "
                                       << testing::PrintToString(log.substr(0, 200));
  std::vector<size_t> starts = {0};
  for (size_t i = log.find('\n'); i != std::string::npos; i = log.find('\n', i + 1))
    if (StampAt(log, i + 1)) starts.push_back(i + 1);
  starts.push_back(log.size());
  for (size_t k = 0; k + 1 < starts.size(); ++k)
    entries.push_back(log.substr(starts[k] + kStampSize, starts[k + 1] - starts[k] - kStampSize));
  return testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// The worker's report

struct Report {
  std::string exe;
  std::string cwd;
  std::optional<std::string> probe;
  std::string stdinBytes;
  std::vector<std::string> args;
};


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
    if (key == "exe") r.exe = Unhex(value);
    if (key == "cwd") r.cwd = Unhex(value);
    if (key == "probe" && value != "-") r.probe = Unhex(value);
    if (key == "stdin") r.stdinBytes = Unhex(value);
    if (key == "arg") r.args.push_back(Unhex(value));
  }
  return r;
}

// ---------------------------------------------------------------------------
// An installation and one run of its launcher

// How the launcher is started. Relative paths use "/" and are made native.
struct Launch {
  // The launcher's first argument; unset: its full path.
  std::optional<std::string> argv0;
  // The launcher's further arguments, for the worker.
  std::vector<std::string> args;
  // The current directory to start in, relative to the temporary root that
  // holds the installation; unset: the installation directory.
  std::optional<std::string> from;
  // Environment entries to set on top of ours.
  std::vector<std::string> env;
  // Standard input; empty: the null device.
  std::string stdinFile;

  Launch& Argv0(std::optional<std::string> v) { argv0 = std::move(v); return *this; }
  Launch& Args(std::vector<std::string> v) { args = std::move(v); return *this; }
  Launch& From(std::optional<std::string> v) { from = std::move(v); return *this; }
  Launch& Env(std::vector<std::string> v) { env = std::move(v); return *this; }
  Launch& Stdin(std::string v) { stdinFile = std::move(v); return *this; }
};

struct Outcome {
  int status = -1;         // exit status; -1 when it did not simply exit
  std::string statusText;  // the reason when it did not exit with 0
  std::string out;         // the launcher's standard output
  std::string log;         // its standard error, whole
  std::vector<std::string> entries;
};

enum class Kind {
  Unverified,     // an epoch with a worker, no marker
  Verified,       // an epoch with a worker and a marker file
  VerifiedByDir,  // an epoch with a worker and a marker directory
  File,           // a plain file in "bins"
};

class Installation {
 public:
  // Directory `name` (relative to a new temporary root) with a copy of the
  // launcher in it.
  explicit Installation(std::string_view name = "install") : dir_(root_ / name) {
    MakeDirs(dir_);
    fs::copy_file(U8Path(testing_support::BuiltProgram("launcher")), U8Path(Launcher()));
  }

  const std::string& Dir() const { return dir_; }
  const TempDir& Root() const { return root_; }
  std::string Launcher() const { return Path(kLauncher); }
  // A path inside the installation.
  std::string Path(std::string_view rel) const { return root_ / (Rel() + "/" + std::string(rel)); }

  // Adds "bins/<name>" of the given kind.
  Installation& Add(std::string_view name, Kind kind) {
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

  // A copy of the test worker at `rel` (relative to the temporary root when
  // `inRoot`, else to the installation).
  void AddWorker(const std::string& rel, bool inRoot = false) const {
    std::string to = inRoot ? root_ / rel : Path(rel);
    fs::copy_file(U8Path(testing_support::BuiltProgram("reporting_worker")), U8Path(to));
  }

  Outcome Run(const Launch& l = {}) const {
    std::vector<std::string> argv = {l.argv0 ? Native(*l.argv0) : Launcher()};
    argv.insert(argv.end(), l.args.begin(), l.args.end());
    std::string from = l.from ? root_ / *l.from : dir_;
    std::optional<std::vector<std::string>> env;
    if (!l.env.empty()) env = Environment(l.env);
    testing_support::RunResult r =
        testing_support::Run(Launcher(), std::move(argv), from, l.stdinFile, std::move(env));

    Outcome o;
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

  // What the worker wrote of itself into the installation directory, if it ran.
  std::optional<Report> WorkerReport() const { return ReadReport(Path(kReport)); }

  // Checks that the worker of `epoch` ran from the installation directory
  // with the argument list `args` after its own path.
  void ExpectWorkerRan(std::string_view epoch, const std::vector<std::string>& args = {}) const {
    std::optional<Report> r = WorkerReport();
    ASSERT_TRUE(r) << "the worker wrote no report into the installation directory";
    std::vector<std::string> argv = {WorkerPath(epoch)};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_EQ(r->args, argv);
    EXPECT_EQ(r->exe, Path(std::string("bins/") + std::string(epoch) + "/" + kWorker));
    EXPECT_EQ(r->cwd, dir_);
    EXPECT_EQ(r->stdinBytes, "");
  }

 private:
  std::string Rel() const { return dir_.substr(root_.Path().size() + 1); }

  TempDir root_;
  std::string dir_;
};

std::vector<std::string> Succeeded(std::string_view epoch) {
  return {Entry("Running: " + WorkerPath(epoch)), Entry("Worker succeeded")};
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---------------------------------------------------------------------------
// Settling in the installation directory

// A "bins" whose verified epoch "zz" outranks the installation's own, placed
// where a launcher that stayed in the wrong directory would find it.
void AddDecoy(const Installation& inst, const std::string& dirRel) {
  MakeDirs(inst.Root() / (dirRel + "/bins/zz"));
  inst.AddWorker(dirRel + "/bins/zz/" + kWorker, true);
  WriteFile(inst.Root() / (dirRel + "/bins/zz/VERIFIED"), "");
}

TEST(LauncherStartTest, SettlesInItsOwnDirectoryWhereverStarted) {
  struct Case {
    const char* name;
    std::optional<std::string> argv0;  // unset: the full path
    std::optional<std::string> from;   // relative to the temporary root; unset: installation
    bool moves;
  };
  std::vector<Case> cases = {
      {"full path, from elsewhere", std::nullopt, "elsewhere", true},
      {"relative path, from the parent", "install/" + kLauncher, ".", true},
      {"relative path with dot elements, from elsewhere",
       "../elsewhere/./../install//" + kLauncher, "elsewhere", true},
      {"full path, from its own directory", std::nullopt, std::nullopt, false},
      {"./ path, from its own directory", "./" + kLauncher, std::nullopt, false},
      {"bare name, from its own directory", kLauncher, std::nullopt, false},
#ifdef _WIN32
      // What a shell passes on when it found the program without its extension.
      {"bare name without extension, from its own directory", "launcher", std::nullopt, false},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation inst;
    inst.Add("e1", Kind::Verified);
    MakeDirs(inst.Root() / "elsewhere");
    AddDecoy(inst, "elsewhere");
    AddDecoy(inst, ".");

    Outcome o = inst.Run(Launch().Argv0(c.argv0).From(c.from));
    std::vector<std::string> expected = Succeeded("e1");
    if (c.moves) expected.insert(expected.begin(), Entry("Updating working directory: " + inst.Dir()));
    EXPECT_EQ(o.entries, expected);
    EXPECT_EQ(o.status, 0) << o.statusText;
    inst.ExpectWorkerRan("e1");
  }
}

#ifdef _WIN32
// Windows file names ignore letter case, but the launcher compares the text:
// a current directory spelt in other letters counts as another one.
TEST(LauncherStartTest, CurrentDirectoryInOtherLetterCaseCountsAsDifferent) {
  Installation inst("install");
  inst.Add("e1", Kind::Verified);
  Outcome o = inst.Run(Launch().From("INSTALL"));
  EXPECT_EQ(o.entries,
            Concat({Entry("Updating working directory: " + inst.Dir())}, Succeeded("e1")));
  EXPECT_EQ(o.status, 0) << o.statusText;
  inst.ExpectWorkerRan("e1");
}
#endif

// An empty first argument stands for the current directory itself, so the
// launcher takes the parent of the current directory as its own.
TEST(LauncherStartTest, EmptyFirstArgumentMovesToTheParentDirectory) {
  Installation inst;
  inst.Add("e1", Kind::Verified);
  MakeDirs(inst.Path("sub"));
  AddDecoy(inst, "install/sub");

  Outcome o = inst.Run(Launch().Argv0("").Args({"x"}).From("install/sub"));
  EXPECT_EQ(o.entries, Concat({Entry("Updating working directory: " + inst.Dir())}, Succeeded("e1")));
  EXPECT_EQ(o.status, 0) << o.statusText;
  inst.ExpectWorkerRan("e1", {"x"});
}

TEST(LauncherStartTest, DirectoryOfFirstArgumentMissing) {
  Installation inst;
  inst.Add("e1", Kind::Verified);
  std::string missing = inst.Root() / "missing";

  Outcome o = inst.Run(Launch().Argv0(missing + kSep + kLauncher));
  ASSERT_EQ(o.entries.size(), 2u) << o.log;
  EXPECT_EQ(o.entries[0], Entry("Updating working directory: " + missing));
  std::string prefix = "Unable to change directory: " + missing + " Err: chdir " + missing + ": ";
  EXPECT_TRUE(o.entries[1].starts_with(prefix)) << o.entries[1];
  EXPECT_TRUE(o.entries[1].ends_with(kLineEnd)) << o.entries[1];
  EXPECT_GT(o.entries[1].size(), prefix.size() + kLineEnd.size()) << "no reason given";
  EXPECT_EQ(o.status, 1) << o.statusText;
  EXPECT_FALSE(inst.WorkerReport());
}

// ---------------------------------------------------------------------------
// Choosing the epoch

TEST(LauncherSelectTest, BinsCannotBeListed) {
  struct Case {
    const char* name;
    bool binsIsFile;
  };
  for (const Case& c : {Case{"no bins", false}, Case{"bins is a file", true}}) {
    SCOPED_TRACE(c.name);
    Installation inst;
    if (c.binsIsFile) WriteFile(inst.Path("bins"), "");

    Outcome o = inst.Run();
    ASSERT_EQ(o.entries.size(), 1u) << o.log;
    const std::string prefix = "Unable to list bins directory: ";
    EXPECT_TRUE(o.entries[0].starts_with(prefix)) << o.entries[0];
    EXPECT_NE(o.entries[0].find("bins", prefix.size()), std::string::npos)
        << "the reason does not name bins: " << o.entries[0];
    EXPECT_TRUE(o.entries[0].ends_with(kLineEnd)) << o.entries[0];
    EXPECT_EQ(o.status, 1) << o.statusText;
  }
}

TEST(LauncherSelectTest, NoDirectoryInBins) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
  };
  std::vector<Case> cases = {
      {"empty bins", {}},
      {"only files", {"e01", "VERIFIED", kWorker, "notes.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation inst;
    MakeDirs(inst.Path("bins"));
    for (const std::string& f : c.files) inst.Add(f, Kind::File);

    Outcome o = inst.Run();
    EXPECT_EQ(o.entries, std::vector<std::string>{Entry("No candidate worker binaries")});
    EXPECT_EQ(o.status, 1) << o.statusText;
    EXPECT_FALSE(inst.WorkerReport());
  }
}

TEST(LauncherSelectTest, ChoosesTheGreatestVerifiedElseTheGreatestEpoch) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Kind>> bins;
    std::string chosen;
  };
  using enum Kind;
  std::vector<Case> cases = {
      {"names compare as text, not numbers", {{"10", Unverified}, {"9", Unverified}}, "9"},
      {"the greatest of several unverified",
       {{"e01", Unverified}, {"e03", Unverified}, {"e02", Unverified}},
       "e03"},
      {"a verified epoch beats a newer unverified one",
       {{"e07", Verified}, {"e12", Unverified}},
       "e07"},
      {"the newest of two verified", {{"e07", Verified}, {"e12", Verified}}, "e12"},
      {"a verified epoch below several unverified ones",
       {{"a", Unverified}, {"b", Verified}, {"c", Unverified}, {"d", Unverified}},
       "b"},
      {"lower case sorts after upper case, unverified",
       {{"E20", Unverified}, {"e10", Unverified}},
       "e10"},
      {"lower case sorts after upper case, verified", {{"E20", Verified}, {"e10", Verified}}, "e10"},
      {"a file is no epoch and no fallback", {{"e05", Unverified}, {"zz", File}}, "e05"},
      {"files among epochs are passed over",
       {{"e05", Verified}, {"e09", Unverified}, {"e10.zip", File}, {"VERIFIED", File}},
       "e05"},
      {"a marker that is a directory", {{"e05", VerifiedByDir}, {"e09", Unverified}}, "e05"},
      // 0xC3 after 'z': a signed comparison would put the accented name first.
      {"bytes compare unsigned", {{"z9", Unverified}, {"\xc3\xa9" "1", Unverified}}, "\xc3\xa9" "1"},
      // U+FF5A is EF BD 9A in UTF-8 and U+1F600 F0 9F 98 80; in UTF-16 the
      // order is the other way round (FF5A after the surrogate D83D).
      {"order of UTF-8, not of UTF-16",
       {{"\xef\xbd\x9a", Unverified}, {"\xf0\x9f\x98\x80", Unverified}},
       "\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation inst;
    for (const auto& [name, kind] : c.bins) inst.Add(name, kind);

    Outcome o = inst.Run();
    EXPECT_EQ(o.entries, Succeeded(c.chosen));
    EXPECT_EQ(o.status, 0) << o.statusText;
    inst.ExpectWorkerRan(c.chosen);
  }
}

// Links are judged by the listing's own type: a link to a directory is no
// epoch, even a complete verified one; a marker is looked up through links.
TEST(LauncherSelectTest, SymbolicLinks) {
  struct Case {
    const char* name;
    bool withE07;              // a real verified epoch e07 beside
    std::string markerTarget;  // where e12/VERIFIED links to; empty: e12 links to a directory
    std::string chosen;        // empty: none
  };
  std::vector<Case> cases = {
      {"a link to a verified epoch is no epoch", true, "", "e07"},
      {"a link to a directory is all there is", false, "", ""},
      {"a marker linking to a missing file is absent", true, "missing", "e07"},
      {"a marker linking to a file is present", true, "../e07/VERIFIED", "e12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation inst;
    MakeDirs(inst.Path("bins"));
    if (c.withE07) inst.Add("e07", Kind::Verified);
    if (c.markerTarget.empty()) {
      MakeDirs(inst.Root() / "outside");
      inst.AddWorker("outside/" + kWorker, true);
      WriteFile(inst.Root() / "outside/VERIFIED", "");
      MAKE_LINK_OR_SKIP(inst.Root() / "outside", inst.Path("bins/e12"), true);
    } else {
      inst.Add("e12", Kind::Unverified);
      MAKE_LINK_OR_SKIP(Native(c.markerTarget), inst.Path("bins/e12/VERIFIED"), false);
    }

    Outcome o = inst.Run();
    if (c.chosen.empty()) {
      EXPECT_EQ(o.entries, std::vector<std::string>{Entry("No candidate worker binaries")});
      EXPECT_EQ(o.status, 1) << o.statusText;
      EXPECT_FALSE(inst.WorkerReport());
      continue;
    }
    EXPECT_EQ(o.entries, Succeeded(c.chosen));
    EXPECT_EQ(o.status, 0) << o.statusText;
    inst.ExpectWorkerRan(c.chosen);
  }
}

// A marker that cannot be checked (here a link that leads to itself) ends the
// run; an older verified epoch must not be taken in its place.
TEST(LauncherSelectTest, MarkerThatCannotBeCheckedIsFatal) {
  Installation inst;
  inst.Add("e07", Kind::Verified).Add("e12", Kind::Unverified);
  MAKE_LINK_OR_SKIP("VERIFIED", inst.Path("bins/e12/VERIFIED"), false);

  Outcome o = inst.Run();
  ASSERT_EQ(o.entries.size(), 1u) << o.log;
  const std::string marker = Native("bins/e12/VERIFIED");
  const std::string prefix = "Error checking for file: " + marker + " Err: ";
  EXPECT_TRUE(o.entries[0].starts_with(prefix)) << o.entries[0];
  EXPECT_NE(o.entries[0].find(marker, prefix.size()), std::string::npos)
      << "the reason does not name the marker: " << o.entries[0];
  EXPECT_TRUE(o.entries[0].ends_with(kLineEnd)) << o.entries[0];
  EXPECT_EQ(o.status, 1) << o.statusText;
  EXPECT_FALSE(inst.WorkerReport());
}

// ---------------------------------------------------------------------------
// Running the worker

// Started from elsewhere with one argument: the launcher moves into its
// directory, passes over the stray file and the newer unverified epoch, and
// runs the verified one with the launcher's environment, its arguments and
// an empty standard input, whatever the launcher's own holds.
TEST(LauncherRunTest, RoadOfOneRun) {
  Installation inst;
  inst.Add("e07", Kind::Verified).Add("e12", Kind::Unverified).Add("notes.txt", Kind::File);
  MakeDirs(inst.Root() / "elsewhere");
  std::string input = inst.Root() / "elsewhere/input.txt";
  WriteFile(input, "data on the launcher's standard input\n");
  const std::string probe = "inherited \xc3\xbc=value";

  Outcome o = inst.Run(Launch()
                             .Args({"--verbose"})
                             .From("elsewhere")
                             .Env({"TEST_WORKER_PROBE=" + probe})
                             .Stdin(input));
  EXPECT_EQ(o.entries,
            Concat({Entry("Updating working directory: " + inst.Dir())}, Succeeded("e07")));
  EXPECT_EQ(o.status, 0) << o.statusText;
  inst.ExpectWorkerRan("e07", {"--verbose"});
  std::optional<Report> r = inst.WorkerReport();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->probe, probe);
}

TEST(LauncherRunTest, ArgumentsReachTheWorkerUnchanged) {
  std::vector<std::vector<std::string>> cases = {
      {""},
      {"", ""},
      {"two words", "\"quoted\"", "say \"hi\" there", "tab\there", "\t", "  ", "a\"\"b", "\""},
      {"back\\slash", "\\\\server\\share\\", "trailing\\", "blank and trailing \\",
       "blank and trailing two \\\\", "before quote \\\"x", "\\\"", "\\\\\"", "x\\\\\\\"y", "\\"},
      {"--flag=value", "-", "\xc3\xbc\xc3\xb1\xc3\xaf \xe6\x97\xa5\xe6\x9c\xac",
       "\xf0\x9f\x98\x80", "last"},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    Installation inst;
    inst.Add("e07", Kind::Verified);
    Outcome o = inst.Run(Launch().Args(args));
    EXPECT_EQ(o.entries, Succeeded("e07"));
    EXPECT_EQ(o.status, 0) << o.statusText;
    inst.ExpectWorkerRan("e07", args);
  }
}

TEST(LauncherRunTest, SuccessHidesTheWorkersOutput) {
  Installation inst;
  inst.Add("e07", Kind::Verified);
  Outcome o = inst.Run(Launch().Env(
      {"TEST_WORKER_STDOUT=worker output\\n", "TEST_WORKER_STDERR=worker error output\\n"}));
  EXPECT_EQ(o.entries, Succeeded("e07"));
  EXPECT_EQ(o.log.find("output"), std::string::npos) << o.log;
  EXPECT_EQ(o.status, 0) << o.statusText;
  inst.ExpectWorkerRan("e07");
}

// One entry names the command, the reason and both outputs verbatim.
TEST(LauncherRunTest, FailureReportsCommandReasonAndOutput) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string exitCode;  // as the worker is told
    std::string reason;    // as the launcher shows it
    std::string stdoutEscaped, stderrEscaped;
    std::string stdoutBytes, stderrBytes;
  };
  std::vector<Case> cases = {
      {"exit 3, no output", {}, "3", "exit status 3", "", "", "", ""},
      {"arguments shown without quoting", {"a b", "", "c"}, "3", "exit status 3", "", "", "", ""},
      {"line breaks and invalid UTF-8 on both streams",
       {"--verbose"},
       "5",
       "exit status 5",
       "first line\\r\\nsecond\\nbad \\xff\\xfe bytes\\n\\n",
       "\\x80 lone continuation\\r\\ntruncated \\xc3",
       "first line\r\nsecond\nbad \xff\xfe bytes\n\n",
       "\x80 lone continuation\r\ntruncated \xc3"},
#ifdef _WIN32
      {"largest decimal code", {}, "65535", "exit status 65535", "", "", "", ""},
      {"codes from 65536 in hex", {}, "65536", "exit status 0x10000", "", "", "", ""},
      {"hex in lower case", {}, "0x1ABCDEF", "exit status 0x1abcdef", "", "", "", ""},
#else
      {"exit 255", {}, "255", "exit status 255", "", "", "", ""},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation inst;
    inst.Add("e07", Kind::Verified);
    std::vector<std::string> env = {"TEST_WORKER_EXIT=" + c.exitCode};
    if (!c.stdoutEscaped.empty()) env.push_back("TEST_WORKER_STDOUT=" + c.stdoutEscaped);
    if (!c.stderrEscaped.empty()) env.push_back("TEST_WORKER_STDERR=" + c.stderrEscaped);

    Outcome o = inst.Run(Launch().Args(c.args).Env(env));
    std::string description = WorkerPath("e07");
    for (const std::string& a : c.args) description += " " + a;
    EXPECT_EQ(o.entries, (std::vector<std::string>{
                             Entry("Running: " + WorkerPath("e07")),
                             Entry("Worker failed: Command " + description + ". Err: " + c.reason +
                                   ". Stdout: " + c.stdoutBytes + ". Stderr: " + c.stderrBytes)}));
    EXPECT_EQ(o.status, 1) << o.statusText;
    inst.ExpectWorkerRan("e07", c.args);
  }
}

TEST(LauncherRunTest, WorkerThatCannotStart) {
  struct Case {
    const char* name;
    void (*spoil)(const Installation&);
  };
  std::vector<Case> cases = {
      {"no worker", [](const Installation& i) { fs::remove(U8Path(i.Path("bins/e07/" + kWorker))); }},
      {"a directory in its place",
       [](const Installation& i) {
         fs::remove(U8Path(i.Path("bins/e07/" + kWorker)));
         MakeDirs(i.Path("bins/e07/" + kWorker));
       }},
#ifndef _WIN32
      {"not executable",
       [](const Installation& i) {
         fs::permissions(i.Path("bins/e07/" + kWorker),
                         fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                         fs::perm_options::remove);
       }},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation inst;
    inst.Add("e07", Kind::Verified).Add("e05", Kind::Verified);
    c.spoil(inst);

    Outcome o = inst.Run(Launch().Args({"--verbose"}));
    ASSERT_EQ(o.entries.size(), 2u) << o.log;
    std::string bin = WorkerPath("e07");
    EXPECT_EQ(o.entries[0], Entry("Running: " + bin));
    std::string prefix = "Worker failed: Command " + bin + " --verbose. Err: start " + bin + ": ";
    std::string suffix = ". Stdout: . Stderr: " + std::string(kLineEnd);
    EXPECT_TRUE(o.entries[1].starts_with(prefix)) << o.entries[1];
    EXPECT_TRUE(o.entries[1].ends_with(suffix)) << o.entries[1];
    EXPECT_GT(o.entries[1].size(), prefix.size() + suffix.size()) << "no reason given";
    EXPECT_EQ(o.status, 1) << o.statusText;
    EXPECT_FALSE(inst.WorkerReport()) << "another worker ran";
  }
}

// Far more output than the pipes hold, on both streams at once: the launcher
// must drain both while the worker runs, and on failure show all of it.
TEST(LauncherRunTest, OutputLargerThanThePipes) {
  constexpr size_t kSize = 8 << 20;
  for (const char* exitCode : {"0", "7"}) {
    SCOPED_TRACE(std::string("exit code ") + exitCode);
    Installation inst;
    inst.Add("e07", Kind::Verified);
    Outcome o = inst.Run(Launch().Env({"TEST_WORKER_FLOOD=" + std::to_string(kSize),
                                          std::string("TEST_WORKER_EXIT=") + exitCode}));
    inst.ExpectWorkerRan("e07");
    if (std::string_view(exitCode) == "0") {
      EXPECT_EQ(o.entries, Succeeded("e07"));
      EXPECT_EQ(o.status, 0) << o.statusText;
      continue;
    }
    EXPECT_EQ(o.status, 1) << o.statusText;
    ASSERT_EQ(o.entries.size(), 2u);
    EXPECT_EQ(o.entries[0], Entry("Running: " + WorkerPath("e07")));
    EXPECT_TRUE(SameBytes(o.entries[1], "Worker failed: Command " + WorkerPath("e07") +
                                            ". Err: exit status 7. Stdout: " + FloodText('O', kSize) +
                                            ". Stderr: " + FloodText('E', kSize) + Entry("")));
  }
}

TEST(LauncherRunTest, InstallationPathWithBlanksAndNonAscii) {
  Installation inst("inst \xc3\xa4llation \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 dir");
  inst.Add("e07", Kind::Verified);
  MakeDirs(inst.Root() / "elsewhere");

  for (const char* exitCode : {"0", "4"}) {
    SCOPED_TRACE(std::string("exit code ") + exitCode);
    Outcome o = inst.Run(Launch()
                             .Args({"\xc3\xbc"})
                             .From("elsewhere")
                             .Env({std::string("TEST_WORKER_EXIT=") + exitCode}));
    std::vector<std::string> expected = {Entry("Updating working directory: " + inst.Dir()),
                                         Entry("Running: " + WorkerPath("e07"))};
    expected.push_back(std::string_view(exitCode) == "0"
                           ? Entry("Worker succeeded")
                           : Entry("Worker failed: Command " + WorkerPath("e07") +
                                   " \xc3\xbc. Err: exit status 4. Stdout: . Stderr: "));
    EXPECT_EQ(o.entries, expected);
    EXPECT_EQ(o.status, exitCode[0] == '0' ? 0 : 1) << o.statusText;
    inst.ExpectWorkerRan("e07", {"\xc3\xbc"});
  }
}

}  // namespace
