// Fault injection: only Win32 specific code.
//
// The executable is linked statically and calls every function of KERNEL32
// and of the C runtime (msvcrt), also those called by the static C++ runtime,
// through its own import address table. At start-up the injector walks the
// executable's import descriptors, and msvcrt's own for the heap functions
// that the runtime allocates with, and puts a wrapper of its own into the
// table's entry of each function that it knows: the wrapper counts the call,
// asks the rules what to do with this occurrence, and either fails it as the
// function fails (its failure value, and the error for GetLastError or
// errno) or makes the real call through the address that the table held.
//
// A wrapper may be called anywhere: on any thread, while memory has run out,
// from inside the C runtime. So it allocates nothing, takes no lock of the
// system's (the rules have a spin lock of their own) and calls no function
// that it patches, only the originals, which it looked up itself.
#include "faults.h"

#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "faults_core.h"

namespace faults {

namespace {

// The functions of KERNEL32 that the injector knows, each with what it
// returns when it fails: zero (also FALSE and NULL), or all bits set
// (INVALID_HANDLE_VALUE, (DWORD)-1, WAIT_FAILED, INVALID_FILE_ATTRIBUTES).
// Their failed calls set GetLastError.
#define FAULTS_KERNEL32_CALLS(X)              \
  X(CreateFileW, kAllOnes)                    \
  X(CreatePipe, kZero)                        \
  X(SetHandleInformation, kZero)              \
  X(DuplicateHandle, kZero)                   \
  X(CreateJobObjectW, kZero)                  \
  X(SetInformationJobObject, kZero)           \
  X(AssignProcessToJobObject, kZero)          \
  X(InitializeProcThreadAttributeList, kZero) \
  X(UpdateProcThreadAttribute, kZero)         \
  X(GetEnvironmentStringsW, kZero)            \
  X(GetEnvironmentVariableW, kZero)           \
  X(GetCurrentDirectoryW, kZero)              \
  X(SetCurrentDirectoryW, kZero)              \
  X(GetFullPathNameW, kZero)                  \
  X(GetModuleFileNameW, kZero)                \
  X(FindFirstFileExW, kAllOnes)               \
  X(FindNextFileW, kZero)                     \
  X(GetFileAttributesW, kAllOnes)             \
  X(GetFileAttributesExW, kZero)              \
  X(CreateProcessW, kZero)                    \
  X(ResumeThread, kAllOnes)                   \
  X(TerminateProcess, kZero)                  \
  X(CreateThread, kZero)                      \
  X(WaitForSingleObject, kAllOnes)            \
  X(GetExitCodeProcess, kZero)                \
  X(ReadFile, kZero)                          \
  X(PeekNamedPipe, kZero)                     \
  X(WriteFile, kZero)                         \
  X(WriteConsoleW, kZero)                     \
  X(GetConsoleMode, kZero)                    \
  X(GetConsoleProcessList, kZero)             \
  X(SetConsoleCtrlHandler, kZero)             \
  X(GetNamedPipeHandleStateW, kZero)          \
  X(GetStdHandle, kAllOnes)                   \
  X(FormatMessageW, kZero)                    \
  X(MultiByteToWideChar, kZero)               \
  X(WideCharToMultiByte, kZero)               \
  X(LCMapStringEx, kZero)                     \
  X(VirtualAlloc, kZero)

// The C runtime's allocation functions, whose failed calls set errno, and
// the process heap's, which set no error when they fail; the C runtime's
// own calls of the latter are counted as well (patchImports). Their
// wrappers are written by hand below: they report as well as fail.
#define FAULTS_REPORTING_CALLS(X) \
  X(malloc)                       \
  X(calloc)                       \
  X(realloc)                      \
  X(HeapAlloc)                    \
  X(HeapReAlloc)

enum Id {
#define FAULTS_ID(name, ...) k_##name,
  FAULTS_KERNEL32_CALLS(FAULTS_ID) FAULTS_REPORTING_CALLS(FAULTS_ID)
#undef FAULTS_ID
      kCalls
};

enum Failure { kZero, kAllOnes };

struct Call {
  const char* name;
  bool crt;  // of the C runtime: the error goes to errno
  Failure failure;
  // The real function, as the import table held it; null until patched.
  std::atomic<void*> original{nullptr};
};

extern constinit Call table[kCalls];

// The system's own functions that the injector uses itself, looked up in
// KERNEL32 before anything is patched, so that its report never goes
// through a wrapper.
decltype(&::WriteFile) realWriteFile = nullptr;
decltype(&::Sleep) realSleep = nullptr;
decltype(&::GetFileAttributesW) realGetFileAttributesW = nullptr;
decltype(&::GetTickCount64) realGetTickCount64 = nullptr;
// The directory of TEST_FAULTS_RELEASE, with a separator at its end; empty
// when none was given.
wchar_t releaseDir[1280];
size_t releaseDirLength = 0;
HANDLE report = INVALID_HANDLE_VALUE;
// Standard error as it was at set-up, for the refusal of a rule.
HANDLE errorOut = nullptr;
// Sets the error of a failed call as the real function would.
void setError(int id, unsigned long error) {
  if (table[id].crt)
    errno = static_cast<int>(error);
  else
    SetLastError(error);
}

template <class R>
R failureValue(int id) {
  std::uintptr_t bits = table[id].failure == kAllOnes ? ~std::uintptr_t{0} : 0;
  if constexpr (std::is_pointer_v<R>)
    return reinterpret_cast<R>(bits);
  else
    return static_cast<R>(bits);
}

template <int I, class F>
struct Wrapper;

// The first of a call's arguments when it is a handle, as a number; else 0.
template <class... A>
unsigned long long handleOf(A... args) {
  if constexpr (sizeof...(A) == 0) {
    return 0;
  } else {
    return [](auto first, auto...) -> unsigned long long {
      if constexpr (std::is_same_v<decltype(first), HANDLE>)
        return reinterpret_cast<std::uintptr_t>(first);
      else
        return 0;
    }(args...);
  }
}

template <class F>
struct FirstIsHandle : std::false_type {};
template <class R, class First, class... A>
struct FirstIsHandle<R (*)(First, A...)> : std::is_same<First, HANDLE> {};

template <int I, class R, class... A>
struct Wrapper<I, R (*)(A...)> {
  static R WINAPI Call(A... args) {
    core::Verdict v = core::Enter(I, handleOf(args...));
    if (v.fail) {
      setError(I, v.error);
      return failureValue<R>(I);
    }
    auto real = reinterpret_cast<R (*)(A...)>(table[I].original.load());
    R r = real(args...);
    // The child exists from here on: what the parent allocates now is what
    // it needs while the child runs.
    if constexpr (I == k_CreateProcessW) {
      if (r) {
        DWORD error = GetLastError();
        core::MarkStarted();
        SetLastError(error);
      }
    }
    // The pipe's read end, by which the rules may name the reads of it.
    if constexpr (I == k_CreatePipe) {
      if (r) core::NotePipe(reinterpret_cast<std::uintptr_t>(*std::get<0>(std::tie(args...))));
    }
    return r;
  }
};

// The C runtime's allocation functions, which report their sizes once the
// child exists.
void* wrappedMalloc(size_t size) {
  core::Allocated(k_malloc, size);
  core::Verdict v = core::Enter(k_malloc);
  if (v.fail) {
    setError(k_malloc, v.error);
    return nullptr;
  }
  return reinterpret_cast<decltype(&::malloc)>(table[k_malloc].original.load())(size);
}

void* wrappedCalloc(size_t count, size_t size) {
  core::Allocated(k_calloc, static_cast<unsigned long long>(count) * size);
  core::Verdict v = core::Enter(k_calloc);
  if (v.fail) {
    setError(k_calloc, v.error);
    return nullptr;
  }
  return reinterpret_cast<decltype(&::calloc)>(table[k_calloc].original.load())(count, size);
}

void* wrappedRealloc(void* block, size_t size) {
  core::Allocated(k_realloc, size);
  core::Verdict v = core::Enter(k_realloc);
  if (v.fail) {
    setError(k_realloc, v.error);
    return nullptr;
  }
  return reinterpret_cast<decltype(&::realloc)>(table[k_realloc].original.load())(block, size);
}

void* WINAPI wrappedHeapAlloc(HANDLE heap, DWORD flags, SIZE_T size) {
  core::Allocated(k_HeapAlloc, size);
  if (core::Enter(k_HeapAlloc).fail) return nullptr;
  return reinterpret_cast<decltype(&::HeapAlloc)>(table[k_HeapAlloc].original.load())(heap, flags,
                                                                                      size);
}

void* WINAPI wrappedHeapReAlloc(HANDLE heap, DWORD flags, void* block, SIZE_T size) {
  core::Allocated(k_HeapReAlloc, size);
  if (core::Enter(k_HeapReAlloc).fail) return nullptr;
  return reinterpret_cast<decltype(&::HeapReAlloc)>(table[k_HeapReAlloc].original.load())(
      heap, flags, block, size);
}

// The program's console handlers, each called through a routine of ours
// that reports what it answered: so that a test knows that the program has
// taken an event before it lets the program go on. A few slots suffice; a
// handler beyond them is registered as it is, unreported.
constexpr int kHandlerSlots = 4;
std::atomic<PHANDLER_ROUTINE> handlers[kHandlerSlots];

template <int K>
BOOL WINAPI reportingHandler(DWORD type) {
  PHANDLER_ROUTINE h = handlers[K].load();
  BOOL answer = h ? h(type) : FALSE;
  core::ConsoleHandled(type, answer != FALSE);
  return answer;
}

template <int... K>
constexpr PHANDLER_ROUTINE slotRoutine(int k, std::integer_sequence<int, K...>) {
  PHANDLER_ROUTINE routines[] = {&reportingHandler<K>...};
  return routines[k];
}
PHANDLER_ROUTINE routineOf(int k) {
  return slotRoutine(k, std::make_integer_sequence<int, kHandlerSlots>());
}

BOOL WINAPI wrappedSetConsoleCtrlHandler(PHANDLER_ROUTINE routine, BOOL add) {
  core::Verdict v = core::Enter(k_SetConsoleCtrlHandler);
  if (v.fail) {
    setError(k_SetConsoleCtrlHandler, v.error);
    return FALSE;
  }
  auto real = reinterpret_cast<decltype(&::SetConsoleCtrlHandler)>(
      table[k_SetConsoleCtrlHandler].original.load());
  if (!routine) return real(routine, add);
  int slot = -1;
  for (int k = 0; k < kHandlerSlots && slot < 0; ++k) {
    PHANDLER_ROUTINE expected = add ? nullptr : routine;
    if (add ? handlers[k].compare_exchange_strong(expected, routine)
            : handlers[k].load() == routine)
      slot = k;
  }
  if (slot < 0) return real(routine, add);
  BOOL r = real(routineOf(slot), add);
  if ((add && !r) || (!add && r)) handlers[slot] = nullptr;
  return r;
}

// Constant, so that it is in place before any initializer runs, the
// injector's own included.
constinit Call table[kCalls] = {
#define FAULTS_KERNEL32_ENTRY(name, failure) {#name, false, failure},
    FAULTS_KERNEL32_CALLS(FAULTS_KERNEL32_ENTRY)
#undef FAULTS_KERNEL32_ENTRY
        {"malloc", true, kZero},
    {"calloc", true, kZero},
    {"realloc", true, kZero},
    {"HeapAlloc", false, kZero},
    {"HeapReAlloc", false, kZero},
};

// FormatMessageW's va_list parameter carries an attribute that a template
// argument drops; the wrapper passes the pointer on as it is.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
void* wrapperOf(int id) {
  if (id == k_SetConsoleCtrlHandler) return reinterpret_cast<void*>(&wrappedSetConsoleCtrlHandler);
  switch (id) {
#define FAULTS_WRAPPER(name, failure) \
  case k_##name: return reinterpret_cast<void*>(&Wrapper<k_##name, decltype(&::name)>::Call);
    FAULTS_KERNEL32_CALLS(FAULTS_WRAPPER)
#undef FAULTS_WRAPPER
    case k_malloc: return reinterpret_cast<void*>(&wrappedMalloc);
    case k_calloc: return reinterpret_cast<void*>(&wrappedCalloc);
    case k_realloc: return reinterpret_cast<void*>(&wrappedRealloc);
    case k_HeapAlloc: return reinterpret_cast<void*>(&wrappedHeapAlloc);
    case k_HeapReAlloc: return reinterpret_cast<void*>(&wrappedHeapReAlloc);
  }
  return nullptr;
}
#pragma GCC diagnostic pop

bool sameModule(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if ((*a | 0x20) != (*b | 0x20)) return false;
  return *a == *b;
}

// Whose import address table is patched: the executable's, or the C
// runtime's own (msvcrt.dll, which the executable calls for malloc and the
// rest, and which itself allocates from the heap: for malloc, and for data
// of its own such as a thread's, which it makes on the thread's first use
// of errno).
enum class Importer { kProgram, kRuntime };

// Whether `importer` has the call `id` patched when it imports it from
// `module`: the program its calls to KERNEL32 and msvcrt, each from where
// it lives; the runtime its calls of the heap's allocation functions,
// from wherever it takes them.
bool patchedFor(Importer importer, const char* module, int id) {
  if (importer == Importer::kRuntime) return id == k_HeapAlloc || id == k_HeapReAlloc;
  return table[id].crt ? sameModule(module, "msvcrt.dll") : sameModule(module, "KERNEL32.dll");
}

// Puts the wrappers into the import address table of the module at `base`:
// for each function imported by name that the table above knows and
// `importer` has patched, the address the loader bound is kept as the
// original (the first one found: the same function, whoever imports it), and
// the wrapper's put in its place. Nothing else runs yet: the program's own
// static initializers come after this.
void patchImports(HMODULE module, Importer importer) {
  auto* base = reinterpret_cast<BYTE*>(module);
  if (!base) return;
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (dir.VirtualAddress == 0) return;
  for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); d->Name;
       ++d) {
    const char* from = reinterpret_cast<const char*>(base + d->Name);
    // The names are in the lookup table; the loader has overwritten the
    // address table's copy of them with the addresses.
    if (d->OriginalFirstThunk == 0) continue;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      int id = core::IdOf(reinterpret_cast<const char*>(byName->Name));
      if (id < 0 || !patchedFor(importer, from, id)) continue;
      DWORD old = 0;
      if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old))
        continue;
      void* bound = reinterpret_cast<void*>(slots->u1.Function);
      void* none = nullptr;
      table[id].original.compare_exchange_strong(none, bound);
      slots->u1.Function = reinterpret_cast<ULONG_PTR>(wrapperOf(id));
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
    }
  }
}

