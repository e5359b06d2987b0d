// A test program for the runner's own test: copied under the name of what it
// is to do (pass, fail, skip, hang), it does that as a gtest program does.
// "hang" first starts a copy of itself that sleeps (its grandchild-to-be in
// the runner's eyes) and writes both process ids to hang.pids in the folder
// that RUNNER_PROBE_DIR names, so that the test can see both are ended; both
// ignore Ctrl+C, so that only the runner's ending of its job ends them.
// The rest are ways of a program to seem to pass: "silent" is no gtest
// program at all and exits 0 printing nothing; "vanish" ends with 0 in the
// middle of its test, before gtest writes its record; "fewer" lists two
// tests and runs one; "status" passes its test and exits 3.
#include <windows.h>
#include <gtest/gtest.h>

#include <string>

#include "windows/utf.h"

namespace {

std::wstring OwnPath() {
  wchar_t path[32768];
  DWORD n = GetModuleFileNameW(nullptr, path, 32768);
  return std::wstring(path, n);
}

std::string OwnStem() {
  std::wstring p = OwnPath();
  size_t slash = p.find_last_of(L"\\/"), dot = p.rfind(L'.');
  return Narrow(p.substr(slash + 1, dot - slash - 1));
}

TEST(Probe, Acts) {
  std::string what = OwnStem();
  if (what == "pass") return;
  if (what == "fail") FAIL() << "the probe was told to fail";
  if (what == "skip") GTEST_SKIP() << "the probe was told to skip";
  if (what == "fewer" || what == "status") return;
  if (what == "vanish") ExitProcess(0);
  ASSERT_EQ(what, "hang") << "a probe named for nothing it does";
  SetConsoleCtrlHandler(nullptr, TRUE);
  std::wstring self = OwnPath(), line = L"probe sleep";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &si, &pi))
      << GetLastError();
  std::string pids = std::to_string(GetCurrentProcessId()) + " " + std::to_string(pi.dwProcessId);
  wchar_t dir[32768];
  ASSERT_GT(GetEnvironmentVariableW(L"RUNNER_PROBE_DIR", dir, 32768), 0u);
  HANDLE f = CreateFileW((std::wstring(dir) + L"\\hang.pids").c_str(), GENERIC_WRITE, 0, nullptr,
                         CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD n = 0;
  WriteFile(f, pids.data(), static_cast<DWORD>(pids.size()), &n, nullptr);
  CloseHandle(f);
  Sleep(INFINITE);
}

}  // namespace

class Unlisted : public testing::Test {
  void TestBody() override {}
};

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "sleep") Sleep(INFINITE);
  std::string what = OwnStem();
  if (what == "silent") return 0;
  if (what == "fewer")
    testing::RegisterTest("Probe", "Unlisted", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> testing::Test* { return new Unlisted; });
  testing::InitGoogleTest(&argc, argv);
  // Listed with the rest, then kept from running.
  if (what == "fewer" && !GTEST_FLAG_GET(list_tests)) GTEST_FLAG_SET(filter, "Probe.Acts");
  int status = RUN_ALL_TESTS();
  return what == "status" && status == 0 && !GTEST_FLAG_GET(list_tests) ? 3 : status;
}
