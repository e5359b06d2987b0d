// Fault injection for tests: the calls that a test program makes to the
// system and to the C runtime, counted, and the chosen ones made to fail (or
// held for a while), so that a test can see what the code does when the
// system lets it down. Linked into test programs only, never into the
// product: it sets itself up before the program's own static initializers,
// counts from the start of main, and lets the calls it does not know of pass
// untouched. On Windows it knows the program's calls to KERNEL32 and to the
// C runtime, and the C runtime's own calls of the heap's allocation
// functions; on POSIX the C runtime's allocation functions and sigprocmask,
// a new child's first call (the system calls proper are failed from outside
// there, with strace).
//
// A program that carries it is configured by its environment at start-up:
//
//   TEST_FAULTS=<rule>[,<rule>...]
//     each rule <call>:<action>:<from>[:<count>]
//       <call>    the function's name as the system or the C runtime gives
//                 it (ReadFile, CreateProcessW, malloc, ...); on Windows,
//                 for a function whose first argument is a handle,
//                 <name>@<pipe> names only its calls on the read end of
//                 the <pipe>-th pipe (1 to 8) that CreatePipe made, counted
//                 apart from its other calls (ReadFile@2: the reads of the
//                 second pipe's read end, whichever thread makes them)
//       <action>  a decimal number: the call fails with that error (its
//                 GetLastError code; for malloc, calloc and realloc the
//                 errno; HeapAlloc and HeapReAlloc set none, and the
//                 number is not used), returning the function's own
//                 failure value;
//                 or delay<ms>: the call is held that many milliseconds,
//                 then made (delay0 only marks it in the report);
//                 or hold: the call is held until the test releases it,
//                 then made (TEST_FAULTS_RELEASE below);
//                 or nothing<size>: a call given more than <size> bytes
//                 reports success having done nothing with them, as a
//                 pipe that does not wait (PIPE_NOWAIT) answers a write
//                 larger than its free room; smaller ones are made
//                 (Windows: WriteFile only, whose count of bytes written
//                 is then 0; a rule for any other call is refused)
//       <from>    the 1-based occurrence of that call, counted from the
//                 start of main: what the C and C++ runtimes do before it,
//                 their own start-up, is neither counted nor failed
//       <count>   how many consecutive occurrences from there (default 1;
//                 0: every one from <from> on)
//     The first rule that matches an occurrence applies. A rule that cannot
//     be read, or names a call that the injector does not count here, ends
//     the program at once with exit status 125 and a line on standard error.
//
//   TEST_FAULTS_RELEASE=<directory>
//     where a test releases the calls that a hold rule holds: occurrence N
//     of call C, once held (the report says "held C N"), is made as soon as
//     a file named "C.N" exists there (looked for every few milliseconds,
//     with the system's own functions).
//
//   TEST_FAULTS_HOLD_LIMIT=<ms>
//     the longest that a hold rule holds a call (default 20000): past it the
//     program writes "faults: hold of C N never released" on standard error
//     and ends with exit status 124, so that a test that never releases a
//     hold, or whose step never comes, fails in seconds.
//
//   TEST_FAULTS_MAX_PATH=<error>  (Windows)
//     the file functions that take a path (CreateFileW, GetFileAttributesW,
//     GetFileAttributesExW, FindFirstFileExW, SetCurrentDirectoryW, and
//     CreateProcessW for its program) refuse with <error>, as Windows does
//     where long paths are not enabled, a path not in "\\?\" form that has
//     MAX_PATH characters or more as given or in its full form; the report
//     gets "too long for <call>" for each
//
//   TEST_FAULTS_REPORT=<path>
//     a file opened (created) at set-up, before anything is counted, that
//     gets one line per event, appended with the system's own functions and
//     without allocating:
//       fired <call> <occurrence>   the call was made to fail (or, by a
//                                   nothing rule, to do nothing; <call> as
//                                   the rule names it, with its pipe)
//       held <call> <occurrence>    a delay or hold rule holds the call
//                                   (written as the hold begins)
//       console <type> <answer>     Windows: a console handler that the
//                                   program registered returned <answer>
//                                   (1: TRUE) for the event <type> (0 for
//                                   Ctrl+C), so the program has taken it
//       started                     a child process is made (Windows: right
//                                   after a CreateProcessW that succeeded;
//                                   POSIX: at the vfork)
//       alloc <call> <size>         malloc, calloc (size = count x size),
//                                   realloc, or on Windows HeapAlloc or
//                                   HeapReAlloc (the C runtime's own calls
//                                   included), called after "started"
//
// On Windows two more settings give the program the real system's rules
// where Wine's differ, and stand in for the console:
//
//   TEST_FAULTS_CLOCK=<created>[:<tick>]
//     GetSystemTimeAsFileTime moves once a tick of <tick> (in 100 ns units;
//     default 156250, Windows' 15.625 ms), as on Windows, where Wine's is
//     fine; the creation time that GetThreadTimes gives is per tick as well
//     (<created> "tick") or as fine as the system keeps it ("fine"), as
//     Microsoft does not say which Windows does. GetSystemTimePreciseAsFileTime
//     stays fine. A function that the program looks up with GetProcAddress
//     is answered with the injector's wrapper, so that it is counted and
//     ruled as an imported one is (GetProcAddress itself can be failed, as
//     on a system without the function: error 127). The two clock functions
//     can be held, not failed.
//
//   TEST_FAULTS_EVENT=<type>:<call>:<from>[:<then>:<at>]
//     at occurrence <from> of <call> (before it is made), a thread is made,
//     as the console makes one in each process for an event that it sends,
//     and calls the routine that the program last gave SetConsoleCtrlHandler
//     with console event <type> (0 Ctrl+C, 5 log-off, ...): at once, or once
//     occurrence <at> of <then> has been reached. The report gets
//       event <type> <answer>       the routine returned (1 TRUE, 0 FALSE)
//       unhandled event <type>      there was no routine to call
//
// Without TEST_FAULTS the program behaves as it would without the injector.
// In a unit test the functions below set rules of their own, whose
// occurrences count from the rule's making.
#pragma once

