// The fault injector's part that both systems share (faults.h): the calls
// counted from main on, the rules and their reading from TEST_FAULTS, the
// report's lines, and the functions of faults.h. Each system's injector
// names the calls it counts, wraps them, and gives the few functions of the
// system that the shared part needs, below. Nothing here allocates or takes
// a lock of the system's: it runs inside the wrappers.
#pragma once

#include <cstddef>
#include <string_view>

namespace faults::core {

// The most calls that an injector counts.
constexpr int kMostCalls = 64;

// Given by each system's injector. The number of calls it knows (ids 0 up
// to it) and their names; whether the program makes call `id` where the
// injector sees it.
int CallCount();
const char* CallName(int id);
bool Counted(int id);
// Whether call `id` can be made to fail (some can only be held).
bool CanFail(int id);
// Whether call `id` takes a handle as its first argument, so that a rule may
// name the pipe it is made on.
bool TakesHandle(int id);
// The system's own writing, to the report and to standard error as they
// were at set-up, never through a wrapper; pausing; ending the program.
void WriteReport(std::string_view text);
void WriteError(std::string_view text);
void Pause(unsigned long ms);
[[noreturn]] void EndProgram(int status);
// Whether call `id` can be made to do nothing of a request larger than a
// size (a "nothing" rule): the system's wrapper sees the size.
bool TakesNothing(int id);
// A steady clock in milliseconds, read without a wrapper.
unsigned long long NowMs();
// Whether a file named `name` (ASCII) exists in the release directory of
// TEST_FAULTS_RELEASE, looked for with the system's own functions, never
// through a wrapper; false when no such directory was given.
bool Released(std::string_view name);

// What a wrapper does with one call.
struct Verdict {
  bool fail = false;
  unsigned long error = 0;  // to fail with
  // A "nothing" rule applies: the wrapper makes a call given more than
  // `above` bytes report success having done nothing, and reports it
  // (ReportNothing); a smaller one is made.
  bool nothing = false;
  unsigned long above = 0;
  unsigned long occurrence = 0;  // of the call, counted from main; 0 before it
};

// The id of the call named `name`; -1 for one the injector does not know.
int IdOf(std::string_view name);

// The most pipes whose read ends the injector tells apart (faults.h,
// <call>@<pipe>).
constexpr int kMostPipes = 8;

// Counts a call of `id`, from the start of main on, and applies the rule
// for it: a hold is served here, a failure is left to the wrapper. `handle`
// is the call's first argument when that is a handle (else 0): a call on the
// read end of a pipe that NotePipe noted is counted for that pipe as well,
// for the rules that name it.
Verdict Enter(int id, unsigned long long handle = 0);

// CreatePipe made a pipe whose read end is `readEnd`: the next pipe number.
void NotePipe(unsigned long long readEnd);

// A console handler of the program's own returned `answer` for the event
// `type`: the report says so ("console <type> <answer>").
void ConsoleHandled(unsigned long type, bool answer);

// Takes the rules of TEST_FAULTS (the ASCII text of its value); ends the
// program with status 125 and a line on standard error when one cannot be
// followed.
void ReadRules(std::string_view text);

// Takes the value of TEST_FAULTS_HOLD_LIMIT (milliseconds, decimal), the
// longest a hold waits for its release; ends the program with status 125
// when it is not a number. Empty: the default.
void ReadHoldLimit(std::string_view text);

// A child process is made: the report says so, and allocations are
// reported from now on.
void MarkStarted();
// An allocation by call `id` of `size` bytes, reported once a child exists.
void Allocated(int id, unsigned long long size);

// A wrapper did nothing of occurrence `occurrence` of call `id` under a
// "nothing" rule: the report says it fired.
void ReportNothing(int id, unsigned long occurrence);

// Appends "<a> <b> <n>" (the parts that are given) to the report.
void ReportLine(std::string_view a, std::string_view b = {}, unsigned long long n = 0,
                bool withNumber = false);

}  // namespace faults::core
