// Fault injection: only Win32 specific code.
//
// The executable is linked statically and calls every function of KERNEL32
// and of the C runtime (msvcrt), also those called by the static C++ runtime,
// through its own import address table. At start-up the injector walks the
// executable's import descriptors and puts a wrapper of its own into the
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
#include <type_traits>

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

// The C runtime's allocation functions, whose failed calls set errno.
// Their wrappers are written by hand below: they report as well as fail.
#define FAULTS_REPORTING_CALLS(X) \
  X(malloc)                       \
  X(calloc)                       \
  X(realloc)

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
  std::atomic<unsigned long> calls{0};
};

extern constinit Call table[kCalls];

// A rule: occurrences [from, from + count) of `id`, counted from `base`
// calls, fail with `error` (or are held `delayMs` when `hold`).
struct Rule {
  int id;
  unsigned long base;
  unsigned long from;
  unsigned long count;  // 0: no end
  bool hold;
  unsigned long error;
  unsigned long delayMs;
};

constexpr size_t kMostRules = 64;
Rule rules[kMostRules];
size_t ruleCount = 0;
// Guards `rules` and `ruleCount`: taken by wrappers on any thread, for a few
// instructions, so a flag of our own rather than a lock of the system's.
std::atomic_flag rulesLock = ATOMIC_FLAG_INIT;

class RulesGuard {
 public:
  RulesGuard() {
    while (rulesLock.test_and_set(std::memory_order_acquire)) YieldProcessor();
  }
  ~RulesGuard() { rulesLock.clear(std::memory_order_release); }
};

// The system's own functions that the injector uses itself, looked up in
// KERNEL32 before anything is patched, so that its report never goes
// through a wrapper.
decltype(&::WriteFile) realWriteFile = nullptr;
decltype(&::Sleep) realSleep = nullptr;
HANDLE report = INVALID_HANDLE_VALUE;
// Standard error as it was at set-up, for the refusal of a rule.
HANDLE errorOut = nullptr;
// Set once main begins: the calls before it, the C and C++ runtimes' own
// start-up, are neither counted nor failed, as nothing the program does can
// answer for them.
std::atomic<bool> running{false};
// Set once a child process exists; allocations are reported from then on.
std::atomic<bool> started{false};

// Appends `line` to the report as one write.
void reportLine(std::string_view a, std::string_view b = {}, unsigned long long n = 0,
                bool withNumber = false) {
  if (report == INVALID_HANDLE_VALUE) return;
  char line[160];
  size_t at = 0;
  auto put = [&](std::string_view s) {
    size_t k = s.size() < sizeof line - 1 - at ? s.size() : sizeof line - 1 - at;
    std::memcpy(line + at, s.data(), k);
    at += k;
  };
  put(a);
  if (!b.empty()) {
    put(" ");
    put(b);
  }
  if (withNumber) {
    char digits[20];
    size_t d = sizeof digits;
    do digits[--d] = static_cast<char>('0' + n % 10);
    while ((n /= 10) != 0);
    put(" ");
    put(std::string_view(digits + d, sizeof digits - d));
  }
  line[at++] = '\n';
  DWORD written = 0;
  realWriteFile(report, line, static_cast<DWORD>(at), &written, nullptr);
}

// What a wrapper does with one call.
struct Verdict {
  bool fail = false;
  unsigned long error = 0;
};

// Counts a call of `id` and applies the rule for it, if any: a hold is
// served here, a failure is left to the wrapper.
Verdict enter(int id) {
  Verdict v;
  if (!running.load(std::memory_order_relaxed)) return v;
  unsigned long n = table[id].calls.fetch_add(1, std::memory_order_relaxed) + 1;
  bool hold = false;
  unsigned long delay = 0;
  {
    RulesGuard guard;
    for (size_t i = 0; i < ruleCount; ++i) {
      const Rule& r = rules[i];
      if (r.id != id || n <= r.base) continue;
      unsigned long k = n - r.base;
      if (k < r.from || (r.count != 0 && k - r.from >= r.count)) continue;
      hold = r.hold;
      delay = r.delayMs;
      v.fail = !r.hold;
      v.error = r.error;
      break;
    }
  }
  if (hold) {
    reportLine("held", table[id].name, n, true);
    if (delay > 0) realSleep(delay);
  }
  if (v.fail) reportLine("fired", table[id].name, n, true);
  return v;
}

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

