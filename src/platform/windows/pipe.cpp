// The output pipes: only Win32 specific code.
#include "pipe.h"

#include <algorithm>
#include <atomic>
#include <span>
#include <string_view>

#include "spawn.h"

namespace process {

Handle OpenNul(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return Handle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                            0, nullptr));
}

Error OpenOutput(const std::string& path, Output& out) {
  if (!out.sink) {
    out.childEnd = OpenNul(GENERIC_WRITE);
    if (!out.childEnd.get()) return StartFailed(path, "open NUL", static_cast<int>(GetLastError()));
    return {};
  }
  HANDLE r, w;
  if (!CreatePipe(&r, &w, nullptr, 1 << 20))
    return StartFailed(path, "pipe", static_cast<int>(GetLastError()));
  out.readEnd = Handle(r);
  out.childEnd = Handle(w);
  // Only the child's end is inheritable, and the handle list of the start
  // (StartSuspended) limits even that to the child being started.
  if (!SetHandleInformation(w, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
    return StartFailed(path, "pipe", static_cast<int>(GetLastError()));
  return {};
}

namespace {

// A read that keeps failing this many times in a row, a pause apart, is
// given up: the pipe cannot be drained any more.
constexpr unsigned kMostFailuresInRow = 100;

// Takes a failed read or peek of the pipe (its GetLastError). The end of the
// stream (every writer has closed its end) is no failure. Any other is kept
// and the pipe is read on, a moment later, so that the child is neither held
// up by a full pipe nor finds it closed; what comes after a failure is read
// and thrown away, as the stream may already have a gap. False when the
// reading ends.
bool readFailed(Output& out, DWORD code) {
  if (code == ERROR_BROKEN_PIPE) return false;
  if (out.readErr == 0) out.readErr = code;
  if (++out.failuresInRow >= kMostFailuresInRow) return false;
  Sleep(10);
  return true;
}

// One read of at most `most` bytes from the pipe into the room left in the
// buffer or, where there is none (a stream's first bytes, a full chunk,
// and once the buffer can keep no more, out of memory), into `scratch` and
// handed to the buffer, which takes a chunk for them or decides what of
// them to keep and counts the rest as lost. So a read that finds the end of
// the stream, or a few bytes that end it, claims no buffer memory, and the
// stream is read to its end all the same, so the child is never held up.
// After a failed read, into `scratch` and thrown away, as the stream may
// already have a gap there; unless memory has already run short for it: its
// end is then kept like any other, and what goes through it is counted as
// lost with the rest of the gap. False when the reading ends.
bool readOnce(Output& out, DWORD most, std::span<char> scratch) {
  std::span<char> tail = out.readErr == 0 ? out.sink->Room() : std::span<char>();
  bool keep = !tail.empty();
  std::span<char> to = keep ? tail : scratch;
  // ReadFile's count is a DWORD: a buffer's free space may be larger.
  DWORD want = static_cast<DWORD>(std::min<size_t>({to.size(), most, 1u << 30}));
  DWORD got = 0;
  if (!ReadFile(out.readEnd.get(), to.data(), want, &got, nullptr))
    return readFailed(out, GetLastError());
  out.failuresInRow = 0;
  if (keep)
    out.sink->Commit(got);
  else if (out.readErr == 0 || out.sink->Lost() > 0)
    out.sink->Append(std::string_view(scratch.data(), got));
  return true;
}

// The size of the buffer that a read goes into when the capture has no room
// for it: bytes that a new chunk is taken for, and those that cannot be kept.
constexpr size_t kScratchSize = 16 * 1024;

void drain(Output& out) {
  // For the reads that the capture has no room for. A frame this large is
  // probed page by page on entry (__chkstk), so its stack is committed now,
  // while there is memory, and not when memory has run out; small, so that
  // this costs next to nothing in a run that has the memory.
  char scratch[kScratchSize];
  while (readOnce(out, MAXDWORD, scratch)) {
  }
  out.readEnd.reset();
}

// Quiet passes after which drainByTurns sleeps between passes rather than
// only yields. The count stops there, so however long the child stays quiet
// it cannot wrap round to the yielding passes.
constexpr unsigned kYieldingPasses = 16;

// Both streams on this one thread, for when no second thread can be had:
// whichever pipe holds bytes is read, at most what it holds so the read
// cannot block, and so neither pipe stays full while the other is waited
// on. Slower than a thread per stream (it polls), but it loses nothing.
void drainByTurns(Output& out, Output& err) {
  char scratch[kScratchSize];
  Output* streams[2] = {&out, &err};
  for (unsigned idle = 0;;) {
    bool open = false, moved = false;
    for (Output* s : streams) {
      if (!s->readEnd.get()) continue;
      DWORD pending = 0;
      bool more = true;
      if (!PeekNamedPipe(s->readEnd.get(), nullptr, 0, nullptr, &pending, nullptr)) {
        more = readFailed(*s, GetLastError());
      } else if (pending > 0) {
        more = readOnce(*s, pending, scratch);
        moved = true;
      } else {
        // A look that went through and found nothing ends a run of failures
        // as a read that went through does. (One that found bytes leaves
        // that to the read of them, or a read that keeps failing would never
        // reach the count.)
        s->failuresInRow = 0;
      }
      if (!more) s->readEnd.reset();
      open = open || more;
    }
    if (!open) return;
    idle = moved ? 0 : std::min(idle + 1, kYieldingPasses);
    // A moment's yield first, then real sleeps while the child is quiet.
    if (idle > 0) Sleep(idle < kYieldingPasses ? 0 : 1);
  }
}

}  // namespace

namespace {

// The most stack that the drain thread uses, committed when the thread is
// made: its pages are had then, and a drain that runs when memory has run
// out never needs another.
constexpr SIZE_T kDrainStack = 64 * 1024;

DWORD WINAPI secondReader(void* shared) {
  auto* s = static_cast<SecondReader::Shared*>(shared);
  // A wait on a lock of the system's own: no handle, nothing allocated.
  AcquireSRWLockExclusive(&s->lock);
  while (s->task == SecondReader::kParked)
    SleepConditionVariableSRW(&s->told, &s->lock, INFINITE, 0);
  SecondReader::Task task = s->task;
  ReleaseSRWLockExclusive(&s->lock);
  if (task == SecondReader::kDrain) drain(s->stream);
  s->done = true;
  return 0;
}

}  // namespace

SecondReader::SecondReader(const Output& out, Output& err) : shared_{err} {
  if (!out.readEnd.get() || !err.readEnd.get()) return;
  // A thread of the system's own making, which needs nothing of ours beyond
  // what it is given here.
  thread_ = Handle(CreateThread(nullptr, kDrainStack, secondReader, &shared_, 0, nullptr));
}

SecondReader::~SecondReader() {
  if (!thread_.get()) return;
  if (!told_) tell(kQuit);
  join();
}

void SecondReader::tell(Task task) {
  told_ = true;
  AcquireSRWLockExclusive(&shared_.lock);
  shared_.task = task;
  ReleaseSRWLockExclusive(&shared_.lock);
  WakeConditionVariable(&shared_.told);
}

void SecondReader::join() {
  // The stream and the shared state are the thread's until it is done with
  // them; should the wait for its end fail, its word is taken.
  while (WaitForSingleObject(thread_.get(), INFINITE) != WAIT_OBJECT_0 && !shared_.done) Sleep(1);
  thread_.reset();
}

void DrainOutputs(Output& out, Output& err, SecondReader& reader) {
  if (reader.thread_.get()) {
    reader.tell(SecondReader::kDrain);
    drain(out);
    reader.join();
    return;
  }
  if (out.readEnd.get() && err.readEnd.get()) {
    drainByTurns(out, err);
    return;
  }
  if (out.readEnd.get()) drain(out);
  if (err.readEnd.get()) drain(err);
}

}  // namespace process
