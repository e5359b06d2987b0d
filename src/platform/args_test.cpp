// Tests of the command-line arguments, through args_echo started directly
// with the system's own process call, so that the command line (Windows) or
// the argument vector (POSIX) is exactly what each case says.
#include "args.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "windows/utf.h"
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include "testing.h"

namespace {

using testing_support::U8Path;

struct ProbeResult {
  bool exitedZero = false;
  std::vector<std::string> args;  // one per line of the probe's output
};

std::string probePath() { return testing_support::BuiltProgram("args_echo"); }

#ifdef _WIN32
// Starts args_echo with `commandLine` as it stands.
ProbeResult runProbe(const std::wstring& commandLine) {
  ProbeResult result;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  EXPECT_TRUE(CreatePipe(&readEnd, &writeEnd, &sa, 0));
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = writeEnd;
  si.hStdError = writeEnd;
  PROCESS_INFORMATION pi{};
  std::wstring app = Widen(probePath());
  std::vector<wchar_t> line(commandLine.begin(), commandLine.end());
  line.push_back(L'\0');  // CreateProcessW may write into the buffer
  BOOL started = CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                nullptr, &si, &pi);
  DWORD startError = GetLastError();
  CloseHandle(writeEnd);  // ours, or the read never sees the end
  EXPECT_TRUE(started) << "CreateProcessW failed with " << startError;
  std::string out;
  if (started) {
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    result.exitedZero = code == 0;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  CloseHandle(readEnd);
  result.args = testing_support::SplitLines(out);
  return result;
}
#else
// Starts args_echo with exactly `argv` (possibly empty).
ProbeResult runProbe(const std::vector<std::string>& args) {
  ProbeResult result;
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addclose(&fa, fds[1]);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::string program = probePath();
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);  // ours, or the read never sees the end
  EXPECT_EQ(rc, 0) << program;
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  if (rc == 0) {
    int ws = 0;
    EXPECT_EQ(waitpid(pid, &ws, 0), pid);
    result.exitedZero = WIFEXITED(ws) && WEXITSTATUS(ws) == 0;
  }
  result.args = testing_support::SplitLines(out);
  return result;
}
#endif

void expectOwnPathAlone(const ProbeResult& r, const char* what) {
  ASSERT_TRUE(r.exitedZero) << what;
  ASSERT_EQ(r.args.size(), 1u) << what;
  const std::string& got = r.args[0];
  ASSERT_FALSE(got.empty()) << what;
  EXPECT_TRUE(std::filesystem::path(U8Path(got)).is_absolute()) << what << ": " << got;
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::equivalent(U8Path(got), U8Path(probePath()), ec))
      << what << ": " << got << " is not " << probePath();
}

TEST(CommandLineArgs, NoArgumentsGiveOwnPath) {
#ifdef _WIN32
  expectOwnPathAlone(runProbe(L""), "empty command line");
  expectOwnPathAlone(runProbe(L"   "), "command line of blanks");
  expectOwnPathAlone(runProbe(L" \t "), "command line of blanks and a tab");
#else
  expectOwnPathAlone(runProbe({}), "empty argv");
#endif
}

TEST(CommandLineArgs, ArgumentsComeBackUnchanged) {
  const std::vector<std::string> want = {"my probe",
                                         "--verbose",
                                         "with blank",
                                         "\xC3\xBCn\xC3\xAF c\xC3\xB6"
                                         "d\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC",
                                         "\xF0\x9D\x84\x9E",
                                         "",
                                         "tab\there"};
#ifdef _WIN32
  std::wstring line = L"\"my probe\" --verbose \"with blank\" \"" + Widen(want[3]) + L"\" " +
                      Widen(want[4]) + L" \"\" \"tab\there\"";
  ProbeResult r = runProbe(line);
#else
  ProbeResult r = runProbe(want);
#endif
  ASSERT_TRUE(r.exitedZero);
  EXPECT_EQ(r.args, want);
}

