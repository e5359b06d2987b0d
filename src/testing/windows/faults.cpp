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
#include <utility>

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
  X(VirtualAlloc, kZero)                      \
  X(GetSystemTimeAsFileTime, kZero)           \
  X(GetSystemTimePreciseAsFileTime, kZero)    \
  X(GetThreadTimes, kZero)                    \
  X(GetProcAddress, kZero)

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

// The calls whose first parameter is a path that the system takes in the
// length that MAX_PATH limits (CreateProcessW's: the program's).
constexpr bool takesPath(int id) {
  return id == k_CreateFileW || id == k_FindFirstFileExW || id == k_GetFileAttributesW ||
         id == k_GetFileAttributesExW || id == k_SetCurrentDirectoryW || id == k_CreateProcessW;
}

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
decltype(&::GetFullPathNameW) realGetFullPathNameW = nullptr;
// The rule of TEST_FAULTS_MAX_PATH=<error>: the file functions refuse with
// <error>, as Windows does where long paths are not enabled, a path that is
// not in "\\?\" form and has, as given or in its full form, MAX_PATH
// characters or more. 0: no such rule.
std::atomic<unsigned long> maxPathError{0};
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

// A WriteFile under a "nothing" rule: one given more than the rule's size
// takes none of it and succeeds, as a pipe that does not wait answers a
// write larger than its free room. False when the real call is to be made.
bool wroteNothing(const core::Verdict& v, HANDLE, LPCVOID, DWORD size, LPDWORD written,
                  LPOVERLAPPED) {
  if (size <= v.above) return false;
  if (written) *written = 0;
  core::ReportNothing(k_WriteFile, v.occurrence);
  return true;
}

void* wrapperOf(int id);

// The clock rule (TEST_FAULTS_CLOCK): the system's clock as
// GetSystemTimeAsFileTime gives it moved on once a tick of `clockTick`
// (100 ns units; 0: as the system has it), and a thread's creation time as
// GetThreadTimes gives it either per tick too (`creationPerTick`) or as fine
// as the system keeps it. GetSystemTimePreciseAsFileTime is left alone, as
// fine as on Windows.
ULONGLONG clockTick = 0;
bool creationPerTick = false;

void toTick(LPFILETIME t) {
  if (clockTick == 0 || !t) return;
  ULONGLONG v = (static_cast<ULONGLONG>(t->dwHighDateTime) << 32) | t->dwLowDateTime;
  v -= v % clockTick;
  t->dwHighDateTime = static_cast<DWORD>(v >> 32);
  t->dwLowDateTime = static_cast<DWORD>(v);
}

void toTick(HANDLE, LPFILETIME created, LPFILETIME, LPFILETIME, LPFILETIME) { toTick(created); }

// The routine that the program last gave SetConsoleCtrlHandler, for the
// console event of TEST_FAULTS_EVENT.
std::atomic<PHANDLER_ROUTINE> handler{nullptr};

void noteHandler(PHANDLER_ROUTINE routine, BOOL add) {
  if (!routine) return;
  if (add) {
    handler = routine;
  } else {
    PHANDLER_ROUTINE mine = routine;
    handler.compare_exchange_strong(mine, nullptr);
  }
}

// A function that the program looks up at run time is answered with its
// wrapper, so that it is counted and ruled as an imported one is: the first
// address that a look-up by name gives for a function of the table is kept
// as the original, and that address is answered with the wrapper.
FARPROC answerLookup(FARPROC found, HMODULE, LPCSTR name) {
  if (!found || reinterpret_cast<std::uintptr_t>(name) >> 16 == 0) return found;
  int id = core::IdOf(name);
  if (id < 0 || table[id].crt) return found;
  void* none = nullptr;
  void* address = reinterpret_cast<void*>(found);
  table[id].original.compare_exchange_strong(none, address);
  if (table[id].original.load() != address) return found;
  return reinterpret_cast<FARPROC>(wrapperOf(id));
}

// The console event of TEST_FAULTS_EVENT: at occurrence `eventAt` of
// `eventCall` a thread is made, as the console makes one in each process
// for an event it sends, that calls the routine of SetConsoleCtrlHandler
// with `eventType`: at once, or, with `eventThen` set, once occurrence
// `eventThenAt` of that call has been reached.
int eventCall = -1, eventThen = -1;
unsigned long eventAt = 0, eventThenAt = 0;
DWORD eventType = 0;
std::atomic<bool> eventSent{false};
decltype(&::CreateThread) realCreateThread = nullptr;

