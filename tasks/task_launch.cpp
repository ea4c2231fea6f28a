// task_launch.cpp: starting a registered task as a process. An external task is started and
// left running, with its named event, its running-task entry and, with auto restart, its
// watch-list entry; any other task is waited for and its exit code is the result. An external
// task is never left running without its entry where its group keeps one (a RunningTasks key):
// what cannot be recorded there is ended again.
#include <windows.h>

#include <string>
#include <vector>

#include "VyrWin32Functions.h"
#include "VyrWin32Util.h"
#include "registry/key_transaction.h"
#include "registry/owned_handle.h"
#include "registry/owned_key.h"
#include "registry/product_tree.h"
#include "registry/step_failure.h"
#include "tasks/task_text.h"
#include "v40.h"

using vyr_text::Line;

namespace {

// Room for the expanded program path, terminating zero included.
const size_t kAppNameSize = 4096;

// Creation flags of a task: no console of ours, and a process group of its own so that a
// console break aimed at the launcher does not reach it.
const DWORD kTaskCreationFlags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;

// How long a launch that has to end its own process waits for it to be gone, in milliseconds.
const DWORD kEndWaitMilliseconds = 5000;

// The redirect files, the event and the process handles are inherited by the task. They keep
// the system's default protection for the launching account: a descriptor without a DACL
// would let every account of the machine open them.
SECURITY_ATTRIBUTES InheritableAttributes() {
  SECURITY_ATTRIBUTES attributes;
  attributes.nLength = sizeof(attributes);
  attributes.lpSecurityDescriptor = nullptr;
  attributes.bInheritHandle = TRUE;
  return attributes;
}

long HandleNumber(HANDLE handle) { return static_cast<long>(reinterpret_cast<LONG_PTR>(handle)); }

long PidNumber(DWORD pid) { return static_cast<long>(static_cast<LONG>(pid)); }

}  // namespace

std::string CVyrTaskReg::DefaultOutputFile() {
  return m_registry.GroupFolder() + "\\" + m_taskName + ".OUT";
}

std::string CVyrTaskReg::DefaultErrorFile() {
  return m_registry.GroupFolder() + "\\" + m_taskName + ".ERR";
}

DWORD CVyrTaskReg::AffinityMask(unsigned n) { return n < 32 ? (static_cast<DWORD>(1) << n) : 0; }

int CVyrTaskReg::CreateTaskEvent(HANDLE* event) {
  *event = nullptr;
  // Only an external task outlives its launch, so only it needs a sign that it runs.
  if (IsExternalTask() == 0) return 1;

  // Inheritable, so that the task holds its event for as long as it runs.
  SECURITY_ATTRIBUTES attributes = InheritableAttributes();
  const std::string name = vyr_task::TaskEventName(m_taskName, m_registry.GroupName());
  vyr_reg::Handle handle(CreateEventA(&attributes, FALSE, FALSE, name.c_str()));
  const DWORD error = GetLastError();
  if (handle.IsOpen() && error != ERROR_ALREADY_EXISTS) {
    *event = handle.Release();
    return 1;
  }

  // An event that already exists belongs to a copy of the task that still runs.
  vyr_reg::FailureRecord{m_lastSysError, m_errorMessage}.Fail(
      error, Line("Error creating event object, error code=%d\n", static_cast<int>(error)),
      "CreateEvent", nullptr);
  return 0;
}

int CVyrTaskReg::OpenInputFile(LPSECURITY_ATTRIBUTES attributes, HANDLE* file) {
  *file = INVALID_HANDLE_VALUE;
  // Without an input file the task's standard input stays the invalid handle.
  if (m_stdinFile.empty()) return 1;
  HANDLE handle = CreateFileA(m_stdinFile.c_str(), GENERIC_READ, FILE_SHARE_READ, attributes,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    vyr_reg::FailureRecord{m_lastSysError, m_errorMessage}.Fail(
        code, Line("Error creating input file, error code=%d\n", static_cast<int>(code)),
        "CreateFile", m_stdinFile.c_str());
    return 0;
  }
  *file = handle;
  return 1;
}