template <int I, class R, class... A>
struct Wrapper<I, R (*)(A...)> {
  static R WINAPI Call(A... args) {
    Verdict v = enter(I);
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
        started = true;
        reportLine("started");
        SetLastError(error);
      }
    }
    return r;
  }
};

// The C runtime's allocation functions, which report their sizes once the
// child exists.
void* wrappedMalloc(size_t size) {
  if (started) reportLine("alloc malloc", {}, size, true);
  Verdict v = enter(k_malloc);
  if (v.fail) {
    setError(k_malloc, v.error);
    return nullptr;
  }
  return reinterpret_cast<decltype(&::malloc)>(table[k_malloc].original.load())(size);
}

void* wrappedCalloc(size_t count, size_t size) {
  if (started) reportLine("alloc calloc", {}, static_cast<unsigned long long>(count) * size, true);
  Verdict v = enter(k_calloc);
  if (v.fail) {
    setError(k_calloc, v.error);
    return nullptr;
  }
  return reinterpret_cast<decltype(&::calloc)>(table[k_calloc].original.load())(count, size);
}

void* wrappedRealloc(void* block, size_t size) {
  if (started) reportLine("alloc realloc", {}, size, true);
  Verdict v = enter(k_realloc);
  if (v.fail) {
    setError(k_realloc, v.error);
    return nullptr;
  }
  return reinterpret_cast<decltype(&::realloc)>(table[k_realloc].original.load())(block, size);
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
};

// FormatMessageW's va_list parameter carries an attribute that a template
// argument drops; the wrapper passes the pointer on as it is.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
void* wrapperOf(int id) {
  switch (id) {
#define FAULTS_WRAPPER(name, failure) \
  case k_##name: return reinterpret_cast<void*>(&Wrapper<k_##name, decltype(&::name)>::Call);
    FAULTS_KERNEL32_CALLS(FAULTS_WRAPPER)
#undef FAULTS_WRAPPER
    case k_malloc: return reinterpret_cast<void*>(&wrappedMalloc);
    case k_calloc: return reinterpret_cast<void*>(&wrappedCalloc);
    case k_realloc: return reinterpret_cast<void*>(&wrappedRealloc);
  }
  return nullptr;
}
#pragma GCC diagnostic pop

int idOf(std::string_view name) {
  for (int i = 0; i < kCalls; ++i)
    if (name == table[i].name) return i;
  return -1;
}

bool sameModule(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if ((*a | 0x20) != (*b | 0x20)) return false;
  return *a == *b;
}

// Puts the wrappers into the executable's import address table: for each
// function of KERNEL32 or msvcrt imported by name that the table above
// knows, the address the loader bound is kept as the original, and the
// wrapper's put in its place. Nothing else runs yet: the program's own
// static initializers come after this.
void patchImports() {
  auto* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (dir.VirtualAddress == 0) return;
  for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); d->Name;
       ++d) {
    const char* module = reinterpret_cast<const char*>(base + d->Name);
    bool crt = sameModule(module, "msvcrt.dll");
    if (!crt && !sameModule(module, "KERNEL32.dll")) continue;
    // The names are in the lookup table; the loader has overwritten the
    // address table's copy of them with the addresses.
    if (d->OriginalFirstThunk == 0) continue;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      int id = idOf(reinterpret_cast<const char*>(byName->Name));
      if (id < 0 || table[id].crt != crt) continue;
      table[id].original = reinterpret_cast<void*>(slots->u1.Function);
      DWORD old = 0;
      if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old)) {
        table[id].original = nullptr;
        continue;
      }
      slots->u1.Function = reinterpret_cast<ULONG_PTR>(wrapperOf(id));
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
    }
  }
}

bool addRule(int id, unsigned long base, unsigned long from, unsigned long count, bool hold,
             unsigned long error, unsigned long delayMs) {
  if (id < 0 || !table[id].original.load()) return false;
  RulesGuard guard;
  if (ruleCount == kMostRules) return false;
  rules[ruleCount++] = Rule{id, base, from, count, hold, error, delayMs};
  return true;
}

