// The fault injector's shared part: only truly operating-system-independent
// code.
#include "faults_core.h"

#include <atomic>
#include <cstring>
#include <iterator>

#include "faults.h"

namespace faults::core {

namespace {

std::atomic<unsigned long> calls[kMostCalls];
// The read ends of the pipes made since main, in order, and the calls on
// each, counted apart from the others: a rule for one stream's reads must
// not depend on how two reader threads' calls interleave.
constinit std::atomic<unsigned long long> pipeEnds[kMostPipes];
constinit std::atomic<int> pipeCount{0};
constinit std::atomic<unsigned long> pipeCalls[kMostPipes][kMostCalls];

// Set once main begins: the calls before it, the C and C++ runtimes' own
// start-up, are neither counted nor failed, as nothing the program does can
// answer for them.
std::atomic<bool> running{false};
// Set once a child process exists; allocations are reported from then on.
std::atomic<bool> started{false};

// A rule: occurrences [from, from + count) of `id`, counted from `base`
// calls, fail with `error`, or are held: `delayMs` when `hold`, or until
// released when `untilReleased` as well.
struct Rule {
  int id;
  int pipe;  // 0: every call of `id`; k: those on the read end of pipe k
  unsigned long base;
  unsigned long from;
  unsigned long count;  // 0: no end
  bool hold;
  unsigned long error;
  unsigned long delayMs;
  bool untilReleased;
  // A "nothing" rule: the call does nothing of a request above `above`.
  // (No member has an initializer: the array is read into before static
  // initializers run, and one would make it one of them.)
  bool nothing;
  unsigned long above;
};

// How long a hold until release waits at most before it ends the program:
// a test that never releases it then fails in seconds, not at its own limit.
constinit std::atomic<unsigned long> holdLimitMs{20000};
// How often a held call looks for its release.
constexpr unsigned long kReleasePollMs = 2;

// The occurrences released by the program itself (faults::Release), for a
// unit test whose holds are on its own threads: call id and occurrence.
struct InProcessRelease {
  std::atomic<int> id{-1};
  std::atomic<unsigned long> occurrence{0};
};
constexpr size_t kMostReleases = 64;
constinit InProcessRelease releases[kMostReleases];
constinit std::atomic<size_t> releaseCount{0};
// The last occurrence of each call that a hold until release has reached.
std::atomic<unsigned long> lastHeld[kMostCalls];

// Constant-initialized, as all of the injector's state: the system's part
// reads the rules in before any dynamic initializer runs.
constexpr size_t kMostRules = 64;
constinit Rule rules[kMostRules] = {};
size_t ruleCount = 0;
// Guards `rules` and `ruleCount`: taken by wrappers on any thread, for a few
// instructions, so a flag of our own rather than a lock of the system's.
std::atomic_flag rulesLock = ATOMIC_FLAG_INIT;
// Guards the report: lines that two threads append at once must not land
// on the same place (Wine's appending is no atomic step), or one is lost.
std::atomic_flag reportLock = ATOMIC_FLAG_INIT;

class SpinGuard {
 public:
  explicit SpinGuard(std::atomic_flag& flag) : flag_(flag) {
    while (flag_.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~SpinGuard() { flag_.clear(std::memory_order_release); }
  SpinGuard(const SpinGuard&) = delete;
  SpinGuard& operator=(const SpinGuard&) = delete;

 private:
  std::atomic_flag& flag_;
};

class RulesGuard : public SpinGuard {
 public:
  RulesGuard() : SpinGuard(rulesLock) {}
};

bool addRule(int id, unsigned long base, unsigned long from, unsigned long count, bool hold,
             unsigned long error, unsigned long delayMs, bool untilReleased, int pipe = 0) {
  if (id < 0 || !Counted(id)) return false;
  RulesGuard guard;
  if (ruleCount == kMostRules) return false;
  rules[ruleCount++] =
      Rule{id, pipe, base, from, count, hold, error, delayMs, untilReleased, false, 0};
  return true;
}

bool addNothingRule(int id, unsigned long base, unsigned long from, unsigned long count,
                    unsigned long above) {
  if (id < 0 || !Counted(id) || !TakesNothing(id)) return false;
  RulesGuard guard;
  if (ruleCount == kMostRules) return false;
  rules[ruleCount++] = Rule{id, 0, base, from, count, false, 0, 0, false, true, above};
  return true;
}

// "<name>[@<pipe>]", the call as the report and the rules name it.
std::string_view callLabel(int id, int pipe, char (&buf)[80]) {
  size_t at = 0;
  for (const char* c = CallName(id); *c && at < sizeof buf - 4; ++c) buf[at++] = *c;
  if (pipe > 0) {
    buf[at++] = '@';
    buf[at++] = static_cast<char>('0' + pipe);
  }
  return std::string_view(buf, at);
}

// "<label>.<n>", the name of the file that releases occurrence `n` of a call.
std::string_view releaseName(std::string_view name, unsigned long n, char (&buf)[96]) {
  size_t at = 0;
  for (char c : name)
    if (at < sizeof buf - 22) buf[at++] = c;
  buf[at++] = '.';
  char digits[20];
  size_t d = sizeof digits;
  do digits[--d] = static_cast<char>('0' + n % 10);
  while ((n /= 10) != 0);
  for (; d < sizeof digits; ++d) buf[at++] = digits[d];
  return std::string_view(buf, at);
}

bool releasedInProcess(int id, unsigned long n) {
  size_t k = releaseCount.load(std::memory_order_acquire);
  for (size_t i = 0; i < k && i < kMostReleases; ++i)
    if (releases[i].id.load(std::memory_order_acquire) == id &&
        releases[i].occurrence.load(std::memory_order_acquire) == n)
      return true;
  return false;
}

// Holds occurrence `n` of `id` until the test releases it: by a file in the
// release directory, or by faults::Release. Past the limit the program
// ends, naming the hold, so that a test that forgot it or a step that never
// came is told apart from a slow one.
void holdUntilReleased(int id, int pipe, std::string_view label, unsigned long n) {
  if (pipe == 0) lastHeld[id].store(n, std::memory_order_release);
  char buf[96];
  std::string_view name = releaseName(label, n, buf);
  const unsigned long long start = NowMs();
  const unsigned long limit = holdLimitMs.load(std::memory_order_relaxed);
  for (;;) {
    if (releasedInProcess(id, n) || Released(name)) return;
    if (NowMs() - start >= limit) break;
    Pause(kReleasePollMs);
  }
  char digits[20];
  size_t d = sizeof digits;
  for (unsigned long k = n; d == sizeof digits || k != 0; k /= 10)
    digits[--d] = static_cast<char>('0' + k % 10);
  for (std::string_view s :
       {std::string_view("faults: hold of "), label, std::string_view(" "),
        std::string_view(digits + d, sizeof digits - d), std::string_view(" never released\n")})
    WriteError(s);
  EndProgram(124);
}

// Ends the program over a TEST_FAULTS that cannot be followed: a test that
// believes a call fails while it does not would prove nothing.
[[noreturn]] void refuse(std::string_view why, std::string_view rule) {
  for (std::string_view s : {std::string_view("TEST_FAULTS: "), why, std::string_view(": "), rule,
                             std::string_view("\n")})
    WriteError(s);
  EndProgram(125);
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
  if (fields < 3 || fields > 4) refuse("not <call>:<action>:<from>[:<count>]", rule);
  std::string_view call = field[0];
  unsigned long pipe = 0;
  if (size_t at = call.find('@'); at != std::string_view::npos) {
    if (!number(call.substr(at + 1), pipe) || pipe == 0 || pipe > kMostPipes)
      refuse("the pipe is not a number from 1 to 8", rule);
    call = call.substr(0, at);
  }
  int id = IdOf(call);
  if (id < 0) refuse("a call the injector does not know", rule);
  if (pipe > 0 && !TakesHandle(id)) refuse("a call that is made on no pipe", rule);
  if (!Counted(id)) refuse("a call this program does not import", rule);
  unsigned long error = 0, delay = 0, from = 0, count = 1, above = 0;
  const bool untilReleased = field[1] == "hold";
  const bool hold = untilReleased || field[1].starts_with("delay");
  const bool nothing = field[1].starts_with("nothing");
  if (nothing) {
    if (!number(field[1].substr(7), above)) refuse("the action nothing<size> has no size", rule);
    if (!TakesNothing(id)) refuse("a call that no nothing<size> rule applies to", rule);
  } else if (!untilReleased &&
             (hold ? !number(field[1].substr(5), delay) : !number(field[1], error))) {
    refuse("the action is neither an error number, delay<ms>, hold nor nothing<size>", rule);
  }
  if (!number(field[2], from) || from == 0) refuse("the occurrence is not a number from 1", rule);
  if (fields == 4 && !number(field[3], count)) refuse("the count is not a number", rule);
  if (!hold && !nothing && !CanFail(id)) refuse("a call that cannot fail", rule);
  if (nothing
          ? !addNothingRule(id, 0, from, count, above)
          : !addRule(id, 0, from, count, hold, error, delay, untilReleased, static_cast<int>(pipe)))
    refuse("too many rules", rule);
}

}  // namespace

int IdOf(std::string_view name) {
  for (int i = 0; i < CallCount(); ++i)
    if (name == CallName(i)) return i;
  return -1;
}

void ReportLine(std::string_view a, std::string_view b, unsigned long long n, bool withNumber) {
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
  SpinGuard guard(reportLock);
  WriteReport(std::string_view(line, at));
}

Verdict Enter(int id, unsigned long long handle) {
  Verdict v;
  if (!running.load(std::memory_order_relaxed)) return v;
  unsigned long n = calls[id].fetch_add(1, std::memory_order_relaxed) + 1;
  v.occurrence = n;
  // The pipe whose read end the call is made on, and the call's number among
  // those on it.
  int pipe = 0;
  unsigned long onPipe = 0;
  if (handle != 0) {
    const int pipes = pipeCount.load(std::memory_order_acquire);
    for (int k = 0; k < pipes && k < kMostPipes; ++k)
      if (pipeEnds[k].load(std::memory_order_acquire) == handle) {
        pipe = k + 1;
        onPipe = pipeCalls[k][id].fetch_add(1, std::memory_order_relaxed) + 1;
        break;
      }
  }
  bool hold = false, untilReleased = false;
  int rulePipe = 0;
  unsigned long delay = 0, occurrence = n;
  {
    RulesGuard guard;
    for (size_t i = 0; i < ruleCount; ++i) {
      const Rule& r = rules[i];
      if (r.id != id || (r.pipe != 0 && r.pipe != pipe)) continue;
      const unsigned long m = r.pipe != 0 ? onPipe : n;
      if (m <= r.base) continue;
      unsigned long k = m - r.base;
      if (k < r.from || (r.count != 0 && k - r.from >= r.count)) continue;
      if (r.nothing) {
        v.nothing = true;
        v.above = r.above;
        break;
      }
      hold = r.hold;
      untilReleased = r.untilReleased;
      delay = r.delayMs;
      rulePipe = r.pipe;
      occurrence = m;
      v.fail = !r.hold;
      v.error = r.error;
      break;
    }
  }
  char buf[80];
  const std::string_view label = callLabel(id, rulePipe, buf);
  if (hold) {
    ReportLine("held", label, occurrence, true);
    if (untilReleased)
      holdUntilReleased(id, rulePipe, label, occurrence);
    else if (delay > 0)
      Pause(delay);
  }
  if (v.fail) ReportLine("fired", label, occurrence, true);
  return v;
}

void NotePipe(unsigned long long readEnd) {
  // The number is taken first, the end stored after: a call that looks at
  // the slot before then sees no handle there, as none is made on it yet.
  const int k = pipeCount.fetch_add(1, std::memory_order_acq_rel);
  if (k < kMostPipes) pipeEnds[k].store(readEnd, std::memory_order_release);
}

void ConsoleHandled(unsigned long type, bool answer) {
  char text[24];
  size_t at = 0;
  unsigned long t = type;
  char digits[20];
  size_t d = sizeof digits;
  do digits[--d] = static_cast<char>('0' + t % 10);
  while ((t /= 10) != 0);
  for (; d < sizeof digits; ++d) text[at++] = digits[d];
  ReportLine("console", std::string_view(text, at), answer ? 1 : 0, true);
}

void ReadRules(std::string_view text) {
  if (text.empty()) return;
  for (;;) {
    size_t comma = text.find(',');
    std::string_view rule = text.substr(0, comma);
    if (rule.empty()) refuse("an empty rule", text);
    readRule(rule);
    if (comma == std::string_view::npos) return;
    text.remove_prefix(comma + 1);
  }
}

void ReportNothing(int id, unsigned long occurrence) {
  ReportLine("fired", CallName(id), occurrence, true);
}

void ReadHoldLimit(std::string_view text) {
  if (text.empty()) return;
  unsigned long ms = 0;
  if (!number(text, ms)) refuse("TEST_FAULTS_HOLD_LIMIT is not a number of milliseconds", text);
  holdLimitMs = ms;
}

void MarkStarted() {
  started = true;
  ReportLine("started");
}

void Allocated(int id, unsigned long long size) {
  if (started.load(std::memory_order_relaxed)) ReportLine("alloc", CallName(id), size, true);
}

}  // namespace faults::core

namespace faults {

bool Patched(std::string_view call) {
  int id = core::IdOf(call);
  return id >= 0 && core::Counted(id);
}

bool Fail(std::string_view call, int error, unsigned long from, unsigned long count) {
  int id = core::IdOf(call);
  return id >= 0 && core::CanFail(id) &&
         core::addRule(id, core::calls[id].load(), from, count, false,
                       static_cast<unsigned long>(error), 0, false);
}

bool Hold(std::string_view call, unsigned long ms, unsigned long from, unsigned long count) {
  int id = core::IdOf(call);
  return id >= 0 && core::addRule(id, core::calls[id].load(), from, count, true, 0, ms, false);
}

bool HoldUntilReleased(std::string_view call, unsigned long from, unsigned long count) {
  int id = core::IdOf(call);
  return id >= 0 && core::addRule(id, core::calls[id].load(), from, count, true, 0, 0, true);
}

unsigned long LastHeld(std::string_view call) {
  int id = core::IdOf(call);
  return id < 0 ? 0 : core::lastHeld[id].load(std::memory_order_acquire);
}

bool Release(std::string_view call, unsigned long occurrence) {
  int id = core::IdOf(call);
  if (id < 0) return false;
  size_t k = core::releaseCount.load();
  do
    if (k == core::kMostReleases) return false;
  while (!core::releaseCount.compare_exchange_weak(k, k + 1));
  // The slot is ours; its occurrence first, so that a reader that sees the
  // id sees the occurrence that goes with it.
  core::releases[k].occurrence.store(occurrence, std::memory_order_release);
  core::releases[k].id.store(id, std::memory_order_release);
  return true;
}

bool Nothing(std::string_view call, unsigned long above, unsigned long from, unsigned long count) {
  int id = core::IdOf(call);
  return id >= 0 && core::addNothingRule(id, core::calls[id].load(), from, count, above);
}

void Clear() {
  core::RulesGuard guard;
  core::ruleCount = 0;
}

unsigned long Calls(std::string_view call) {
  int id = core::IdOf(call);
  return id < 0 ? 0 : core::calls[id].load();
}

}  // namespace faults

// The program's main, wrapped at link time (-Wl,--wrap=main): the calls are
// counted from here on.
extern "C" int __real_main(int argc, char** argv, char** envp);
extern "C" int __wrap_main(int argc, char** argv, char** envp) {
  faults::core::running = true;
  return __real_main(argc, argv, envp);
}
