// task_launch.cpp: starting a registered task as a process. An external task is started and
// left running, with its named event, its running-task entry and, with auto restart, its
// watch-list entry; any other task is waited for and its exit code is the result.
#include <windows.h>

#include <string>
#include <vector>

#include "VyrWin32Functions.h"
#include "VyrWin32Util.h"
#include "tasks/task_text.h"
#include "v40.h"

using vyr_text::Line;

namespace {

const char kRunningTasks[] = "\\RunningTasks";

// Room for the expanded program path, terminating zero included.
const size_t kAppNameSize = 4096;

// Creation flags of a task: no console of ours, and a process group of its own so that a
// console break aimed at the launcher does not reach it.
const DWORD kTaskCreationFlags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;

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
  if (IsExternalTask() == 0) return 1;
  // Inheritable, so that the task holds its event for as long as it runs.
  SECURITY_ATTRIBUTES attributes = InheritableAttributes();
  const std::string name = vyr_task::TaskEventName(m_taskName, m_registry.GroupName());
  HANDLE handle = CreateEventA(&attributes, FALSE, FALSE, name.c_str());
  const DWORD error = GetLastError();
  if (handle != nullptr && error != ERROR_ALREADY_EXISTS) {
    *event = handle;
    return 1;
  }
  // An event that already exists belongs to a copy of the task that still runs.
  HarvelReportSysError2(error, "CreateEvent");
  m_lastSysError = error;
  m_errorMessage = Line("Error creating event object, error code=%d\n", static_cast<int>(error));
  if (handle != nullptr) CloseHandle(handle);
  return 0;
}