int CVyrTaskReg::OpenOutputFile(LPSECURITY_ATTRIBUTES attributes, HANDLE* file) {
  return OpenAppendFile(m_stdoutFile.empty() ? DefaultOutputFile() : m_stdoutFile, "output",
                        attributes, file);
}

int CVyrTaskReg::OpenErrorFile(LPSECURITY_ATTRIBUTES attributes, HANDLE* file) {
  return OpenAppendFile(m_stderrFile.empty() ? DefaultErrorFile() : m_stderrFile, "error",
                        attributes, file);
}

// Opens (or creates) a redirect file and places the file pointer at its end, so that the task
// appends to what earlier runs wrote. what is "output" or "error", for the messages. A file
// that opened is handed back even when placing the pointer failed; the caller closes it.
int CVyrTaskReg::OpenAppendFile(const std::string& path, const char* what,
                                LPSECURITY_ATTRIBUTES attributes, HANDLE* file) {
  const vyr_reg::FailureRecord failure{m_lastSysError, m_errorMessage};
  *file = INVALID_HANDLE_VALUE;

  // Open the file, or create it.
  HANDLE handle =
      CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, attributes,
                  OPEN_ALWAYS, FILE_FLAG_WRITE_THROUGH | FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    failure.Fail(code,
                 Line("Error creating %s file, error code=%d\n", what, static_cast<int>(code)),
                 "CreateFile", path.c_str());
    return 0;
  }
  *file = handle;

  // Its size: the full 64 bits, since a file that has grown past 4 GiB would otherwise be
  // written over from its low part on, and one past 2 GiB could not be positioned at all.
  DWORD sizeHigh = 0;
  SetLastError(NO_ERROR);
  const DWORD size = GetFileSize(handle, &sizeHigh);
  if (size == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) {
    const DWORD code = GetLastError();
    failure.Fail(
        code, Line("Error getting size for %s file, error code=%d\n", what, static_cast<int>(code)),
        "GetFileSize", path.c_str());
    return 0;
  }

  // The file pointer goes to the end.
  LONG positionHigh = static_cast<LONG>(sizeHigh);
  SetLastError(NO_ERROR);
  const DWORD position = SetFilePointer(handle, static_cast<LONG>(size), &positionHigh, FILE_BEGIN);
  if ((position == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) || position != size ||
      static_cast<DWORD>(positionHigh) != sizeHigh) {
    const DWORD code = GetLastError();
    failure.Fail(code,
                 Line("Error advancing to the end of %s file, error code=%d, dwCurrentPos=%d\n",
                      what, static_cast<int>(code), static_cast<int>(position)),
                 "SetFilePointer", path.c_str());
    return 0;
  }
  return 1;
}