#include <string_view>

namespace faults {

// Whether the injector counts the calls of `call` in this program (it is in
// its table, and the program calls it where the injector can see it).
bool Patched(std::string_view call);

// Makes occurrences `from` to `from` + `count` - 1 of `call` fail with
// `error`; with `count` 0, every one from `from` on. Occurrence 1 is the
// first call after this one. False when `call` is not patched here or no
// more rules can be held.
bool Fail(std::string_view call, int error, unsigned long from, unsigned long count = 1);
// Holds the same occurrences for `ms` milliseconds before the real call.
bool Hold(std::string_view call, unsigned long ms, unsigned long from, unsigned long count = 1);
// Holds the same occurrences until they are released: by Release, or by a
// file in the directory of TEST_FAULTS_RELEASE, as a hold rule does; past
// the limit of TEST_FAULTS_HOLD_LIMIT the program ends with status 124.
bool HoldUntilReleased(std::string_view call, unsigned long from, unsigned long count = 1);
#ifdef _WIN32
// The rule of TEST_FAULTS_MAX_PATH, set from here on to refuse with `error`
// (0: no such rule).
void RefuseLongPaths(unsigned long error);
#endif
// The occurrence of `call`, counted from the start of main as the report
// counts it, that a hold until release reached last; 0 for none yet.
unsigned long LastHeld(std::string_view call);
// Releases occurrence `occurrence` of `call` (counted as LastHeld counts it)
// from a hold until release, now or when it comes. False when `call` is not
// known or too many have been released.
bool Release(std::string_view call, unsigned long occurrence);
// Makes the same occurrences of `call` that are given more than `above`
// bytes do nothing with them and report success (the nothing<size> rule);
// false also for a call that takes no such rule.
bool Nothing(std::string_view call, unsigned long above, unsigned long from,
             unsigned long count = 1);
// Drops every rule, those of TEST_FAULTS included.
void Clear();
// The calls of `call` since main began, failed ones included.
unsigned long Calls(std::string_view call);

// Drops every rule when it goes, so that a test's rules end with the test
// whichever way it leaves.
class Scope {
 public:
  Scope() = default;
  ~Scope() { Clear(); }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};

}  // namespace faults
