// The processes of one program's run (runner_processes.h). Only Win32
// specific code.
#include "runner_processes.h"

#include <tlhelp32.h>

#include <algorithm>
#include <cwctype>

#include "windows/utf.h"

namespace runner {

namespace {

// Windows compares file names without regard to case, so Judge lowers image names and command
// lines before it compares them with its own lower-case words.
std::wstring lower(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

// Gives for example "conhost.exe (id 412)". The id tells apart several leftovers of one image.
std::string named(const ProcessEntry& p) {
  return Narrow(p.image.empty() ? L"(no name)" : p.image) + " (id " + std::to_string(p.id) + ")";
}

// The length counts bytes, not characters, and leaves out any closing null, so the readers below
// divide it by the size of a wchar_t.
struct Counted {  // a UNICODE_STRING
  USHORT length, maximum;
  wchar_t* text;
};

// The command line of another process: through the information class that
// Windows 8.1 brought, else (Wine 8 has not that class) from the process's
// own parameters block, read from its memory at the offsets of x86-64.
// Empty where it cannot be read.
std::wstring commandLineOf(DWORD id) {
  using QueryFn = LONG(WINAPI*)(HANDLE, ULONG, void*, ULONG, ULONG*);
  auto query = reinterpret_cast<QueryFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  // The wider rights are needed only for reading the parameters block. The command line class does
  // with the limited ones, so a process that refuses the first open may still answer; if it does
  // not, the memory reads fail and the line stays empty.
  HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, id);
  if (!h) h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
  if (!query || !h) {
    if (h) CloseHandle(h);
    return L"";
  }
  constexpr ULONG kProcessBasicInformation = 0, kProcessCommandLineInformation = 60;
  // Room for the 16 bytes of the counted string's header and for the longest text that its 16-bit
  // length can tell of.
  std::vector<char> buf(65536 + 16);
  ULONG got = 0;
  std::wstring line;
  // An NTSTATUS of zero or more is success; a negative one leads to the second way.
  if (query(h, kProcessCommandLineInformation, buf.data(), static_cast<ULONG>(buf.size()), &got) >=
      0) {
    auto* s = reinterpret_cast<Counted*>(buf.data());
    // The text pointer leads into buf, so the characters are copied out before buf goes. A length
    // of 24 gives 12 characters.
    if (s->text) line.assign(s->text, s->length / sizeof(wchar_t));
  } else {
    struct {
      void* reserved1;
      char* peb;
      ULONG_PTR reserved2[4];
    } basic{};
    char* parameters = nullptr;
    Counted counted{};
    SIZE_T n = 0;
    // Each step needs the address that the one before it read: the block's address from the
    // process environment block, then the counted string in it. That string's text pointer is an
    // address in the other process, which is why the text takes a further read.
    if (query(h, kProcessBasicInformation, &basic, sizeof basic, &got) >= 0 && basic.peb &&
        ReadProcessMemory(h, basic.peb + 0x20, &parameters, sizeof parameters, &n) && parameters &&
        ReadProcessMemory(h, parameters + 0x70, &counted, sizeof counted, &n) && counted.text) {
      line.resize(counted.length / sizeof(wchar_t));
      if (!ReadProcessMemory(h, counted.text, line.data(), line.size() * sizeof(wchar_t), &n))
        line.clear();
    }
  }
  CloseHandle(h);
  return line;
}

// An empty list means that the job holds no process or that the query failed; callers cannot tell
// which.
std::vector<DWORD> jobProcessIds(HANDLE job) {
  // The list's header and room for many; a job of a test program holds a few.
  std::vector<char> buf(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) + 1024 * sizeof(ULONG_PTR));
  auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buf.data());
  if (!QueryInformationJobObject(job, JobObjectBasicProcessIdList, list,
                                 static_cast<DWORD>(buf.size()), nullptr))
    return {};
  std::vector<DWORD> ids;
  for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i)
    ids.push_back(static_cast<DWORD>(list->ProcessIdList[i]));
  return ids;
}

// The 0 given when the query fails ends the wait in EndTheRest at once.
unsigned activeProcesses(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info,
                                 nullptr))
    return 0;
  return info.ActiveProcesses;
}

// Ends `p` if the process of its id is still the one that started then.
void endIfStill(const ProcessEntry& p, std::vector<HANDLE>& ending) {
  // The start time is checked and the process ended through one handle, so the id cannot pass to
  // another process between the two. SYNCHRONIZE is for the caller's wait.
  HANDLE h =
      OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, p.id);
  if (!h) return;
  if (StartTime(h) == p.started && TerminateProcess(h, 1)) {
    // The handle now belongs to the caller, who waits on it and closes it.
    ending.push_back(h);
  } else {
    CloseHandle(h);
  }
}

}  // namespace

