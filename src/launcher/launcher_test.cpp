// End-to-end tests of the built launcher. Each test lays out an installation
// in a temporary directory (a copy of the launcher beside "bins", whose epochs
// hold copies of the reporting worker), starts the launcher and checks its log
// entries byte for byte, its exit status, and the report that the worker
// wrote of what it received.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include "windows/console.h"
#include "windows/utf.h"
#else
#include <fcntl.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include "bytes.h"
#include "installation.h"
#include "testing.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Entry;
using testing_support::Environment;
using testing_support::FloodText;
using testing_support::Installation;
using testing_support::Kind;
using testing_support::kLauncher;
using testing_support::kLineEnd;
using testing_support::kSep;
using testing_support::kWorker;
using testing_support::Launch;
using testing_support::Lost;
using testing_support::MakeDirs;
using testing_support::Native;
using testing_support::Outcome;
using testing_support::ParseNotice;
using testing_support::Quoted;
using testing_support::ReadFile;
using testing_support::Report;
using testing_support::SameBytes;
using testing_support::SplitEntries;
using testing_support::U8Path;
using testing_support::WorkerPath;
using testing_support::WriteFile;

// Makes a symbolic link, or skips the test where the system makes none
// (Windows without the right, Wine); a POSIX system always can.
#define MAKE_LINK_OR_SKIP(target, link, toDirectory)                                             \
  if (std::string why = testing_support::MakeSymlink(target, link, toDirectory); !why.empty()) { \
    if (!testing_support::kWindows) FAIL() << why;                                               \
    GTEST_SKIP() << "this system makes no symbolic links: " << (link) << ": " << why;            \
  }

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
      {"relative path with dot elements, from elsewhere", "../elsewhere/./../install//" + kLauncher,
       "elsewhere", true},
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
    if (c.moves)
      expected.insert(expected.begin(), Entry("Updating working directory: " + inst.Dir()));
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
  EXPECT_EQ(o.entries,
            Concat({Entry("Updating working directory: " + inst.Dir())}, Succeeded("e1")));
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
    // The reason names the operation and bins, then gives the system's message.
    const std::string prefix = "Unable to list bins directory: open bins: ";
    EXPECT_TRUE(o.entries[0].starts_with(prefix)) << o.entries[0];
    EXPECT_TRUE(o.entries[0].ends_with(kLineEnd)) << o.entries[0];
    EXPECT_GT(o.entries[0].size(), prefix.size() + kLineEnd.size()) << "no reason given";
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
      {"lower case sorts after upper case, verified",
       {{"E20", Verified}, {"e10", Verified}},
       "e10"},
      {"a file is no epoch and no fallback", {{"e05", Unverified}, {"zz", File}}, "e05"},
      {"files among epochs are passed over",
       {{"e05", Verified}, {"e09", Unverified}, {"e10.zip", File}, {"VERIFIED", File}},
       "e05"},
      {"a marker that is a directory", {{"e05", VerifiedByDir}, {"e09", Unverified}}, "e05"},
      // 0xC3 after 'z': a signed comparison would put the accented name first.
      {"bytes compare unsigned",
       {{"z9", Unverified},
        {"\xc3\xa9"
         "1",
         Unverified}},
       "\xc3\xa9"
       "1"},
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
      {"--flag=value", "-", "\xc3\xbc\xc3\xb1\xc3\xaf \xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x98\x80",
       "last"},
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

