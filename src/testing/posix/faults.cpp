// Fault injection: only POSIX specific code.
//
// The allocation functions of the C runtime (which operator new calls too),
// vfork as the moment the child exists and main as the moment from which
// calls are counted are wrapped at link time (-Wl,--wrap=...), so that every
// call of them in the program, the C and C++ runtimes' own included, comes
// through here first. The system calls proper are failed from outside, with
// strace, which can fail any of them in any process.
//
// A wrapper may be called anywhere: on any thread, while memory has run out,
// from inside the C runtime. So it allocates nothing, takes no lock but a
// spin lock of its own, and writes its report with write(2) alone.
#include "faults.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <iterator>
#include <string_view>

extern "C" {
int __real_main(int argc, char** argv, char** envp);
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* p, size_t size);
}

namespace faults {

namespace {

enum Id { kMalloc, kCalloc, kRealloc, kCalls };
constexpr const char* kNames[kCalls] = {"malloc", "calloc", "realloc"};

std::atomic<unsigned long> calls[kCalls];

// A rule: occurrences [from, from + count) of `id`, counted from `base`
// calls, fail with `error` (or are held `delayMs` when `hold`).
struct Rule {
  int id;
  unsigned long base;
  unsigned long from;
  unsigned long count;  // 0: no end
  bool hold;
  int error;
  unsigned long delayMs;
};

constexpr size_t kMostRules = 64;
Rule rules[kMostRules];
size_t ruleCount = 0;
std::atomic_flag rulesLock = ATOMIC_FLAG_INIT;

class RulesGuard {
 public:
  RulesGuard() {
    while (rulesLock.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~RulesGuard() { rulesLock.clear(std::memory_order_release); }
};

// Set once main begins: the calls before it, the C and C++ runtimes' own
// start-up, are neither counted nor failed.
std::atomic<bool> running{false};
// Set once a child process exists; allocations are reported from then on.
std::atomic<bool> started{false};
int report = -1;

// Appends a line to the report in one write.
void reportLine(std::string_view a, std::string_view b = {}, unsigned long long n = 0,
                bool withNumber = false) {
  if (report < 0) return;
  char line[160];
  size_t at = 0;
  auto put = [&](std::string_view s) {
    for (char c : s)
      if (at < sizeof line - 1) line[at++] = c;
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
  while (write(report, line, at) < 0 && errno == EINTR) {
  }
}

// Counts a call of `id` and applies the rule for it, if any: a hold is
// served here; true when the call is to fail, with errno set.
bool failing(int id) {
  if (!running.load(std::memory_order_relaxed)) return false;
  unsigned long n = calls[id].fetch_add(1, std::memory_order_relaxed) + 1;
  const Rule* match = nullptr;
  Rule found;
  {
    RulesGuard guard;
    for (size_t i = 0; i < ruleCount && !match; ++i) {
      const Rule& r = rules[i];
      if (r.id != id || n <= r.base) continue;
      unsigned long k = n - r.base;
      if (k < r.from || (r.count != 0 && k - r.from >= r.count)) continue;
      found = r;
      match = &found;
    }
  }
  if (!match) return false;
  if (match->hold) {
    reportLine("held", kNames[id], n, true);
    timespec t{static_cast<time_t>(match->delayMs / 1000),
               static_cast<long>(match->delayMs % 1000) * 1000000};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
    return false;
  }
  reportLine("fired", kNames[id], n, true);
  errno = match->error;
  return true;
}

void allocated(int id, size_t size) {
  if (started.load(std::memory_order_relaxed)) reportLine("alloc", kNames[id], size, true);
}

int idOf(std::string_view name) {
  for (int i = 0; i < kCalls; ++i)
    if (name == kNames[i]) return i;
  return -1;
}

bool addRule(int id, unsigned long base, unsigned long from, unsigned long count, bool hold,
             int error, unsigned long delayMs) {
  if (id < 0) return false;
  RulesGuard guard;
  if (ruleCount == kMostRules) return false;
  rules[ruleCount++] = Rule{id, base, from, count, hold, error, delayMs};
  return true;
}

// Ends the program over a TEST_FAULTS that cannot be followed: a test that
// believes a call fails while it does not would prove nothing.
[[noreturn]] void refuse(std::string_view why, std::string_view rule) {
  for (std::string_view s : {std::string_view("TEST_FAULTS: "), why, std::string_view(": "), rule,
                             std::string_view("\n")})
    if (write(2, s.data(), s.size()) < 0) break;
  _exit(125);
}

// A decimal number that is the whole of `text`.
bool number(std::string_view text, unsigned long& value) {
  if (text.empty() || text.size() > 10) return false;
  unsigned long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  value = v;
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
  unsigned long error = 0, delay = 0, from = 0, count = 1;
  bool hold = field[1].starts_with("delay");
  if (hold ? !number(field[1].substr(5), delay) : !number(field[1], error))
    refuse("the action is neither an error number nor delay<ms>", rule);
  if (!number(field[2], from) || from == 0) refuse("the occurrence is not a number from 1", rule);
  if (fields == 4 && !number(field[3], count)) refuse("the count is not a number", rule);
  if (!addRule(id, 0, from, count, hold, static_cast<int>(error), delay))
    refuse("too many rules", rule);
}

// Before every static initializer of the program's own: 101 is the first
// priority that a program may give.
__attribute__((constructor(101))) void setUp() {
  if (const char* path = getenv("TEST_FAULTS_REPORT"))
    report = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const char* given = getenv("TEST_FAULTS");
  std::string_view rest = given ? given : "";
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view rule = rest.substr(0, comma);
    if (rule.empty()) refuse("an empty rule", rest);
    readRule(rule);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace

bool Patched(std::string_view call) { return idOf(call) >= 0; }

bool Fail(std::string_view call, int error, unsigned long from, unsigned long count) {
  int id = idOf(call);
  return id >= 0 && addRule(id, calls[id].load(), from, count, false, error, 0);
}

bool Hold(std::string_view call, unsigned long ms, unsigned long from, unsigned long count) {
  int id = idOf(call);
  return id >= 0 && addRule(id, calls[id].load(), from, count, true, 0, ms);
}

void Clear() {
  RulesGuard guard;
  ruleCount = 0;
}

unsigned long Calls(std::string_view call) {
  int id = idOf(call);
  return id < 0 ? 0 : calls[id].load();
}

}  // namespace faults

extern "C" {

int __wrap_main(int argc, char** argv, char** envp) {
  faults::running = true;
  return __real_main(argc, argv, envp);
}

void* __wrap_malloc(size_t size) {
  if (faults::failing(faults::kMalloc)) return nullptr;
  faults::allocated(faults::kMalloc, size);
  return __real_malloc(size);
}

void* __wrap_calloc(size_t count, size_t size) {
  if (faults::failing(faults::kCalloc)) return nullptr;
  faults::allocated(faults::kCalloc, count * size);
  return __real_calloc(count, size);
}

void* __wrap_realloc(void* p, size_t size) {
  if (faults::failing(faults::kRealloc)) return nullptr;
  faults::allocated(faults::kRealloc, size);
  return __real_realloc(p, size);
}

// Called as the child is started, just before the vfork.
void faultsStarting() {
  faults::started = true;
  faults::reportLine("started");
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
