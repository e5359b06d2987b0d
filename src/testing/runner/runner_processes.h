// The processes of one program's run, for the field check's runner: which of
// them are still running when the program has ended, which of those are the
// system's own helpers for its consoles, and the ending of the rest, with the
// runner's job or, where there is none, by walking the processes from the
// program down. Only Win32 specific code.
#pragma once

#include <windows.h>

#include <set>
#include <string>
#include <vector>

namespace runner {

// One process as a snapshot of the system shows it.
struct ProcessEntry {
  DWORD id = 0, parent = 0;
  ULONGLONG started = 0;     // its creation time (FILETIME units); 0 when it could not be read
  std::wstring image;        // the executable's file name, "conhost.exe"
  std::wstring commandLine;  // read only for the processes judged, and only where it can be
};

// Every process of the system now, each with its start time.
std::vector<ProcessEntry> Snapshot();

// The creation time of `process`, 0 when it cannot be read.
ULONGLONG StartTime(HANDLE process);

// The processes descended from one program, by parent id and start time. A
// process's parent id may be that of a process long gone whose id the system
// has since given to another: a process is taken for a child only when it
// started no sooner than the known process of that id and, where that one
// has ended and its id is now another's, before that other began.
class Lineage {
 public:
  Lineage(DWORD rootId, ULONGLONG rootStarted);
  // Adds each process of `now` that one already known started, and theirs.
  void Extend(const std::vector<ProcessEntry>& now);
  // Those of `now` that are known, the program itself among them.
  std::vector<ProcessEntry> Living(const std::vector<ProcessEntry>& now) const;
  const std::vector<ProcessEntry>& Known() const { return known_; }

 private:
  bool isKnown(const ProcessEntry& p) const;
  bool isChild(const ProcessEntry& p, const std::vector<ProcessEntry>& now) const;
  std::vector<ProcessEntry> known_;
};

// What was still running of a program's run, each named "image (id N)".
struct Leftovers {
  std::vector<std::string> failing;  // a fault of the program's
  std::vector<std::string> excused;  // each with why it is not
};

// Sorts the processes `remaining` after a program's end. A console host
// (conhost.exe) whose parent is one of `programIds` belongs to a console of
// the program's and ends with it in its own time; under Wine so does the
// desktop (explorer.exe /desktop) that such a console host, or one of the
// program's processes, starts. Every other process fails the program.
Leftovers Judge(const std::vector<ProcessEntry>& remaining, const std::set<DWORD>& programIds,
                bool underWine);

bool UnderWine();

// Follows one program's processes while it runs, and ends what is left of
// them at its end: in `job` when there is one, else by its Lineage.
class ProgramProcesses {
 public:
  ProgramProcesses(HANDLE job, HANDLE program, DWORD programId);
  ~ProgramProcesses();
  ProgramProcesses(const ProgramProcesses&) = delete;
  ProgramProcesses& operator=(const ProgramProcesses&) = delete;
  // Notes the processes of the run now, so that one that starts another
  // and ends is still known as the program's at the end.
  void Poll();
  // Names each process of the run still running, ends them all, and waits
  // for their end, `waitMs` at most for each round of ending. The program
  // itself is among them only while it runs (after its limit).
  Leftovers EndTheRest(DWORD waitMs = 5000);

 private:
  HANDLE job_;
  HANDLE port_ = nullptr;  // the job's messages
  HANDLE program_;
  DWORD programId_;
  std::set<DWORD> seen_;  // every id seen in the job
  Lineage lineage_;
};

// The one attribute that gives a new process only the handles named, rather
// than every inheritable handle of its starter.
class InheritOnly {
 public:
  InheritOnly() = default;
  ~InheritOnly();
  InheritOnly(const InheritOnly&) = delete;
  InheritOnly& operator=(const InheritOnly&) = delete;
  // Makes the list; the handles must stay open until the start. False, with
  // the system's error left in GetLastError, where the system refuses.
  bool Make(std::vector<HANDLE> handles);
  LPPROC_THREAD_ATTRIBUTE_LIST Get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace runner