// Arguments far longer than any typed by hand arrive whole and in their
// places. (Windows limits a whole command line to 32766 characters.)
TEST(LauncherRunTest, LargeArgumentsReachTheWorkerUnchanged) {
  const size_t size = testing_support::kWindows ? 10000 : 100 * 1024;
  const std::string first = FloodText('a', size), second = FloodText('b', size);
  Installation inst;
  inst.Add("e07", Kind::Verified);
  Outcome o = inst.Run(Launch().Args({first, "between", second}));
  EXPECT_EQ(o.entries, Succeeded("e07"));
  EXPECT_EQ(o.status, 0) << o.statusText;
  std::optional<Report> r = inst.WorkerReport();
  ASSERT_TRUE(r) << "the worker wrote no report";
  ASSERT_EQ(r->args.size(), 4u);
  EXPECT_EQ(r->args[0], WorkerPath("e07"));
  EXPECT_TRUE(SameBytes(r->args[1], first));
  EXPECT_EQ(r->args[2], "between");
  EXPECT_TRUE(SameBytes(r->args[3], second));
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
    int posixCode;  // the exec's failure on POSIX
  };
  std::vector<Case> cases = {
      {"no worker",
       [](const Installation& i) { fs::remove(U8Path(i.Path("bins/e07/" + kWorker))); }, ENOENT},
      {"a directory in its place",
       [](const Installation& i) {
         fs::remove(U8Path(i.Path("bins/e07/" + kWorker)));
         MakeDirs(i.Path("bins/e07/" + kWorker));
       },
       EACCES},
#ifndef _WIN32
      {"not executable",
       [](const Installation& i) {
         fs::permissions(i.Path("bins/e07/" + kWorker),
                         fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                         fs::perm_options::remove);
       },
       EACCES},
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
#ifndef _WIN32
    // The exec's own failure names no step of the start.
    EXPECT_EQ(o.entries[1], prefix + strerror(c.posixCode) + suffix);
#endif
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
    EXPECT_TRUE(
        SameBytes(o.entries[1], "Worker failed: Command " + WorkerPath("e07") +
                                    ". Err: exit status 7. Stdout: " + FloodText('O', kSize) +
                                    ". Stderr: " + FloodText('E', kSize) + Entry("")));
  }
}

#ifndef _WIN32
// Runs the installation's launcher from its directory with its address space
// limited to `limit` bytes (the worker inherits the limit) and its processor
// time to `cpuSeconds`, so that a launcher that spins ends rather than hangs
// the test; standard input from the null device and both of its streams sent
// to files.
Outcome RunWithAddressSpaceLimit(const Installation& inst, rlim_t limit,
                                 const std::vector<std::string>& env,
                                 std::vector<std::string> args = {}, rlim_t cpuSeconds = 60) {
  std::string launcher = inst.Launcher(), dir = inst.Dir();
  std::string outFile = inst.Root() / "launcher-stdout", logFile = inst.Root() / "launcher-stderr";
  std::vector<std::string> envStrings = Environment(env);
  std::vector<char*> envp;
  for (std::string& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv = {launcher.data()};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Between fork and exec only calls that are safe in the child of a
  // process that may have threads.
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    rlimit rl{limit, limit}, cpu{cpuSeconds, cpuSeconds};
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
        chdir(dir.c_str()) != 0 || setrlimit(RLIMIT_CPU, &cpu) != 0 ||
        setrlimit(RLIMIT_AS, &rl) != 0)
      _exit(125);
    execve(argv[0], argv.data(), envp.data());
    _exit(124);
  }
  Outcome o;
  int status = 0;
  EXPECT_GT(pid, 0);
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status)) {
    o.status = WEXITSTATUS(status);
  } else {
    o.statusText = "signal " + std::to_string(WTERMSIG(status));
  }
  o.out = ReadFile(outFile);
  o.log = ReadFile(logFile);
  EXPECT_TRUE(SplitEntries(o.log, o.entries));
  EXPECT_EQ(o.out, "");
  return o;
}

