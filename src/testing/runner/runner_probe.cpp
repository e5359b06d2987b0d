// A test program for the runner's own test: copied under the name of what it
// is to do, it does that as a gtest program does.
//   pass, fail, skip    pass, fail, skip its one test
//   hang                start a copy of itself that sleeps (its grandchild-to-be
//                       in the runner's eyes), then sleep; both ignore Ctrl+C,
//                       so that only the runner's ending of its job ends them
//   leave               start such a copy, then pass
//   temp...             write a file in its %TEMP% and that folder's path to
//                       <name>.temp, then pass
//   junction            leave in its %TEMP% a junction to the folder "outside",
//                       then pass
//   console             make a console of its own, write its id to console.pids,
//                       then pass
//   handles             signal the event whose handle value RUNNER_PROBE_EVENT
//                       gives, had it inherited it, then pass
// "hang" and "leave" write both process ids to <name>.pids. Each file
// named is in the folder that RUNNER_PROBE_DIR names.
// The rest are ways of a program to seem to pass: "silent" is no gtest
// program at all and exits 0 printing nothing; "vanish" ends with 0 in the
// middle of its test, before gtest writes its record; "fewer" lists two
// tests and runs one; "status" passes its test and exits 3.
#include <windows.h>
#include <gtest/gtest.h>
#include <winioctl.h>

#include <cstring>
#include <string>
#include <vector>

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

std::wstring ProbeDir() {
  wchar_t dir[32768];
  DWORD n = GetEnvironmentVariableW(L"RUNNER_PROBE_DIR", dir, 32768);
  EXPECT_GT(n, 0u) << "no RUNNER_PROBE_DIR";
  return std::wstring(dir, n);
}

void Write(const std::wstring& path, const std::string& text) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD n = 0;
  WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
  CloseHandle(f);
}

void StartSleeper(const std::string& what) {
  std::wstring self = OwnPath(), line = L"probe sleep";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &si, &pi))
      << GetLastError();
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  Write(ProbeDir() + L"\\" + Widen(what) + L".pids",
        std::to_string(GetCurrentProcessId()) + " " + std::to_string(pi.dwProcessId));
}

// A junction (a mount point) at `link`, an empty folder made for it, to the
// folder `target`; where the system makes none, a symbolic link.
void MakeJunction(const std::wstring& link, const std::wstring& target) {
  ASSERT_TRUE(CreateDirectoryW(link.c_str(), nullptr)) << GetLastError();
  HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  std::wstring substitute = L"\\??\\" + target;
  const USHORT subBytes = static_cast<USHORT>(substitute.size() * sizeof(wchar_t));
  const USHORT printBytes = static_cast<USHORT>(target.size() * sizeof(wchar_t));
  // The mount point's reparse data: tag, length, reserved, then the two
  // names' offsets and lengths and the names, each closed by a null.
  std::vector<char> data(8 + 8 + subBytes + 2 + printBytes + 2, 0);
  auto put16 = [&](size_t at, USHORT v) { std::memcpy(&data[at], &v, 2); };
  DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(&data[0], &tag, 4);
  put16(4, static_cast<USHORT>(data.size() - 8));
  put16(8, 0);
  put16(10, subBytes);
  put16(12, static_cast<USHORT>(subBytes + 2));
  put16(14, printBytes);
  std::memcpy(&data[16], substitute.data(), subBytes);
  std::memcpy(&data[16 + subBytes + 2], target.data(), printBytes);
  DWORD n = 0;
  BOOL made = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, data.data(),
                              static_cast<DWORD>(data.size()), nullptr, 0, &n, nullptr);
  DWORD err = GetLastError();
  CloseHandle(h);
  if (!made && err == ERROR_NOT_SUPPORTED) {
    // Wine 8 makes no junction; its symbolic link to a folder, a reparse
    // point too, stands in.
    RemoveDirectoryW(link.c_str());
    made = CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY | 0x2);
    err = GetLastError();
  }
  ASSERT_TRUE(made) << "FSCTL_SET_REPARSE_POINT, CreateSymbolicLinkW: error " << err;
}

TEST(Probe, Acts) {
  std::string what = OwnStem();
  if (what == "pass") return;
  if (what == "fail") FAIL() << "the probe was told to fail";
  if (what == "skip") GTEST_SKIP() << "the probe was told to skip";
  if (what == "fewer" || what == "status") return;
  if (what == "vanish") ExitProcess(0);
  if (what == "leave") return StartSleeper(what);
  if (what.starts_with("temp")) {
    wchar_t temp[MAX_PATH + 2];
    DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    ASSERT_GT(n, 0u);
    std::wstring dir(temp, n);
    Write(dir + L"left-by-" + Widen(what), "a file in the program's temporary folder");
    return Write(ProbeDir() + L"\\" + Widen(what) + L".temp", Narrow(dir));
  }
  if (what == "junction") {
    wchar_t temp[MAX_PATH + 2];
    DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    ASSERT_GT(n, 0u);
    return MakeJunction(std::wstring(temp, n) + L"link", ProbeDir() + L"\\outside");
  }
  if (what == "console") {
    FreeConsole();
    ASSERT_TRUE(AllocConsole()) << GetLastError();
    return Write(ProbeDir() + L"\\console.pids", std::to_string(GetCurrentProcessId()));
  }
  if (what == "handles") {
    wchar_t value[32];
    ASSERT_GT(GetEnvironmentVariableW(L"RUNNER_PROBE_EVENT", value, 32), 0u);
    SetEvent(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::wcstoull(value, nullptr, 10))));
    return;
  }
  ASSERT_EQ(what, "hang") << "a probe named for nothing it does";
  SetConsoleCtrlHandler(nullptr, TRUE);
  StartSleeper(what);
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