// An empty first argument is an argument like any other: it resolves to the
// current directory later on, and is not replaced.
TEST(CommandLineArgs, EmptyFirstArgumentIsKept) {
#ifdef _WIN32
  ProbeResult r = runProbe(L"\"\" x");
#else
  ProbeResult r = runProbe({"", "x"});
#endif
  ASSERT_TRUE(r.exitedZero);
  EXPECT_EQ(r.args, (std::vector<std::string>{"", "x"}));
}

struct SplitCase {
  const char* line;
  std::vector<std::string> want;
};

const SplitCase kSplitCases[] = {
    {"", {}},
    {" \t ", {}},
    {"prog", {"prog"}},
    {"prog a  b\t\tc  ", {"prog", "a", "b", "c"}},
    {" lead", {"", "lead"}},  // a leading blank: the program name is empty
    // The program name: quoted up to the next quote, backslashes plain.
    {"\"C:\\Program Files\\x.exe\" a", {"C:\\Program Files\\x.exe", "a"}},
    {"\"C:\\dir\\\" a", {"C:\\dir\\", "a"}},
    {"\"a b\"c d", {"a b", "c", "d"}},
    {"\"unterminated name", {"unterminated name"}},
    {"C:\\d\\\"x y", {"C:\\d\\\"x", "y"}},
    // Quoting.
    {"p \"\"", {"p", ""}},
    {"p \"a b\" \"c\"d e\"f g\"", {"p", "a b", "cd", "ef g"}},
    {"p \"a\tb\"", {"p", "a\tb"}},
    {"p x\"", {"p", "x"}},
    {"p \"open to the end ", {"p", "open to the end "}},
    // A doubled quote inside quotes is a literal quote and ends quoting.
    {"p \"a\"\"b\" c", {"p", "a\"b c"}},
    {"p \"\"\"a b", {"p", "\"a", "b"}},
    {"p \"\"\"\"", {"p", "\""}},
    // Backslashes: halved before a quote, plain before anything else.
    {"p a\\\\b \\\\", {"p", "a\\\\b", "\\\\"}},
    {"p a\\\"b", {"p", "a\"b"}},
    {"p a\\\\\"b c\"", {"p", "a\\b c"}},
    {"p a\\\\\\\"b", {"p", "a\\\"b"}},
    {"p \"dir\\\\\" next", {"p", "dir\\", "next"}},
    // Any other byte is kept, so UTF-8 passes through.
    {"\xC3\xA9 \"\xE6\x97\xA5 \xE6\x9C\xAC\"", {"\xC3\xA9", "\xE6\x97\xA5 \xE6\x9C\xAC"}},
};

TEST(SplitWindowsCommandLine, Table) {
  for (const SplitCase& c : kSplitCases)
    EXPECT_EQ(SplitWindowsCommandLine(c.line), c.want) << "line: " << c.line;
}

#ifdef _WIN32
std::vector<std::string> systemSplit(const std::string& line) {
  int count = 0;
  wchar_t** wargs = CommandLineToArgvW(Widen(line).c_str(), &count);
  std::vector<std::string> args;
  if (wargs == nullptr) return args;
  for (int i = 0; i < count; ++i) args.push_back(Narrow(wargs[i]));
  LocalFree(wargs);
  return args;
}

// The splitter stands in for CommandLineToArgvW, so on any line that is not
// blank both must agree: the table's lines, then short random lines made of
// the characters that matter.
TEST(SplitWindowsCommandLine, AgreesWithTheSystem) {
  for (const SplitCase& c : kSplitCases) {
    std::string line = c.line;
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    EXPECT_EQ(SplitWindowsCommandLine(line), systemSplit(line)) << "line: " << line;
  }
  const char* pieces[] = {"a", " ", "\t", "\"", "\\", "\xC3\xA9"};
  std::mt19937 rng(20261215);
  int compared = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string line;
    for (size_t len = rng() % 12; len > 0; --len) line += pieces[rng() % std::size(pieces)];
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    ++compared;
    ASSERT_EQ(SplitWindowsCommandLine(line), systemSplit(line)) << "line: " << line;
  }
  EXPECT_GT(compared, 15000);
}
#endif

}  // namespace
