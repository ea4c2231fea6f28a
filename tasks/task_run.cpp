// task_run.cpp: CVyrTaskRun, the view of one running task: its entry under RunningTasks, the
// test whether its process still runs, stopping it and removing the entry.
#include <windows.h>

#include <cstdio>
#include <string>
#include <utility>

#include "VyrWin32Functions.h"
#include "VyrWin32Util.h"
#include "registry/owned_handle.h"
#include "registry/owned_key.h"
#include "registry/product_tree.h"
#include "tasks/task_binding.h"
#include "tasks/task_text.h"

using vyr_task::kEventLineSize;
using vyr_task::OrPlaceholder;
using vyr_text::Line;

CVyrTaskRun::CVyrTaskRun() : CVyrTaskRun(std::string(), std::string()) {}

CVyrTaskRun::CVyrTaskRun(const std::string& group) : CVyrTaskRun(group, std::string()) {}

CVyrTaskRun::CVyrTaskRun(const std::string& group, const std::string& version)
    : m_groupKey(VYR_NO_KEY), m_taskKey(VYR_NO_KEY), m_lastSysError(0) {
  m_registry.ResolveGroup(group, version);
}

CVyrTaskRun::~CVyrTaskRun() {
  vyr_reg::CloseField(m_taskKey);
  vyr_reg::CloseField(m_groupKey);
}

int CVyrTaskRun::UseTaskName(const char* name, int readOnly, int report) {
  // An empty name would address the RunningTasks key itself.
  if (name == nullptr || name[0] == '\0') return 0;
  const std::string path = vyr_tree::RunningTaskPath(m_registry.GroupKeyName(), name);
  if (vyr_task::BindTaskKey(m_registry, m_groupKey, m_taskKey, path,
                            readOnly != 0 ? KEY_READ : KEY_WRITE, report) == 0) {
    return 0;
  }
  m_taskName = name;
  return 1;
}

int CVyrTaskRun::ReadReg(int report) {
  if (m_taskName.empty()) return 0;
  using namespace vyr_tree;
  m_registry.ReadValue(m_taskKey, kExeValue, m_execPath, 1, report);
  m_registry.ReadValue(m_taskKey, kOutValue, m_stdoutFile, 1, 0);
  m_registry.ReadValue(m_taskKey, kInpValue, m_stdinFile, 1, 0);
  m_registry.ReadValue(m_taskKey, kErrValue, m_stderrFile, 1, 0);
  m_registry.ReadValue(m_taskKey, kParValue, m_taskParam, 1, 0);
  m_registry.ReadValue(m_taskKey, kCwdValue, m_workDir, 1, 0);
  m_registry.ReadValue(m_taskKey, kSubSystemValue, m_subSystem, 0, 0);
  m_registry.ReadValue(m_taskKey, kPidValue, m_pid, 0, report);
  m_registry.ReadValue(m_taskKey, kProcessorAffinityValue, m_processorAffinity, 0, 0);
  return 1;
}

DWORD CVyrTaskRun::GetPid() const {
  // "PID=" is skipped without being compared.
  if (m_pid.size() < 4) return 0;
  const char* p = m_pid.c_str() + 4;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  DWORD value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) value = value * 10 + static_cast<DWORD>(*p - '0');
  return negative ? 0 - value : value;
}

// The task's process when it is still active and the task's event exists, else null. The
// handle stays bound to that one process, so whoever acts on it cannot reach a later process
// that was given the same id. *access tells which rights the handle was opened with.
HANDLE CVyrTaskRun::OpenRunningProcess(DWORD* access) {
  // The recorded process, with every right if we may, else for querying alone.
  const DWORD pid = GetPid();
  *access = PROCESS_ALL_ACCESS;
  vyr_reg::Handle process(OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid));
  if (!process.IsOpen()) {
    *access = PROCESS_QUERY_INFORMATION;
    process = vyr_reg::Handle(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid));
  }
  if (!process.IsOpen()) return nullptr;

  // Still active.
  DWORD exitCode = 0;
  if (!GetExitCodeProcess(process.get(), &exitCode) ||
      exitCode != static_cast<DWORD>(STILL_ACTIVE)) {
    return nullptr;
  }

  // The task holds its event while it runs: an id that now belongs to another program, or a
  // task that has let its event go, does not count as running.
  const std::string name = vyr_task::TaskEventName(m_taskName, m_registry.GroupName());
  const vyr_reg::Handle event(OpenEventA(EVENT_MODIFY_STATE, FALSE, name.c_str()));
  // An event this account may not signal (another account's task on a shared machine) exists
  // all the same: only a missing one tells that the task let it go.
  if (!event.IsOpen() && GetLastError() != ERROR_ACCESS_DENIED) return nullptr;
  return process.Release();
}

