// Fault injection: only POSIX specific code.
//
// The allocation functions of the C runtime (which operator new calls too),
// sigprocmask, and vfork, as the moment the child is made, are wrapped at
// link time (-Wl,--wrap=...), so that every call of them in the program, the
// C and C++ runtimes' own included, comes through here first. sigprocmask is
// the first call of a new child, made while it still shares our memory: held
// there, the child waits before it has blocked any signal. The system calls
// proper are failed from outside, with strace, which can fail any of them in
// any process.
#include "faults.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <iterator>
#include <string_view>

#include "faults_core.h"

extern "C" {
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* p, size_t size);
int __real_sigprocmask(int how, const sigset_t* set, sigset_t* old);
}

namespace faults {

namespace {

enum Id { kMalloc, kCalloc, kRealloc, kSigprocmask, kCalls };
constexpr const char* kNames[kCalls] = {"malloc", "calloc", "realloc", "sigprocmask"};

int report = -1;
// The directory of TEST_FAULTS_RELEASE, with a "/" at its end; empty when
// none was given.
char releaseDir[4096];
size_t releaseDirLength = 0;

// Writes all of `text` to `fd`.
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Before every static initializer of the program's own: 101 is the first
// priority that a program may give.
__attribute__((constructor(101))) void setUp() {
  if (const char* path = getenv("TEST_FAULTS_REPORT"))
    report = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (const char* dir = getenv("TEST_FAULTS_RELEASE")) {
    // Room is left for the separator and a release file's name.
    size_t n = strlen(dir);
    if (n > 0 && n < sizeof releaseDir - 128) {
      memcpy(releaseDir, dir, n);
      if (releaseDir[n - 1] != '/') releaseDir[n++] = '/';
      releaseDirLength = n;
    }
  }
  if (const char* limit = getenv("TEST_FAULTS_HOLD_LIMIT")) core::ReadHoldLimit(limit);
  if (const char* rules = getenv("TEST_FAULTS")) core::ReadRules(rules);
}

}  // namespace

// What the shared part needs of this system.
namespace core {

int CallCount() { return kCalls; }
const char* CallName(int id) { return kNames[id]; }
bool Counted(int) { return true; }
// The system calls that take sizes are failed from outside, with strace.
bool TakesNothing(int) { return false; }
bool CanFail(int) { return true; }
bool TakesHandle(int) { return false; }

void WriteReport(std::string_view text) {
  if (report >= 0) writeAll(report, text);
}

void WriteError(std::string_view text) { writeAll(2, text); }

void Pause(unsigned long ms) {
  timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

void EndProgram(int status) { _exit(status); }

unsigned long long NowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<unsigned long long>(t.tv_sec) * 1000 +
         static_cast<unsigned long long>(t.tv_nsec) / 1000000;
}

bool Released(std::string_view name) {
  if (releaseDirLength == 0) return false;
  char path[sizeof releaseDir];
  memcpy(path, releaseDir, releaseDirLength);
  size_t at = releaseDirLength;
  for (char c : name.substr(0, 120)) path[at++] = c;
  path[at] = '\0';
  return access(path, F_OK) == 0;
}

}  // namespace core

}  // namespace faults

extern "C" {

void* __wrap_malloc(size_t size) {
  faults::core::Allocated(faults::kMalloc, size);
  faults::core::Verdict v = faults::core::Enter(faults::kMalloc);
  if (v.fail) {
    errno = static_cast<int>(v.error);
    return nullptr;
  }
  return __real_malloc(size);
}

void* __wrap_calloc(size_t count, size_t size) {
  faults::core::Allocated(faults::kCalloc, static_cast<unsigned long long>(count) * size);
  faults::core::Verdict v = faults::core::Enter(faults::kCalloc);
  if (v.fail) {
    errno = static_cast<int>(v.error);
    return nullptr;
  }
  return __real_calloc(count, size);
}

void* __wrap_realloc(void* p, size_t size) {
  faults::core::Allocated(faults::kRealloc, size);
  faults::core::Verdict v = faults::core::Enter(faults::kRealloc);
  if (v.fail) {
    errno = static_cast<int>(v.error);
    return nullptr;
  }
  return __real_realloc(p, size);
}

int __wrap_sigprocmask(int how, const sigset_t* set, sigset_t* old) {
  faults::core::Verdict v = faults::core::Enter(faults::kSigprocmask);
  if (v.fail) {
    errno = static_cast<int>(v.error);
    return -1;
  }
  return __real_sigprocmask(how, set, old);
}

// Called as the child is made, just before the vfork.
void faultsStarting() { faults::core::MarkStarted(); }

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