// Records the launched process in <group>\RunningTasks\<task>, where the running-task view and
// the lists find it, in one registry transaction: a reader sees the entry whole or not at all,
// so an entry without its process id is never one still being written. The RunningTasks key is
// set up with the group and never created here: a group without one keeps no record of its
// running tasks, so the failed open is reported and the task runs unrecorded (ERROR_SUCCESS).
// Otherwise gives ERROR_SUCCESS, or the status of the call that failed (reported): the key
// cannot be opened, the entry cannot be created, its process id cannot be written, or the
// entry cannot be committed.
DWORD CVyrTaskReg::WriteRunningTask() {
  using namespace vyr_tree;
  const std::string path = RunningTasksPath(m_registry.GroupKeyName());
  vyr_reg::Key runningTasks;
  LONG status = vyr_reg::OpenKey(HKEY_LOCAL_MACHINE, path.c_str(), KEY_WRITE, &runningTasks);
  if (status != ERROR_SUCCESS) {
    HarvelReportSysError3(static_cast<DWORD>(status), "RegOpenKeyEx", path.c_str());
    return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : static_cast<DWORD>(status);
  }

  // The entry names a process of this boot only, so it is volatile: it does not outlive a
  // restart. An entry that exists is overwritten value by value.
  const std::string entryPath = RunningTaskPath(m_registry.GroupKeyName(), m_taskName);
  vyr_reg::KeyTransaction transaction;
  vyr_reg::Key entry;
  status =
      transaction.CreateKey(runningTasks.get(), m_taskName.c_str(), KEY_SET_VALUE, true, &entry);
  if (status != ERROR_SUCCESS) {
    HarvelReportSysError3(static_cast<DWORD>(status), "RegCreateKeyEx", entryPath.c_str());
    return static_cast<DWORD>(status);
  }

  // The process id is what makes the entry: without it nothing can find the process again,
  // so an entry that did not get it is not kept.
  const std::string pidText = Line("PID=%ld", PidNumber(m_processInfo.dwProcessId));
  status = RegSetValueExA(entry.get(), kPidValue, 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(pidText.c_str()),
                          static_cast<DWORD>(pidText.size() + 1));
  if (status != ERROR_SUCCESS) {
    HarvelReportSysError3(static_cast<DWORD>(status), "RegSetValueEx", kPidValue);
    entry.Close();
    // Within a transaction the entry goes with it; without one it is taken away again.
    if (!transaction.IsActive()) RegDeleteKeyA(runningTasks.get(), m_taskName.c_str());
    return static_cast<DWORD>(status);
  }

  // The executable and the processor binding; the rest only where the task names it itself
  // (default redirect files are not recorded). These are descriptions: a failed write does
  // not make the entry unusable, so it is neither reported nor fatal.
  if (m_registry.WriteValue(entry.get(), kExeValue, m_execPath, REG_SZ) != 0) {
    const std::string affinity = m_appliedAffinity < 0
                                     ? std::string("All Processors")
                                     : Line("CPU %1d", static_cast<int>(m_appliedAffinity));
    m_registry.WriteValue(entry.get(), kProcessorAffinityValue, affinity, REG_SZ);
  }
  const struct {
    const char* name;
    const std::string& text;
  } optional[] = {
      {kOutValue, m_stdoutFile}, {kErrValue, m_stderrFile}, {kInpValue, m_stdinFile},
      {kParValue, m_taskParam},  {kCwdValue, m_workDir},    {kSubSystemValue, m_subSystemType},
  };
  for (const auto& value : optional) {
    if (!value.text.empty()) m_registry.WriteValue(entry.get(), value.name, value.text, REG_SZ);
  }

  entry.Close();
  status = transaction.Commit();
  if (status != ERROR_SUCCESS) {
    HarvelReportSysError3(static_cast<DWORD>(status), "CommitTransaction", entryPath.c_str());
    return static_cast<DWORD>(status);
  }
  return ERROR_SUCCESS;
}

// Ends a process that this launch started but could not record, and waits a while for it to
// be gone, so that it neither runs on unseen nor holds the task's event against the next
// launch.
void CVyrTaskReg::EndUntrackedProcess(HANDLE process) {
  // A task that has already ended needs no ending.
  DWORD exitCode = 0;
  if (GetExitCodeProcess(process, &exitCode) && exitCode != static_cast<DWORD>(STILL_ACTIVE)) {
    return;
  }
  if (!TerminateProcess(process, vyr_task::kStoppedExitCode)) {
    HarvelReportSysError3(GetLastError(), "TerminateProcess", "CVyrTaskReg::RunEx");
    return;
  }
  WaitForSingleObjectEx(process, kEndWaitMilliseconds, FALSE);
}

int CVyrTaskReg::Run() { return RunEx(0); }