ULONGLONG StartTime(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // High 1 and low 5 give 4294967301.
  return (ULONGLONG{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

std::vector<ProcessEntry> Snapshot() {
  std::vector<ProcessEntry> all;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return all;
  PROCESSENTRY32W pe{};
  // Process32FirstW fails unless the size is set beforehand.
  pe.dwSize = sizeof pe;
  for (BOOL more = Process32FirstW(snap, &pe); more; more = Process32NextW(snap, &pe)) {
    ProcessEntry p;
    p.id = pe.th32ProcessID;
    p.parent = pe.th32ParentProcessID;
    p.image = pe.szExeFile;
    // A process that cannot be opened stays in the list with a start time of 0, which isChild
    // never takes for a child.
    if (HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, p.id)) {
      p.started = StartTime(h);
      CloseHandle(h);
    }
    all.push_back(std::move(p));
  }
  CloseHandle(snap);
  return all;
}

// The root holds only id and start time, which is all that isKnown compares.
Lineage::Lineage(DWORD rootId, ULONGLONG rootStarted) {
  ProcessEntry root;
  root.id = rootId;
  root.started = rootStarted;
  known_.push_back(root);
}

bool Lineage::isKnown(const ProcessEntry& p) const {
  return std::any_of(known_.begin(), known_.end(),
                     [&](const ProcessEntry& k) { return k.id == p.id && k.started == p.started; });
}

// Says whether a known process started `p`. An id may stand in known_ more than once, with
// different start times, so the loop goes on past an entry that does not fit.
bool Lineage::isChild(const ProcessEntry& p, const std::vector<ProcessEntry>& now) const {
  if (p.started == 0) return false;
  // The process that holds the parent's id now, if any.
  auto holder =
      std::find_if(now.begin(), now.end(), [&](const ProcessEntry& q) { return q.id == p.parent; });
  for (const ProcessEntry& k : known_) {
    if (k.id != p.parent || p.started < k.started) continue;
    // Say known process 100 started at 10 and has ended, and another 100 started at 50. A process
    // with parent 100 that started at 30 is the known one's child; one that started at 60 is the
    // newcomer's.
    bool idGivenAgain = holder != now.end() && holder->started != k.started;
    if (!idGivenAgain || p.started < holder->started) return true;
  }
  return false;
}

// Passes over `now` until one adds nothing. With a grandchild listed before its child, the first
// pass adds the child, the second the grandchild, and the third ends the loop. Nothing leaves
// known_, so an ended process still links its children to the program.
void Lineage::Extend(const std::vector<ProcessEntry>& now) {
  // A snapshot lists a child before its parent as often as after.
  for (bool grew = true; grew;) {
    grew = false;
    for (const ProcessEntry& p : now) {
      if (isKnown(p) || !isChild(p, now)) continue;
      known_.push_back(p);
      grew = true;
    }
  }
}

// Copies the entries from `now`, not from known_, since the root's own entry there has no image or
// parent.
std::vector<ProcessEntry> Lineage::Living(const std::vector<ProcessEntry>& now) const {
  std::vector<ProcessEntry> living;
  for (const ProcessEntry& p : now)
    if (isKnown(p)) living.push_back(p);
  return living;
}

// Takes two passes because a Wine desktop may be listed before the console host that started it;
// all hosts must be known before any desktop is judged.
Leftovers Judge(const std::vector<ProcessEntry>& remaining, const std::set<DWORD>& programIds,
                bool underWine) {
  Leftovers l;
  std::set<DWORD> hosts;
  for (const ProcessEntry& p : remaining) {
    if (lower(p.image) == L"conhost.exe" && programIds.count(p.parent)) {
      hosts.insert(p.id);
      l.excused.push_back(named(p) + ": the console host of its process " +
                          std::to_string(p.parent));
    }
  }
  for (const ProcessEntry& p : remaining) {
    if (hosts.count(p.id)) continue;
    if (underWine && lower(p.image) == L"explorer.exe" &&
        lower(p.commandLine).find(L"/desktop") != std::wstring::npos &&
        (programIds.count(p.parent) || hosts.count(p.parent))) {
      l.excused.push_back(named(p) +
                          ": the desktop that Wine starts for a console, started by process " +
                          std::to_string(p.parent));
      continue;
    }
    l.failing.push_back(named(p) + ", started by process " + std::to_string(p.parent));
  }
  return l;
}

// Wine's ntdll exports this function and that of Windows does not.
bool UnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// The job and program handles stay the caller's and must remain open while this object is used;
// the destructor closes only the port.
ProgramProcesses::ProgramProcesses(HANDLE job, HANDLE program, DWORD programId)
    : job_(job), program_(program), programId_(programId), lineage_(programId, StartTime(program)) {
  // The program's id is put in directly, so that it does not hang on a message from the port,
  // which is tied to the job only below.
  seen_.insert(programId);
  if (!job_) return;
  // The job tells of each process that joins it, however short its life;
  // where it cannot, the polls of its list see what lives long enough.
  port_ = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  JOBOBJECT_ASSOCIATE_COMPLETION_PORT associate{};
  associate.CompletionKey = job_;
  associate.CompletionPort = port_;
  if (port_ && !SetInformationJobObject(job_, JobObjectAssociateCompletionPortInformation,
                                        &associate, sizeof associate)) {
    // A null port makes Poll rely on the job's list alone.
    CloseHandle(port_);
    port_ = nullptr;
  }
}

ProgramProcesses::~ProgramProcesses() {
  if (port_) CloseHandle(port_);
}

void ProgramProcesses::Poll() {
  if (!job_) return lineage_.Extend(Snapshot());
  for (DWORD id : jobProcessIds(job_)) seen_.insert(id);
  DWORD message = 0;
  ULONG_PTR key = 0;
  OVERLAPPED* data = nullptr;
  // A timeout of 0 empties the queue without waiting. In a job's message the OVERLAPPED pointer is
  // no address but the process id itself, so it is cast back and never followed.
  while (port_ && GetQueuedCompletionStatus(port_, &message, &key, &data, 0))
    if (message == JOB_OBJECT_MSG_NEW_PROCESS)
      seen_.insert(static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(data)));
}

Leftovers ProgramProcesses::EndTheRest(DWORD waitMs) {
  const bool programEnded = WaitForSingleObject(program_, 0) == WAIT_OBJECT_0;
  // Only processes in this snapshot are named. One that joins the job later is still ended with
  // the job.
  std::vector<ProcessEntry> now = Snapshot();
  std::vector<ProcessEntry> remaining;
  std::set<DWORD> programIds;
  if (job_) {
    Poll();
    std::vector<DWORD> ids = jobProcessIds(job_);
    seen_.insert(ids.begin(), ids.end());
    // Ids of ended processes are kept in, so that a console host is excused even when the process
    // it served is gone.
    programIds = seen_;
    for (const ProcessEntry& p : now)
      if (std::find(ids.begin(), ids.end(), p.id) != ids.end()) remaining.push_back(p);
  } else {
    lineage_.Extend(now);
    for (const ProcessEntry& k : lineage_.Known()) programIds.insert(k.id);
    remaining = lineage_.Living(now);
  }
  std::erase_if(remaining,
                [&](const ProcessEntry& p) { return p.id == programId_ && programEnded; });
  // Command lines must be read while the processes still run, and Judge needs them to know a Wine
  // desktop.
  for (ProcessEntry& p : remaining) p.commandLine = commandLineOf(p.id);
  Leftovers judged = Judge(remaining, programIds, UnderWine());

  if (job_) {
    TerminateJobObject(job_, 1);
    // TerminateJobObject does not wait for the processes to be gone. The default 5000 ms makes up
    // to 100 sleeps of 50 ms, cut short when the job is empty.
    for (DWORD i = 0; i < waitMs / 50 && activeProcesses(job_) > 0; ++i) Sleep(50);
    return judged;
  }
  // Without a job: what the walk finds is ended, and the walk made again
  // for any that one of them started meanwhile, a few rounds at most.
  for (int round = 0; round < 10 && !remaining.empty(); ++round) {
    std::vector<HANDLE> ending;
    // All of a round are told to end before the first wait, so that they go down side by side.
    for (const ProcessEntry& p : remaining) endIfStill(p, ending);
    for (HANDLE h : ending) {
      WaitForSingleObject(h, waitMs);
      CloseHandle(h);
    }
    now = Snapshot();
    lineage_.Extend(now);
    remaining = lineage_.Living(now);
    // The program is asked about anew, since this round may have ended it.
    std::erase_if(remaining, [&](const ProcessEntry& p) {
      return p.id == programId_ && WaitForSingleObject(program_, 0) == WAIT_OBJECT_0;
    });
  }
  return judged;
}

InheritOnly::~InheritOnly() {
  if (list_) DeleteProcThreadAttributeList(list_);
}

bool InheritOnly::Make(std::vector<HANDLE> handles) {
  // Each handle once: the system refuses a list that names one twice.
  std::sort(handles.begin(), handles.end());
  handles.erase(std::unique(handles.begin(), handles.end()), handles.end());
  // The attribute list keeps a pointer to this array, not a copy, so it must live as long as the
  // list does.
  handles_ = std::move(handles);
  SIZE_T size = 0;
  // This first call is meant to fail: it only reports the size needed.
  if (!InitializeProcThreadAttributeList(nullptr, 1, 0, &size) &&
      GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    return false;
  storage_.assign(size, 0);
  auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return false;
  // Set only once the list is initialized, so the destructor never deletes a raw buffer, yet does
  // delete the list if the update below fails.
  list_ = list;
  return UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr);
}

}  // namespace runner