// A worker that writes more than the launcher's whole address space may hold,
// on both streams, and then its last words: the launcher keeps each stream's
// beginning and end, reads the rest to its end so the worker runs to its own
// exit, says in an entry of its own what was lost, and reports the worker's
// real outcome quoting what was kept, the last words included.
TEST(LauncherRunTest, OutOfMemoryWhileCapturingKeepsTheOutcomeAndSaysWhatWasLost) {
  if (testing_support::kSanitizedBuild)
    GTEST_SKIP() << "a sanitizer's shadow memory takes far more address space than the limit";
  constexpr rlim_t kLimit = 32 << 20;
  constexpr size_t kSize = 48 << 20;  // per stream
  const std::string lastOut = "result: none written\n", lastErr = "fatal: disk quota exceeded\n";
  const std::string fullOut = FloodText('O', kSize) + lastOut;
  const std::string fullErr = FloodText('E', kSize) + lastErr;
  for (const char* exitCode : {"2", "0"}) {
    SCOPED_TRACE(std::string("exit code ") + exitCode);
    Installation inst;
    inst.Add("e07", Kind::Verified);
    Outcome o = RunWithAddressSpaceLimit(
        inst, kLimit,
        {"TEST_WORKER_FLOOD=" + std::to_string(kSize), std::string("TEST_WORKER_EXIT=") + exitCode,
         "TEST_WORKER_LAST_STDOUT=result: none written\\n",
         "TEST_WORKER_LAST_STDERR=fatal: disk quota exceeded\\n"});
    inst.ExpectWorkerRan("e07");
    ASSERT_EQ(o.entries.size(), 3u) << o.statusText << "\n" << o.log.substr(0, 2000);
    EXPECT_EQ(o.entries[0], Entry("Running: " + WorkerPath("e07")));
    std::optional<Lost> out, err;
    ASSERT_TRUE(ParseNotice(o.entries[1], out, err));
    // Neither stream fits into the address space, so both lost bytes.
    ASSERT_TRUE(out && err) << o.entries[1];
    for (auto [kept, full] : {std::pair{*out, &fullOut}, std::pair{*err, &fullErr}}) {
      EXPECT_EQ(kept.head + kept.lost + kept.end, full->size());
      EXPECT_GT(kept.lost, 0u);
      EXPECT_GE(kept.end, size_t{64} << 10);
    }
    if (std::string_view(exitCode) == "0") {
      EXPECT_EQ(o.entries[2], Entry("Worker succeeded"));
      EXPECT_EQ(o.status, 0) << o.statusText;
      continue;
    }
    const std::string& failed = o.entries[2];
    EXPECT_TRUE(SameBytes(failed, "Worker failed: Command " + WorkerPath("e07") +
                                      ". Err: exit status 2. Stdout: " + Quoted(fullOut, *out) +
                                      ". Stderr: " + Quoted(fullErr, *err) + Entry("")));
    // Whatever the counts, the last words are in the report.
    EXPECT_NE(failed.find(lastOut + ". Stderr: "), std::string::npos);
    EXPECT_TRUE(failed.ends_with(lastErr + Entry("")))
        << failed.substr(failed.size() - std::min<size_t>(failed.size(), 100));
    EXPECT_EQ(o.status, 1) << o.statusText;
  }
}

// Once the capture has taken everything, the outcome is still reported whole:
// a command line of a megabyte is in the outcome entry after the worker's
// flood, as the entry's text was had before the worker started, and writing
// it needs no memory.
TEST(LauncherRunTest, TheOutcomeIsReportedWholeAfterTheCaptureTookAll) {
  if (testing_support::kSanitizedBuild)
    GTEST_SKIP() << "a sanitizer's shadow memory takes far more address space than the limit";
  constexpr rlim_t kLimit = 32 << 20;
  constexpr size_t kSize = 48 << 20;  // per stream
  std::vector<std::string> args;
  std::string joined;
  for (char c = 'a'; c < 'a' + 10; ++c) {
    args.push_back(std::string(100000, c));
    joined += " " + args.back();
  }
  Installation inst;
  inst.Add("e07", Kind::Verified);
  Outcome o = RunWithAddressSpaceLimit(
      inst, kLimit, {"TEST_WORKER_FLOOD=" + std::to_string(kSize), "TEST_WORKER_EXIT=2"}, args);
  inst.ExpectWorkerRan("e07", args);
  ASSERT_EQ(o.entries.size(), 3u) << o.statusText << "\n" << o.log.substr(0, 2000);
  std::optional<Lost> out, err;
  ASSERT_TRUE(ParseNotice(o.entries[1], out, err));
  ASSERT_TRUE(out && err) << o.entries[1];
  EXPECT_TRUE(SameBytes(o.entries[2],
                        "Worker failed: Command " + WorkerPath("e07") + joined +
                            ". Err: exit status 2. Stdout: " + Quoted(FloodText('O', kSize), *out) +
                            ". Stderr: " + Quoted(FloodText('E', kSize), *err) + Entry("")));
  EXPECT_EQ(o.status, 1) << o.statusText;
}