DWORD WINAPI sendEvent(void*) {
  if (eventThen >= 0)
    while (faults::Calls(table[eventThen].name) < eventThenAt) realSleep(1);
  char type[12];
  size_t n = 0;
  for (DWORD t = eventType; n == 0 || t != 0; t /= 10) type[n++] = static_cast<char>('0' + t % 10);
  for (size_t i = 0; i < n / 2; ++i) std::swap(type[i], type[n - 1 - i]);
  PHANDLER_ROUTINE routine = handler.load();
  if (!routine) {
    core::ReportLine("unhandled event", std::string_view(type, n));
    return 0;
  }
  BOOL answer = routine(eventType);
  core::ReportLine("event", std::string_view(type, n), answer ? 1 : 0, true);
  return 0;
}

void maybeSendEvent(unsigned long occurrence) {
  if (occurrence != eventAt || eventSent.exchange(true)) return;
  DWORD error = GetLastError();
  if (HANDLE t = realCreateThread(nullptr, 0, sendEvent, nullptr, 0, nullptr)) CloseHandle(t);
  SetLastError(error);
}

// Whether the rule of TEST_FAULTS_MAX_PATH refuses `path`. No allocation:
// the full form is measured, not made.
bool beyondMaxPath(const wchar_t* path) {
  if (maxPathError == 0 || !path) return false;
  if (path[0] == L'\\' && path[1] == L'\\' && path[2] == L'?' && path[3] == L'\\') return false;
  if (wcslen(path) >= MAX_PATH) return true;
  // The size that the full form needs, its terminator included.
  DWORD needed = realGetFullPathNameW(path, 0, nullptr, nullptr);
  return needed > MAX_PATH;
}