// Ends the program over a TEST_FAULTS that cannot be followed: a test that
// believes a call fails while it does not would prove nothing.
[[noreturn]] void refuse(std::string_view why, std::string_view rule) {
  DWORD written = 0;
  for (std::string_view s : {std::string_view("TEST_FAULTS: "), why, std::string_view(": "), rule,
                             std::string_view("\n")})
    realWriteFile(errorOut, s.data(), static_cast<DWORD>(s.size()), &written, nullptr);
  ExitProcess(125);
}

// A decimal number that is the whole of `text`.
bool number(std::string_view text, unsigned long& value) {
  if (text.empty() || text.size() > 10) return false;
  unsigned long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 0xFFFFFFFFull) return false;
  value = static_cast<unsigned long>(v);
  return true;
}

// Reads one rule, <call>:<action>:<from>[:<count>].
void readRule(std::string_view rule) {
  std::string_view field[5];
  size_t fields = 0;
  for (std::string_view rest = rule;;) {
    size_t colon = rest.find(':');
    if (fields == std::size(field)) refuse("too many fields", rule);
    field[fields++] = rest.substr(0, colon);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (fields < 3 || fields > 4) refuse("not <call>:<error>:<from>[:<count>]", rule);
  int id = idOf(field[0]);
  if (id < 0) refuse("a call the injector does not know", rule);
  if (!table[id].original.load()) refuse("a call this program does not import", rule);
  unsigned long error = 0, delay = 0, from = 0, count = 1;
  bool hold = field[1].starts_with("delay");
  if (hold ? !number(field[1].substr(5), delay) : !number(field[1], error))
    refuse("the action is neither an error number nor delay<ms>", rule);
  if (!number(field[2], from) || from == 0) refuse("the occurrence is not a number from 1", rule);
  if (fields == 4 && !number(field[3], count)) refuse("the count is not a number", rule);
  if (!addRule(id, 0, from, count, hold, error, delay)) refuse("too many rules", rule);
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
  errorOut = GetStdHandle(STD_ERROR_HANDLE);
  static wchar_t path[32768];
  if (!environmentValue(L"TEST_FAULTS_REPORT", path, std::size(path)).empty())
    report =
        CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  static wchar_t wide[32768];
  std::wstring_view given = environmentValue(L"TEST_FAULTS", wide, std::size(wide));

  patchImports();

  static char text[32768];
  for (size_t i = 0; i < given.size(); ++i) {
    if (given[i] > 0x7E) refuse("not ASCII", "");
    text[i] = static_cast<char>(given[i]);
  }
  std::string_view rest(text, given.size());
  while (!given.empty()) {
    size_t comma = rest.find(',');
    std::string_view rule = rest.substr(0, comma);
    if (rule.empty()) refuse("an empty rule", rest);
    readRule(rule);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

// Before every static initializer of the program's own, whatever the order
// the linker gave them: 101 is the first priority that a program may give.
__attribute__((constructor(101))) void injectorSetUp() { setUp(); }

}  // namespace

}  // namespace faults

// The program's main, wrapped at link time (-Wl,--wrap=main): the calls
// are counted from here on.
extern "C" int __real_main(int argc, char** argv, char** envp);
extern "C" int __wrap_main(int argc, char** argv, char** envp) {
  faults::running = true;
  return __real_main(argc, argv, envp);
}

namespace faults {

bool Patched(std::string_view call) {
  int id = idOf(call);
  return id >= 0 && table[id].original.load() != nullptr;
}

bool Fail(std::string_view call, int error, unsigned long from, unsigned long count) {
  int id = idOf(call);
  if (id < 0) return false;
  return addRule(id, table[id].calls.load(), from, count, false, static_cast<unsigned long>(error),
                 0);
}

bool Hold(std::string_view call, unsigned long ms, unsigned long from, unsigned long count) {
  int id = idOf(call);
  if (id < 0) return false;
  return addRule(id, table[id].calls.load(), from, count, true, 0, ms);
}

void Clear() {
  RulesGuard guard;
  ruleCount = 0;
}

unsigned long Calls(std::string_view call) {
  int id = idOf(call);
  return id < 0 ? 0 : table[id].calls.load();
}

}  // namespace faults