// Memory that runs out before the worker can start (here the arguments'
// copy fails): one clear entry, and no worker.
TEST(LauncherRunTest, OutOfMemoryBeforeTheStartEndsTheRun) {
  if (testing_support::kSanitizedBuild)
    GTEST_SKIP() << "a sanitizer's shadow memory takes far more address space than the limit";
  Installation inst;
  inst.Add("e07", Kind::Verified);
  std::vector<std::string> args(16, std::string(100000, 'x'));
  Outcome o = RunWithAddressSpaceLimit(inst, 4 << 20, {}, args, 10);
  EXPECT_EQ(o.statusText, "") << "ended by a signal: it ran out of processor time, spinning";
  EXPECT_EQ(o.status, 1);
  ASSERT_FALSE(o.entries.empty()) << o.log;
  EXPECT_EQ(o.entries.back(), Entry("Unable to continue: out of memory"));
  EXPECT_FALSE(inst.WorkerReport()) << "the worker ran";
}
#endif

#ifdef _WIN32
// A launcher started without a console (detached, as a scheduler, a GUI tool
// or a service wrapper may start it) starts its console worker on a console
// without a window, where the system would open a new console window on the
// user's desktop; a launcher on a console shares it with its worker. The
// worker tells what console it has.
TEST(LauncherRunTest, WorkerOfALauncherWithoutAConsoleOpensNoConsoleWindow) {
  testing_support::UseOwnConsole();
  struct Case {
    const char* name;
    DWORD flags;
    std::string console;  // what the worker reports, up to the count
  } cases[] = {
      // Us, the launcher and the worker.
      {"on our console", 0, "3"},
      {"detached", DETACHED_PROCESS, "no window 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation inst;
    inst.Add("e07", Kind::Verified);
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE logRead = nullptr, logWrite = nullptr;
    ASSERT_TRUE(CreatePipe(&logRead, &logWrite, &sa, 1 << 20));
    SetHandleInformation(logRead, HANDLE_FLAG_INHERIT, 0);
    HANDLE launcher = testing_support::StartWithStderr(inst.Launcher(), '"' + inst.Launcher() + '"',
                                                       logWrite, inst.Dir(), c.flags);
    CloseHandle(logWrite);
    ASSERT_NE(launcher, nullptr);
    std::string log;
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(logRead, buf, sizeof buf, &n, nullptr) && n > 0) log.append(buf, n);
    CloseHandle(logRead);
    WaitForSingleObject(launcher, INFINITE);
    DWORD status = 99;
    GetExitCodeProcess(launcher, &status);
    CloseHandle(launcher);
    std::vector<std::string> entries;
    EXPECT_TRUE(testing_support::SplitEntries(log, entries));
    EXPECT_EQ(entries, (std::vector<std::string>{Entry("Running: " + WorkerPath("e07")),
                                                 Entry("Worker succeeded")}));
    EXPECT_EQ(status, 0u);
    std::optional<Report> report = inst.WorkerReport();
    ASSERT_TRUE(report) << "the worker did not run";
    EXPECT_TRUE(report->console.ends_with(c.console)) << report->console;
  }
}
#endif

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