template <class First, class... Rest>
First firstOf(First first, Rest...) {
  return first;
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
    if (I == eventCall) maybeSendEvent(v.occurrence);
    if constexpr (!std::is_void_v<R>) {
      if (v.fail) {
        setError(I, v.error);
        return failureValue<R>(I);
      }
    }
    if constexpr (takesPath(I)) {
      if (beyondMaxPath(firstOf(args...))) {
        core::ReportLine("too long for", table[I].name);
        setError(I, maxPathError);
        return failureValue<R>(I);
      }
    }
    if constexpr (I == k_WriteFile) {
      if (v.nothing && wroteNothing(v, args...)) return TRUE;
    }
    auto real = reinterpret_cast<R (*)(A...)>(table[I].original.load());
    if constexpr (std::is_void_v<R>) {
      real(args...);
      if constexpr (I == k_GetSystemTimeAsFileTime) toTick(args...);
      return;
    } else {
      R r = real(args...);
      if constexpr (I == k_GetThreadTimes) {
        if (r && creationPerTick) toTick(args...);
      }
      if constexpr (I == k_GetProcAddress) return answerLookup(r, args...);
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
  if (k_SetConsoleCtrlHandler == eventCall) maybeSendEvent(v.occurrence);
  if (v.fail) {
    setError(k_SetConsoleCtrlHandler, v.error);
    return FALSE;
  }
  auto real = reinterpret_cast<decltype(&::SetConsoleCtrlHandler)>(
      table[k_SetConsoleCtrlHandler].original.load());
  if (!routine) return real(routine, add);
  // The routine itself is what an event of TEST_FAULTS_EVENT calls.
  struct Noted {
    PHANDLER_ROUTINE routine;
    BOOL add;
    BOOL made = FALSE;
    ~Noted() {
      if (made) noteHandler(routine, add);
    }
  } noted{routine, add};
  int slot = -1;
  for (int k = 0; k < kHandlerSlots && slot < 0; ++k) {
    PHANDLER_ROUTINE expected = add ? nullptr : routine;
    if (add ? handlers[k].compare_exchange_strong(expected, routine)
            : handlers[k].load() == routine)
      slot = k;
  }
  if (slot < 0) return noted.made = real(routine, add);
  BOOL r = real(routineOf(slot), add);
  if ((add && !r) || (!add && r)) handlers[slot] = nullptr;
  return noted.made = r;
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

// Ends the program over a setting that cannot be followed, as the rules do.
[[noreturn]] void refuseSetting(std::string_view name, std::string_view why,
                                std::string_view text) {
  for (std::string_view s :
       {name, std::string_view(": "), why, std::string_view(": "), text, std::string_view("\n")})
    core::WriteError(s);
  core::EndProgram(125);
}

// The ASCII text of environment variable `name`, in `out` (`size` bytes);
// empty when unset. A character beyond ASCII is refused.
std::string_view asciiSetting(const wchar_t* name, char* out, size_t size) {
  wchar_t wide[256];
  std::wstring_view given = environmentValue(name, wide, std::size(wide));
  size_t n = 0;
  for (; n < given.size() && n < size; ++n) {
    if (given[n] > 0x7E) refuseSetting("TEST_FAULTS", "not ASCII", "");
    out[n] = static_cast<char>(given[n]);
  }
  return std::string_view(out, n);
}

// Splits `text` at its colons into at most `most` fields; the count, or
// `most` + 1 when there are more.
size_t fieldsOf(std::string_view text, std::string_view* field, size_t most) {
  size_t n = 0;
  for (;;) {
    size_t colon = text.find(':');
    if (n == most) return most + 1;
    field[n++] = text.substr(0, colon);
    if (colon == std::string_view::npos) return n;
    text.remove_prefix(colon + 1);
  }
}

bool decimal(std::string_view text, unsigned long& value) {
  if (text.empty() || text.size() > 9) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  return true;
}

// TEST_FAULTS_CLOCK=<created>[:<tick>] (see faults.h).
void readClock() {
  char text[64];
  std::string_view given = asciiSetting(L"TEST_FAULTS_CLOCK", text, sizeof text);
  if (given.empty()) return;
  std::string_view field[2];
  size_t n = fieldsOf(given, field, 2);
  unsigned long tick = 156250;
  if (n > 2 || (field[0] != "fine" && field[0] != "tick") ||
      (n == 2 && (!decimal(field[1], tick) || tick == 0)))
    refuseSetting("TEST_FAULTS_CLOCK", "not <fine|tick>[:<tick in 100 ns>]", given);
  clockTick = tick;
  creationPerTick = field[0] == "tick";
}

// TEST_FAULTS_EVENT=<type>:<call>:<occurrence>[:<call>:<occurrence>] (see
// faults.h).
void readEvent() {
  char text[128];
  std::string_view given = asciiSetting(L"TEST_FAULTS_EVENT", text, sizeof text);
  if (given.empty()) return;
  std::string_view field[5];
  size_t n = fieldsOf(given, field, 5);
  unsigned long type = 0;
  if ((n != 3 && n != 5) || !decimal(field[0], type) || !decimal(field[2], eventAt) ||
      eventAt == 0 || (eventCall = core::IdOf(field[1])) < 0 ||
      (n == 5 && ((eventThen = core::IdOf(field[3])) < 0 || !decimal(field[4], eventThenAt))))
    refuseSetting("TEST_FAULTS_EVENT", "not <type>:<call>:<from>[:<call>:<from>]", given);
  eventType = static_cast<DWORD>(type);
}

void setUp() {
  // Everything the injector needs of the system is had before it patches
  // anything, so that none of it is counted.
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  realCreateThread = reinterpret_cast<decltype(&::CreateThread)>(
      reinterpret_cast<void*>(GetProcAddress(kernel32, "CreateThread")));
  realWriteFile = reinterpret_cast<decltype(&::WriteFile)>(
      reinterpret_cast<void*>(GetProcAddress(kernel32, "WriteFile")));
  realSleep = reinterpret_cast<decltype(&::Sleep)>(
      reinterpret_cast<void*>(GetProcAddress(kernel32, "Sleep")));
  realGetFileAttributesW = reinterpret_cast<decltype(&::GetFileAttributesW)>(
      reinterpret_cast<void*>(GetProcAddress(kernel32, "GetFileAttributesW")));
  realGetTickCount64 = reinterpret_cast<decltype(&::GetTickCount64)>(
      reinterpret_cast<void*>(GetProcAddress(kernel32, "GetTickCount64")));
  realGetFullPathNameW = reinterpret_cast<decltype(&::GetFullPathNameW)>(
      reinterpret_cast<void*>(GetProcAddress(kernel32, "GetFullPathNameW")));
  errorOut = GetStdHandle(STD_ERROR_HANDLE);
  static wchar_t maxPath[16];
  for (wchar_t c : environmentValue(L"TEST_FAULTS_MAX_PATH", maxPath, std::size(maxPath))) {
    if (c < L'0' || c > L'9') {
      core::WriteError("TEST_FAULTS_MAX_PATH: not an error number\n");
      core::EndProgram(125);
    }
    maxPathError = maxPathError * 10 + static_cast<unsigned long>(c - L'0');
  }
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
  // The functions that the program looks up at run time rather than
  // imports, as it starts on systems without them: known from the start, so
  // that rules can name them, and answered with their wrappers when the
  // program looks them up (GetProcAddress).
  for (int id : {k_GetSystemTimePreciseAsFileTime}) {
    void* none = nullptr;
    table[id].original.compare_exchange_strong(
        none, reinterpret_cast<void*>(GetProcAddress(kernel32, table[id].name)));
  }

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
  readClock();
  readEvent();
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
bool TakesNothing(int id) { return id == k_WriteFile; }
// The system's clock functions return nothing: they can be held, not failed.
bool CanFail(int id) {
  return id != k_GetSystemTimeAsFileTime && id != k_GetSystemTimePreciseAsFileTime;
}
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

void RefuseLongPaths(unsigned long error) { maxPathError = error; }

}  // namespace faults