// The value of environment variable `name` in `buf`, as it stands; empty
// when it is unset or does not fit.
std::wstring_view environmentValue(const wchar_t* name, wchar_t* buf, DWORD size) {
  DWORD n = GetEnvironmentVariableW(name, buf, size);
  return n == 0 || n >= size ? std::wstring_view() : std::wstring_view(buf, n);
}

void setUp() {
  // Everything the injector needs of the system is had before it patches
  // anything, so that none of it is counted.
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  realWriteFile = reinterpret_cast<decltype(&::WriteFile)>(
      reinterpret_cast<void*>(GetProcAddress(kernel32, "WriteFile")));
  realSleep = reinterpret_cast<decltype(&::Sleep)>(
      reinterpret_cast<void*>(GetProcAddress(kernel32, "Sleep")));
  realGetFileAttributesW = reinterpret_cast<decltype(&::GetFileAttributesW)>(
      reinterpret_cast<void*>(GetProcAddress(kernel32, "GetFileAttributesW")));
  realGetTickCount64 = reinterpret_cast<decltype(&::GetTickCount64)>(
      reinterpret_cast<void*>(GetProcAddress(kernel32, "GetTickCount64")));
  errorOut = GetStdHandle(STD_ERROR_HANDLE);
  // Room is left for the separator and a release file's name.
  std::wstring_view dir =
      environmentValue(L"TEST_FAULTS_RELEASE", releaseDir, std::size(releaseDir) - 128);
  releaseDirLength = dir.size();
  if (releaseDirLength > 0 && releaseDir[releaseDirLength - 1] != L'\\' &&
      releaseDir[releaseDirLength - 1] != L'/')
    releaseDir[releaseDirLength++] = L'\\';
  static wchar_t limit[32];
  std::wstring_view limitText =
      environmentValue(L"TEST_FAULTS_HOLD_LIMIT", limit, std::size(limit));
  static wchar_t path[32768];
  if (!environmentValue(L"TEST_FAULTS_REPORT", path, std::size(path)).empty())
    report =
        CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  static wchar_t wide[32768];
  std::wstring_view given = environmentValue(L"TEST_FAULTS", wide, std::size(wide));

  patchImports(GetModuleHandleW(nullptr), Importer::kProgram);
  patchImports(GetModuleHandleW(L"msvcrt.dll"), Importer::kRuntime);

  // The rules are ASCII: a character beyond it ends the text there, and
  // the rule it cut short is refused.
  static char text[32768];
  size_t n = 0;
  while (n < given.size() && given[n] <= 0x7E) {
    text[n] = static_cast<char>(given[n]);
    ++n;
  }
  if (n < given.size()) text[n++] = '?';
  core::ReadRules(std::string_view(text, n));
  static char limitAscii[32];
  size_t k = 0;
  for (; k < limitText.size(); ++k)
    limitAscii[k] = limitText[k] <= 0x7E ? static_cast<char>(limitText[k]) : '?';
  core::ReadHoldLimit(std::string_view(limitAscii, k));
}