int CVyrTaskReg::OpenInputFile(LPSECURITY_ATTRIBUTES attributes, HANDLE* file) {
  *file = INVALID_HANDLE_VALUE;
  if (m_stdinFile.empty()) return 1;
  HANDLE handle = CreateFileA(m_stdinFile.c_str(), GENERIC_READ, FILE_SHARE_READ, attributes,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    m_lastSysError = code;
    m_errorMessage = Line("Error creating input file, error code=%d\n", static_cast<int>(code));
    HarvelReportSysError3(code, "CreateFile", m_stdinFile.c_str());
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
// appends to what earlier runs wrote. what is "output" or "error", for the messages.
int CVyrTaskReg::OpenAppendFile(const std::string& path, const char* what,
                                LPSECURITY_ATTRIBUTES attributes, HANDLE* file) {
  *file = INVALID_HANDLE_VALUE;
  HANDLE handle =
      CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, attributes,
                  OPEN_ALWAYS, FILE_FLAG_WRITE_THROUGH | FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    m_lastSysError = code;
    m_errorMessage = Line("Error creating %s file, error code=%d\n", what, static_cast<int>(code));
    HarvelReportSysError3(code, "CreateFile", path.c_str());
    return 0;
  }
  *file = handle;
  // The full 64-bit size: a file that has grown past 4 GiB would otherwise be written over
  // from its low part on, and one past 2 GiB could not be positioned at all.
  DWORD sizeHigh = 0;
  SetLastError(NO_ERROR);
  const DWORD size = GetFileSize(handle, &sizeHigh);
  if (size == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) {
    const DWORD code = GetLastError();
    m_lastSysError = code;
    m_errorMessage =
        Line("Error getting size for %s file, error code=%d\n", what, static_cast<int>(code));
    HarvelReportSysError3(code, "GetFileSize", path.c_str());
    return 0;
  }
  LONG positionHigh = static_cast<LONG>(sizeHigh);
  SetLastError(NO_ERROR);
  const DWORD position = SetFilePointer(handle, static_cast<LONG>(size), &positionHigh, FILE_BEGIN);
  if ((position == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) || position != size ||
      static_cast<DWORD>(positionHigh) != sizeHigh) {
    const DWORD code = GetLastError();
    m_lastSysError = code;
    m_errorMessage = Line("Error advancing to the end of %s file, error code=%d, dwCurrentPos=%d\n",
                          what, static_cast<int>(code), static_cast<int>(position));
    HarvelReportSysError3(code, "SetFilePointer", path.c_str());
    return 0;
  }
  return 1;
}

int CVyrTaskReg::WriteRunningTask() {
  const std::string path = m_registry.GroupKeyName() + kRunningTasks;
  HKEY runningTasks = m_registry.OpenRegKey(HKEY_LOCAL_MACHINE, path.c_str(), KEY_WRITE, 1);
  if (runningTasks == VYR_NO_KEY) return 0;
  // The entry names a process of this boot only, so it does not outlive a restart.
  HKEY entry = VYR_NO_KEY;
  if (m_registry.CreateKey(runningTasks, m_taskName, &entry, KEY_SET_VALUE, 1) == 0) {
    RegCloseKey(runningTasks);
    return 0;
  }
  using namespace vyr_task;
  const std::string pidText = Line("PID=%ld", PidNumber(m_processInfo.dwProcessId));
  if (m_registry.WriteValue(entry, kPidValue, pidText, REG_SZ) != 0 &&
      m_registry.WriteValue(entry, kExeValue, m_execPath, REG_SZ) != 0) {
    const std::string affinity = m_appliedAffinity < 0
                                     ? std::string("All Processors")
                                     : Line("CPU %1d", static_cast<int>(m_appliedAffinity));
    m_registry.WriteValue(entry, "ProcessorAffinity", affinity, REG_SZ);
  }
  // Only what the task names itself is recorded; default redirect files are not.
  if (!m_stdoutFile.empty()) m_registry.WriteValue(entry, kOutValue, m_stdoutFile, REG_SZ);
  if (!m_stderrFile.empty()) m_registry.WriteValue(entry, kErrValue, m_stderrFile, REG_SZ);
  if (!m_stdinFile.empty()) m_registry.WriteValue(entry, kInpValue, m_stdinFile, REG_SZ);
  if (!m_taskParam.empty()) m_registry.WriteValue(entry, kParValue, m_taskParam, REG_SZ);
  if (!m_workDir.empty()) m_registry.WriteValue(entry, kCwdValue, m_workDir, REG_SZ);
  if (!m_subSystemType.empty()) {
    m_registry.WriteValue(entry, "SubSystem", m_subSystemType, REG_SZ);
  }
  RegCloseKey(entry);
  RegCloseKey(runningTasks);
  return 1;
}

int CVyrTaskReg::Run() { return RunEx(0); }

int CVyrTaskReg::RunEx(int waitForInit) {
  m_lastSysError = 0;
  const bool external = IsExternalTask() != 0;

  HANDLE event = nullptr;
  if (CreateTaskEvent(&event) == 0) return 0;

  STARTUPINFOA startup = {};
  startup.cb = sizeof(startup);
  startup.hStdInput = INVALID_HANDLE_VALUE;
  startup.hStdOutput = INVALID_HANDLE_VALUE;
  startup.hStdError = INVALID_HANDLE_VALUE;
  SECURITY_ATTRIBUTES attributes = InheritableAttributes();

  HANDLE input = INVALID_HANDLE_VALUE;
  HANDLE output = INVALID_HANDLE_VALUE;
  HANDLE error = INVALID_HANDLE_VALUE;

  // The task learns its name and priority from the environment it inherits from us.
  do {
    if (external && !SetEnvironmentVariableA("HARVEL_PROCESS_NAME", m_taskName.c_str())) {
      const DWORD code = GetLastError();
      m_lastSysError = code;
      m_errorMessage = Line("Error setting HARVEL_PROCESS_NAME environment variable, error code=%d",
                            static_cast<int>(code));
      HarvelReportSysError3(code, "SetEnvironmentVariable", "HARVEL_PROCESS_NAME");
      break;
    }

    const std::string priority = Line("%d", static_cast<int>(m_processPriority));
    if (!SetEnvironmentVariableA("QM40_PROCESS_PRIORITY_ENV", priority.c_str())) {
      // Not fatal: the task then runs at its own default priority.
      const DWORD code = GetLastError();
      m_lastSysError = code;
      m_errorMessage = Line(
          "Error setting QM40_PROCESS_PRIORITY_ENV environment variable, "
          "QM40_PROCESS_PRIORITY_ENV=*%s*, error code=%d",
          priority.c_str(), static_cast<int>(code));
      HarvelReportSysError3(code, "SetEnvironmentVariable", m_errorMessage.c_str());
    }

    // Without a working directory of its own or a group folder the task starts where we are.
    const std::string workDir = !m_workDir.empty() ? m_workDir : m_registry.GroupFolder();

    if (OpenInputFile(&attributes, &input) == 0) break;
    if (input != INVALID_HANDLE_VALUE) {
      startup.dwFlags |= STARTF_USESTDHANDLES;
      startup.hStdInput = input;
    }
    if (OpenOutputFile(&attributes, &output) == 0) break;
    startup.dwFlags |= STARTF_USESTDHANDLES;
    startup.hStdOutput = output;
    if (OpenErrorFile(&attributes, &error) == 0) break;
    startup.dwFlags |= STARTF_USESTDHANDLES;
    startup.hStdError = error;

    std::string commandLine = "\"" + m_execPath + "\"";
    if (!m_taskParam.empty()) commandLine += " " + m_taskParam;
    std::vector<char> commandBuffer(commandLine.begin(), commandLine.end());
    commandBuffer.push_back('\0');

    m_processInfo.hProcess = nullptr;
    m_processInfo.dwProcessId = 0;
    char appName[kAppNameSize];
    const char* application = m_execPath.c_str();
    if (v40_expand_var(m_execPath.c_str(), appName) == 0) application = appName;
    const BOOL created = CreateProcessA(
        application, commandBuffer.data(), &attributes, &attributes, TRUE, kTaskCreationFlags,
        nullptr, workDir.empty() ? nullptr : workDir.c_str(), &startup, &m_processInfo);
    m_lastSysError = created ? 0 : GetLastError();

    // The recorded binding always describes this launch, never an earlier one.
    m_appliedAffinity = -1;
    if (created && m_processorAffinity >= 0 && m_processorAffinity <= 31) {
      if (SetProcessAffinityMask(m_processInfo.hProcess,
                                 AffinityMask(static_cast<unsigned>(m_processorAffinity)))) {
        m_appliedAffinity = m_processorAffinity;
      } else {
        const DWORD code = GetLastError();
        const std::string what = Line("SetProcessAffinityMask for (%s)", m_taskName.c_str());
        HarvelReportSysError3(code, what.c_str(), "CVyrTaskRun::RunEx");
      }
    }

    if (external) {
      m_errorMessage =
          Line("Process creation status is %s(err=%d) for '%s' ::Phandle=%ld PID=%ld",
               created ? "SUCCESS" : "FAILED", static_cast<int>(m_lastSysError), m_execPath.c_str(),
               HandleNumber(m_processInfo.hProcess), PidNumber(m_processInfo.dwProcessId));
      WriteRunningTask();
      if (waitForInit == 1 && m_waitForInitTime > 0) Sleep(m_waitForInitTime);
      if (m_autoRestart == 1) UpdateWatchList(m_processInfo.dwProcessId);
    } else if (!created) {
      // Nothing to wait for: waiting on the empty handle would only replace the creation
      // error by an invalid-handle error, so the creation error is kept and reported.
      HarvelReportSysError3(m_lastSysError, "CreateProcess", m_execPath.c_str());
    } else {
      if (WaitForSingleObjectEx(m_processInfo.hProcess, INFINITE, FALSE) == WAIT_FAILED) {
        const DWORD code = GetLastError();
        m_lastSysError = code;
        HarvelReportSysError3(code, "WaitForSingleObjectEx", "WaitForProcessTermination");
      } else {
        DWORD exitCode = 0;
        if (GetExitCodeProcess(m_processInfo.hProcess, &exitCode)) {
          m_lastSysError = exitCode;
          if (exitCode != 0) {
            m_errorMessage = Line("%s exited with error code = %d", m_execPath.c_str(),
                                  static_cast<int>(exitCode));
          }
        } else {
          HarvelReportSysError2(GetLastError(), "GetExitCodeProcess");
        }
      }
    }

    if (m_processInfo.hProcess != nullptr) CloseHandle(m_processInfo.hProcess);
    if (m_processInfo.hThread != nullptr) CloseHandle(m_processInfo.hThread);
    m_processInfo.hProcess = nullptr;
    m_processInfo.hThread = nullptr;
  } while (false);

  // Cleanup on every path: the task holds its own copies of what it inherited.
  if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
  if (output != INVALID_HANDLE_VALUE) CloseHandle(output);
  if (error != INVALID_HANDLE_VALUE) CloseHandle(error);
  if (event != nullptr && !CloseHandle(event)) {
    HarvelReportSysError3(GetLastError(), "CloseHandle", "'task name event object'");
  }
  if (external && !SetEnvironmentVariableA("HARVEL_PROCESS_NAME", nullptr)) {
    HarvelReportSysError3(GetLastError(), "SetEnvironmentVariable", "HARVEL_PROCESS_NAME");
  }
  return m_lastSysError == 0 ? 1 : 0;
}
