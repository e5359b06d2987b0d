// Calls made to fail on purpose, in the test builds that link this: only
// POSIX specific code. The allocation functions and vfork are wrapped at link
// time (-Wl,--wrap=...), so every call of them in the program, the C and C++
// runtimes' own included, comes through here first; the system calls proper
// are failed from outside with strace. Configured at start-up by the
// environment (see faults.h):
//   TEST_FAULTS=<call>:<error>:<from>[:<count>],...   what to fail
//   TEST_FAULTS_REPORT=<path>                          where to say what happened
// Calls are counted from the program's main on: what the C and C++ runtimes
// do before it (their own start-up, the emergency store for exceptions among
// it) is outside what the program can answer for. The report's lines:
// "fired <call> <occurrence>" for each call made to fail, "started" as the
// child is started, and "alloc <call> <size>" for each allocation made after
// that. Nothing here allocates, and the report is written with write(2)
// alone.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string_view>

extern "C" {
int __real_main(int argc, char** argv);
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* p, size_t size);
}

namespace {

enum Call { kMalloc, kCalloc, kRealloc, kCalls };
constexpr const char* kNames[kCalls] = {"malloc", "calloc", "realloc"};

struct Rule {
  int error = 0;
  unsigned long from = 0;   // 0: no rule
  unsigned long count = 0;  // 0: every one from `from` on
};

Rule rules[kCalls];
std::atomic<unsigned long> calls[kCalls];
std::atomic<bool> counting{false};
std::atomic<bool> started{false};
int report = -1;

// Appends `n` in decimal to `out` at `at`.
size_t putNumber(char* out, size_t at, unsigned long long n) {
  char digits[20];
  size_t k = 0;
  do digits[k++] = static_cast<char>('0' + n % 10);
  while ((n /= 10) != 0);
  while (k > 0) out[at++] = digits[--k];
  return at;
}

void say(std::string_view what, const char* call, bool withNumber, unsigned long long n) {
  if (report < 0) return;
  char line[96];
  size_t at = 0;
  for (char c : what) line[at++] = c;
  if (call) {
    line[at++] = ' ';
    for (const char* c = call; *c; ++c) line[at++] = *c;
  }
  if (withNumber) {
    line[at++] = ' ';
    at = putNumber(line, at, n);
  }
  line[at++] = '\n';
  while (write(report, line, at) < 0 && errno == EINTR) {
  }
}

// Whether this call of `call` is to fail; counts it.
bool failing(Call call) {
  if (!counting.load()) return false;
  unsigned long n = calls[call].fetch_add(1) + 1;
  const Rule& r = rules[call];
  if (r.from == 0 || n < r.from || (r.count != 0 && n >= r.from + r.count)) return false;
  say("fired", kNames[call], true, n);
  errno = r.error;
  return true;
}

void allocated(Call call, size_t size) {
  if (started.load()) say("alloc", kNames[call], true, size);
}

unsigned long parseNumber(const char*& p) {
  unsigned long n = 0;
  while (*p >= '0' && *p <= '9') n = n * 10 + static_cast<unsigned long>(*p++ - '0');
  return n;
}

// Reads TEST_FAULTS and opens TEST_FAULTS_REPORT, before anything else of
// the program runs.
__attribute__((constructor(101))) void setUp() {
  if (const char* path = getenv("TEST_FAULTS_REPORT"))
    report = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const char* p = getenv("TEST_FAULTS");
  while (p && *p) {
    const char* colon = strchr(p, ':');
    if (!colon) break;
    std::string_view name(p, static_cast<size_t>(colon - p));
    p = colon + 1;
    Rule r;
    r.error = static_cast<int>(parseNumber(p));
    if (*p == ':') ++p;
    r.from = parseNumber(p);
    r.count = 1;
    if (*p == ':') {
      ++p;
      r.count = parseNumber(p);
    }
    for (int c = 0; c < kCalls; ++c)
      if (name == kNames[c]) rules[c] = r;
    while (*p && *p != ',') ++p;
    if (*p == ',') ++p;
  }
}

}  // namespace

extern "C" {

int __wrap_main(int argc, char** argv) {
  counting = true;
  return __real_main(argc, argv);
}

void* __wrap_malloc(size_t size) {
  if (failing(kMalloc)) return nullptr;
  allocated(kMalloc, size);
  return __real_malloc(size);
}

void* __wrap_calloc(size_t count, size_t size) {
  if (failing(kCalloc)) return nullptr;
  allocated(kCalloc, count * size);
  return __real_calloc(count, size);
}

void* __wrap_realloc(void* p, size_t size) {
  if (failing(kRealloc)) return nullptr;
  allocated(kRealloc, size);
  return __real_realloc(p, size);
}

// Called as the child is started, just before the vfork.
void faultsStarting() {
  started = true;
  say("started", nullptr, false, 0);
}

}  // extern "C"

// vfork returns twice on one stack, so its wrapper cannot be a function of
// ours that calls it: it notes the start and then jumps to the real one,
// which returns straight to the caller.
asm(R"(
    .text
    .globl __wrap_vfork
    .type __wrap_vfork, @function
__wrap_vfork:
    sub $8, %rsp
    call faultsStarting@PLT
    add $8, %rsp
    jmp __real_vfork@PLT
    .size __wrap_vfork, .-__wrap_vfork
)");