// Before every static initializer of the program's own, whatever the order
// the linker gave them: 101 is the first priority that a program may give.
__attribute__((constructor(101))) void injectorSetUp() { setUp(); }

}  // namespace

// What the shared part needs of this system.
namespace core {

static_assert(kCalls <= kMostCalls);
int CallCount() { return kCalls; }
const char* CallName(int id) { return table[id].name; }
bool Counted(int id) { return table[id].original.load() != nullptr; }
// FormatMessageW's va_list parameter again (wrapperOf).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
bool TakesHandle(int id) {
  switch (id) {
#define FAULTS_TAKES_HANDLE(name, failure) \
  case k_##name: return FirstIsHandle<decltype(&::name)>::value;
    FAULTS_KERNEL32_CALLS(FAULTS_TAKES_HANDLE)
#undef FAULTS_TAKES_HANDLE
  }
  return false;
}
#pragma GCC diagnostic pop

void WriteReport(std::string_view text) {
  if (report == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  realWriteFile(report, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void WriteError(std::string_view text) {
  DWORD written = 0;
  realWriteFile(errorOut, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void Pause(unsigned long ms) { realSleep(ms); }

unsigned long long NowMs() { return realGetTickCount64(); }

bool Released(std::string_view name) {
  if (releaseDirLength == 0) return false;
  // A copy of the directory per call: holds on two threads look at once.
  wchar_t path[std::size(releaseDir)];
  std::memcpy(path, releaseDir, releaseDirLength * sizeof(wchar_t));
  size_t at = releaseDirLength;
  for (char c : name.substr(0, 120)) path[at++] = static_cast<wchar_t>(c);
  path[at] = L'\0';
  return realGetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

void EndProgram(int status) { ExitProcess(static_cast<UINT>(status)); }

}  // namespace core

}  // namespace faults