int CVyrTaskReg::RunEx(int waitForInit) {
  // Start clean: the result tells whether this launch left the last error at 0.
  m_lastSysError = 0;
  const bool external = IsExternalTask() != 0;

  // The task's named event comes first: one that exists means that a copy of the task still
  // runs, and then nothing else is done.
  HANDLE eventHandle = nullptr;
  if (CreateTaskEvent(&eventHandle) == 0) return 0;
  vyr_reg::Handle event(eventHandle);

  // Set the environment up, open the files, start the process and record it or wait for it.
  LaunchProcess(waitForInit, external);

  // The task holds its own copy of the event; ours goes now.
  if (!event.Close()) {
    HarvelReportSysError3(GetLastError(), "CloseHandle", "'task name event object'");
  }
  // The task's name was for the task alone; later launches of other tasks must not see it.
  if (external && !SetEnvironmentVariableA(vyr_tree::kProcessNameVariable, nullptr)) {
    HarvelReportSysError3(GetLastError(), "SetEnvironmentVariable", vyr_tree::kProcessNameVariable);
  }
  return m_lastSysError == 0 ? 1 : 0;
}

// The launch between its event and its clean-up. Every handle it opens is closed before it
// returns; the task keeps the copies it inherited.
void CVyrTaskReg::LaunchProcess(int waitForInit, bool external) {
  const vyr_reg::FailureRecord failure{m_lastSysError, m_errorMessage};
  STARTUPINFOA startup = {};
  startup.cb = sizeof(startup);
  startup.hStdInput = INVALID_HANDLE_VALUE;
  startup.hStdOutput = INVALID_HANDLE_VALUE;
  startup.hStdError = INVALID_HANDLE_VALUE;
  SECURITY_ATTRIBUTES attributes = InheritableAttributes();

  // The task learns its name and priority from the environment it inherits from us.
  if (external && !SetEnvironmentVariableA(vyr_tree::kProcessNameVariable, m_taskName.c_str())) {
    const DWORD code = GetLastError();
    failure.Fail(code,
                 Line("Error setting HARVEL_PROCESS_NAME environment variable, error code=%d",
                      static_cast<int>(code)),
                 "SetEnvironmentVariable", vyr_tree::kProcessNameVariable);
    return;
  }
  const std::string priority = Line("%d", static_cast<int>(m_processPriority));
  if (!SetEnvironmentVariableA(vyr_tree::kProcessPriorityVariable, priority.c_str())) {
    // Not fatal: the task then runs at its own default priority, and the process creation
    // below sets the last error afresh.
    const DWORD code = GetLastError();
    const std::string line = Line(
        "Error setting QM40_PROCESS_PRIORITY_ENV environment variable, "
        "QM40_PROCESS_PRIORITY_ENV=*%s*, error code=%d",
        priority.c_str(), static_cast<int>(code));
    failure.Fail(code, line, "SetEnvironmentVariable", line.c_str());
  }

  // Without a working directory of its own or a group folder the task starts where we are.
  const std::string workDir = !m_workDir.empty() ? m_workDir : m_registry.GroupFolder();

  // The redirect files; every launch that gets past them uses standard handles, the input
  // staying the invalid handle when the task has no input file.
  HANDLE raw = INVALID_HANDLE_VALUE;
  const int inputOpened = OpenInputFile(&attributes, &raw);
  const vyr_reg::Handle input(raw);
  if (inputOpened == 0) return;
  if (input.IsOpen()) {
    startup.dwFlags |= STARTF_USESTDHANDLES;
    startup.hStdInput = input.get();
  }
  raw = INVALID_HANDLE_VALUE;
  const int outputOpened = OpenOutputFile(&attributes, &raw);
  const vyr_reg::Handle output(raw);
  if (outputOpened == 0) return;
  startup.dwFlags |= STARTF_USESTDHANDLES;
  startup.hStdOutput = output.get();
  raw = INVALID_HANDLE_VALUE;
  const int errorOpened = OpenErrorFile(&attributes, &raw);
  const vyr_reg::Handle error(raw);
  if (errorOpened == 0) return;
  startup.dwFlags |= STARTF_USESTDHANDLES;
  startup.hStdError = error.get();

  // The command line: the quoted executable path, then one blank and the parameters.
  std::string commandLine = "\"" + m_execPath + "\"";
  if (!m_taskParam.empty()) commandLine += " " + m_taskParam;
  std::vector<char> commandBuffer(commandLine.begin(), commandLine.end());
  commandBuffer.push_back('\0');

  // Create the process, from the expanded executable path where it expands.
  m_processInfo.hProcess = nullptr;
  m_processInfo.dwProcessId = 0;
  char appName[kAppNameSize];
  const char* application = m_execPath.c_str();
  if (v40_expand_var(m_execPath.c_str(), appName) == 0) application = appName;
  const BOOL created = CreateProcessA(
      application, commandBuffer.data(), &attributes, &attributes, TRUE, kTaskCreationFlags,
      nullptr, workDir.empty() ? nullptr : workDir.c_str(), &startup, &m_processInfo);
  m_lastSysError = created ? 0 : GetLastError();
  vyr_reg::Handle process(created ? m_processInfo.hProcess : nullptr);
  vyr_reg::Handle thread(created ? m_processInfo.hThread : nullptr);

  // Bind it to its processor. The recorded binding always describes this launch, never an
  // earlier one; a binding that fails is reported and the task runs unbound.
  m_appliedAffinity = -1;
  if (created && m_processorAffinity >= 0 && m_processorAffinity <= 31) {
    if (SetProcessAffinityMask(process.get(),
                               AffinityMask(static_cast<unsigned>(m_processorAffinity)))) {
      m_appliedAffinity = m_processorAffinity;
    } else {
      const DWORD code = GetLastError();
      const std::string what = Line("SetProcessAffinityMask for (%s)", m_taskName.c_str());
      HarvelReportSysError3(code, what.c_str(), "CVyrTaskRun::RunEx");
    }
  }

  if (external) {
    // An external task is recorded, given its time to start, and watched.
    m_errorMessage =
        Line("Process creation status is %s(err=%d) for '%s' ::Phandle=%ld PID=%ld",
             created ? "SUCCESS" : "FAILED", static_cast<int>(m_lastSysError), m_execPath.c_str(),
             HandleNumber(m_processInfo.hProcess), PidNumber(m_processInfo.dwProcessId));
    const DWORD recorded = WriteRunningTask();
    if (created && recorded != ERROR_SUCCESS) {
      // A process without its entry could be neither found, nor stopped, nor restarted, and
      // it would hold the task's event against every later launch: it is ended, and the
      // launch fails with the write's error.
      EndUntrackedProcess(process.get());
      m_lastSysError = recorded;
      m_errorMessage =
          Line("Error recording the running task, error code=%d\n", static_cast<int>(recorded));
    } else {
      if (waitForInit == 1 && m_waitForInitTime > 0) Sleep(m_waitForInitTime);
      if (m_autoRestart == 1) UpdateWatchList(m_processInfo.dwProcessId);
    }
  } else if (!created) {
    // Nothing to wait for: waiting on the empty handle would only replace the creation error
    // by an invalid-handle error, so the creation error is kept and reported.
    HarvelReportSysError3(m_lastSysError, "CreateProcess", m_execPath.c_str());
  } else if (WaitForSingleObjectEx(process.get(), INFINITE, FALSE) == WAIT_FAILED) {
    // Any other task is waited for, and its exit code is the launch's result.
    const DWORD code = GetLastError();
    m_lastSysError = code;
    HarvelReportSysError3(code, "WaitForSingleObjectEx", "WaitForProcessTermination");
  } else {
    DWORD exitCode = 0;
    if (GetExitCodeProcess(process.get(), &exitCode)) {
      m_lastSysError = exitCode;
      if (exitCode != 0) {
        m_errorMessage =
            Line("%s exited with error code = %d", m_execPath.c_str(), static_cast<int>(exitCode));
      }
    } else {
      HarvelReportSysError2(GetLastError(), "GetExitCodeProcess");
    }
  }

  // The library keeps no handle to the process: the object's copies are closed and cleared.
  process.Close();
  thread.Close();
  m_processInfo.hProcess = nullptr;
  m_processInfo.hThread = nullptr;
}