int CVyrTaskRun::IsRunning() {
  if (m_taskName.empty()) return 0;
  DWORD access = 0;
  const vyr_reg::Handle process(OpenRunningProcess(&access));
  return process.IsOpen() ? 1 : 0;
}

int CVyrTaskRun::StopTask() {
  if (m_taskName.empty()) return 0;

  // A task that no longer runs needs no stopping.
  DWORD access = 0;
  const vyr_reg::Handle running(OpenRunningProcess(&access));
  if (!running.IsOpen()) return 1;

  // Terminate through the handle that was tested, so that the process stopped is the one
  // found running. A handle with query rights only cannot terminate; a second handle opened
  // by id reaches the same process as long as the tested one is still active, since an id
  // is not given again while its process lives.
  vyr_reg::Handle terminator;
  HANDLE process = running.get();
  if (access != PROCESS_ALL_ACCESS) {
    terminator = vyr_reg::Handle(OpenProcess(PROCESS_TERMINATE, FALSE, GetPid()));
    if (!terminator.IsOpen()) {
      HarvelReportSysError3(GetLastError(), "OpenProcess", "CVyrTaskRun::StopTask");
      return 0;
    }
    DWORD exitCode = 0;
    if (!GetExitCodeProcess(running.get(), &exitCode) ||
        exitCode != static_cast<DWORD>(STILL_ACTIVE)) {
      // The task ended meanwhile: the id may be someone else's now.
      return 1;
    }
    process = terminator.get();
  }
  if (!TerminateProcess(process, vyr_task::kStoppedExitCode)) {
    HarvelReportSysError3(GetLastError(), "TerminateProcess", "CVyrTaskRun::StopTask");
    return 0;
  }

  // The entry goes with the process.
  RemoveTask();
  return 1;
}

int CVyrTaskRun::RemoveTask() {
  if (m_taskName.empty()) return 0;
  return m_registry.DeleteKey(HKEY_LOCAL_MACHINE,
                              vyr_tree::RunningTaskPath(m_registry.GroupKeyName(), m_taskName));
}

void CVyrTaskRun::Dump(VyrDumpCallback callback) {
  m_registry.Dump(callback);
  const std::string lines[] = {
      "\nEntry Type     = Running Task \n",
      Line("Task Name        = %s", m_taskName.c_str()),
      Line("Subsystem Type   = %s", m_subSystem.c_str()),
      Line("Executable Path  = %s", m_execPath.c_str()),
      Line("Command line     = %s", OrPlaceholder(m_taskParam, "<none>")),
      Line("Output File      = %s", OrPlaceholder(m_stdoutFile, "<default>")),
      Line("Error File       = %s", OrPlaceholder(m_stderrFile, "<default>")),
      Line("Input File       = %s", OrPlaceholder(m_stdinFile, "<none>")),
      Line("Work directory   = %s", OrPlaceholder(m_workDir, "<default>")),
      Line("PID              = %s", m_pid.c_str()),
  };
  for (const std::string& line : lines) vyr_text::Emit(callback, line);
}

void CVyrTaskRun::Dump2EventLog() {
  char lines[8][kEventLineSize];
  vyr_task::DescribeTaskCommand(lines, m_taskName, m_execPath, m_taskParam, m_stdoutFile,
                                m_stderrFile, m_stdinFile, m_workDir);
  std::snprintf(lines[7], kEventLineSize, "PID              = %s",
                OrPlaceholder(m_pid, "<not found>"));
  const char* strings[8];
  for (int i = 0; i < 8; ++i) strings[i] = lines[i];
  HarvelReportEvent(EVENTLOG_INFORMATION_TYPE, VYR_EVENT_RUNNING_TASK_DUMP, 8, strings);
}

const char* CVyrTaskRun::GetExecPath() const { return m_execPath.c_str(); }
const char* CVyrTaskRun::GetStdoutFile() const { return m_stdoutFile.c_str(); }
const char* CVyrTaskRun::GetStderrFile() const { return m_stderrFile.c_str(); }
const char* CVyrTaskRun::GetStdinFile() const { return m_stdinFile.c_str(); }
const char* CVyrTaskRun::GetTaskParam() const { return m_taskParam.c_str(); }
const char* CVyrTaskRun::GetWorkDir() const { return m_workDir.c_str(); }
const char* CVyrTaskRun::GetPidA() const { return m_pid.c_str(); }
const char* CVyrTaskRun::SubSystemType() const { return m_subSystem.c_str(); }
const char* CVyrTaskRun::GetProcessorAffinityA() const { return m_processorAffinity.c_str(); }
DWORD CVyrTaskRun::LastSysError() const { return m_lastSysError; }
const char* CVyrTaskRun::GetErrorMessage() const { return m_errorMessage.c_str(); }
