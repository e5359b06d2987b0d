// The child's output pipes and their drain: only POSIX specific code.
#include "pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

#include "pause.h"
#include "reap.h"

namespace process {

namespace {

// The capacity we give each output pipe, and so the most that one read takes.
constexpr size_t kPipeSize = 1 << 20;

// The advice that faults memory in ahead (Linux 5.14), by its number in the
// kernel's interface where the C library's headers are older than that. An
// older kernel refuses it (EINVAL), which costs only the faulting-in ahead.
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// The memory that the next read of `s` fills, made ready for it: the room
// left in what the buffer holds (empty when there is none: the read then
// goes elsewhere, and a chunk is taken only for bytes that came). Every
// first touch of memory is a page fault, and one taken inside read() holds
// up the writer as well. So a chunk of the buffer that is new to us is
// asked for huge pages (one fault per 2 MiB instead of one per 4 KiB), and
// the part that the read can fill, at most a full pipe, is faulted in
// beforehand, in one call. Both are advice only: where the system lacks
// them the read faults as before.
std::span<char> landingWindow(Output& s) {
  constexpr uintptr_t page = 4096, hugePage = 2 << 20;
  std::span<char> tail = s.sink->Room();
  if (tail.empty()) return tail;
  std::span<char> window = tail.first(std::min(tail.size(), kPipeSize));
  if (tail.data() != s.landed) {
    uintptr_t start = reinterpret_cast<uintptr_t>(tail.data());
    uintptr_t first = (start + hugePage - 1) & ~(hugePage - 1);
    uintptr_t last = (start + tail.size()) & ~(hugePage - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    s.faulted = tail.data();
  }
  char* end = window.data() + window.size();
  if (end > s.faulted) {
    uintptr_t first = reinterpret_cast<uintptr_t>(std::max(s.faulted, window.data())) & ~(page - 1);
    madvise(reinterpret_cast<void*>(first), reinterpret_cast<uintptr_t>(end) - first,
            MADV_POPULATE_WRITE);
    s.faulted = end;
  }
  return window;
}

}  // namespace

const char* OpenOutput(Output& out) {
  if (!out.sink) {
    out.childEnd = Fd(open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (out.childEnd.get() < 0) return "open /dev/null";
    return nullptr;
  }
  // Close-on-exec on both ends: only the copies that the child places on
  // descriptors 1 and 2 reach the child.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "pipe";
  out.readEnd = Fd(fds[0]);
  out.childEnd = Fd(fds[1]);
  // Fewer, larger reads: a bigger pipe means fewer wake-ups while a chatty
  // child runs. Not having it is no failure.
  fcntl(out.readEnd.get(), F_SETPIPE_SZ, static_cast<int>(kPipeSize));
  return nullptr;
}

namespace {

// Makes our read ends non-blocking, so that they can be read in turns
// without poll; false when one of them cannot be.
bool readWithoutPoll(Output* const (&streams)[2]) {
  for (Output* s : streams) {
    if (s->readEnd.get() < 0) continue;
    int flags = fcntl(s->readEnd.get(), F_GETFL);
    if (flags < 0 || fcntl(s->readEnd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return false;
  }
  return true;
}

}  // namespace

// Reads both pipes of child `pid` to their end at the same time, so a child
// that fills one while we would be blocked on the other cannot stall. A
// stream whose buffer can keep no more (out of memory) is still read to its
// end, so the child is never held up, and what it writes from then on is
// handed to the buffer through Append, which keeps what it can and counts the
// rest. A read that fails (other than for an interruption) is recorded, and
// what the stream carries from then on is read and dropped (closing our end
// would kill the child with SIGPIPE), or, for a stream that memory already
// ran short for, goes through the end kept and is counted.
void Drain(pid_t pid, Output& out, Output& err, Outcome& failures) {
  Output* const streams[2] = {&out, &err};
  bool polling = true;
  // Where a read goes that the buffer has no room for: the bytes that a new
  // chunk is taken for, and those that cannot be kept. Each page is touched
  // now, while there is memory: a stack page first touched once memory has
  // run out could not be had, and the process would die of it. Small, so
  // that touching it costs next to nothing in a run that has the memory.
  char scratch[16 * 1024];
  for (size_t i = 0; i < sizeof scratch; i += 4096) static_cast<volatile char*>(scratch)[i] = 0;
  for (;;) {
    pollfd fds[2];
    size_t polled[2];
    nfds_t n = 0;
    for (size_t k = 0; k < 2; ++k) {
      if (streams[k]->readEnd.get() < 0) continue;
      fds[n] = pollfd{streams[k]->readEnd.get(), POLLIN, polling ? short{0} : short{POLLIN}};
      polled[n++] = k;
    }
    if (n == 0) return;
    if (polling && poll(fds, n, -1) < 0) {
      int code = errno;
      if (code == EINTR) continue;
      // Short of memory for the moment: the same call again, a little later.
      if (code == EAGAIN || code == ENOMEM || !readWithoutPoll(streams)) {
        PauseBriefly();
        continue;
      }
      failures.pollErr = code;
      polling = false;
      continue;
    }
    bool progress = false;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      Output& s = *streams[polled[i]];
      int& readErr = failures.readErr[polled[i]];
      bool dropping = readErr != 0;
      ssize_t got;
      // Reads go straight into the room left in the buffer. Where there is
      // none (a stream's first bytes, a full chunk), into the scratch
      // buffer, whose bytes the buffer then takes a chunk for: so a read
      // that finds the end of the stream, or a few bytes that end it,
      // claims no buffer memory. After a failed read, what comes is
      // dropped, as the stream may already have a gap there; unless memory
      // has already run short for it: its end is then kept like any other,
      // and what goes through it is counted as lost with the rest of the
      // gap.
      std::span<char> window = dropping ? std::span<char>() : landingWindow(s);
      if (window.empty()) {
        got = read(s.readEnd.get(), scratch, sizeof scratch);
        if (got > 0 && (!dropping || s.sink->Lost() > 0))
          s.sink->Append(std::string_view(scratch, static_cast<size_t>(got)));
      } else {
        got = read(s.readEnd.get(), window.data(), window.size());
        if (got > 0) {
          s.sink->Commit(static_cast<size_t>(got));
          s.landed = window.data() + got;
        }
      }
      if (got > 0) progress = true;
      if (got == 0) {
        s.readEnd.reset();
      } else if (got < 0 && errno != EINTR && errno != EAGAIN) {
        if (!dropping) {
          readErr = errno;
        } else {
          // Failing again and again: not in a tight loop, and once the
          // child has gone there is nobody left to protect.
          PauseBriefly();
          if (HasExited(pid)) s.readEnd.reset();
        }
      }
    }
    if (!polling && !progress) PauseBriefly();
  }
}

}  // namespace process
