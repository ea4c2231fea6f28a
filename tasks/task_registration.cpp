// task_registration.cpp: CVyrTaskReg's registration side: the parameter setters, writing a
// task's values, removing a task, disabling it, and testing its executable path.
#include <windows.h>

#include <cstdio>
#include <string>

#include "VyrWin32Util.h"
#include "tasks/task_text.h"
#include "v40.h"

namespace {

const char kRegisteredTasks[] = "\\RegisteredTasks";

// Room for the expansion of an executable path, terminating zero included.
const size_t kExecExpandSize = 2048;

// "TSK_" and the first four characters of the executable's file name.
std::string DerivedTaskName(const std::string& exec) {
  return "TSK_" + vyr_task::FileNameOf(exec).substr(0, 4);
}

}  // namespace

void CVyrTaskReg::SetTaskFields(const std::string& exec, const std::string& taskName,
                                const std::string& subSystem, const std::string& stdoutFile,
                                const std::string& stdinFile, const std::string& stderrFile,
                                const std::string& params, const std::string& workDir, int external,
                                LONG startupOrder, int skip, LONG waitForInitTime) {
  m_taskName = taskName.empty() ? DerivedTaskName(exec) : taskName;
  m_execPath = exec;
  m_stdoutFile = stdoutFile;
  m_stderrFile = stderrFile;
  m_stdinFile = stdinFile;
  m_taskParam = params;
  m_workDir = workDir;
  m_subSystemType = subSystem;
  m_extTaskStat = external != 0 ? "TRUE" : "FALSE";
  m_skip = static_cast<DWORD>(skip);
  // A negative time means "keep what the task has".
  if (waitForInitTime >= 0) m_waitForInitTime = static_cast<DWORD>(waitForInitTime);
  m_startupOrder = vyr_text::Line("%d", static_cast<int>(startupOrder));
}

int CVyrTaskReg::SetTaskParams(const std::string& exec, const std::string& taskName,
                               const std::string& subSystem, const std::string& stdoutFile,
                               const std::string& stdinFile, const std::string& stderrFile,
                               const std::string& params, const std::string& workDir, int external,
                               LONG startupOrder, int skip, LONG waitForInitTime) {
  if (exec.empty()) {
    std::fputs("SetTaskName requires an Executable Name\n", stdout);
    return 0;
  }
  SetTaskFields(exec, taskName, subSystem, stdoutFile, stdinFile, stderrFile, params, workDir,
                external, startupOrder, skip, waitForInitTime);
  return 1;
}

int CVyrTaskReg::SetTaskParams(const std::string& exec, const std::string& taskName,
                               const std::string& subSystem, const std::string& stdoutFile,
                               const std::string& stdinFile, const std::string& stderrFile,
                               const std::string& params, const std::string& workDir, int external,
                               LONG startupOrder, int skip, LONG waitForInitTime, int autoRestart,
                               LONG maxRetries, LONG restartInterval) {
  if (exec.empty()) {
    std::fputs("SetTaskParams requires an Executable Name\n", stdout);
    return 0;
  }
  SetTaskFields(exec, taskName, subSystem, stdoutFile, stdinFile, stderrFile, params, workDir,
                external, startupOrder, skip, waitForInitTime);
  m_autoRestart = static_cast<DWORD>(autoRestart);
  m_maxRetries = maxRetries;
  m_restartInterval = restartInterval;
  return 1;
}

int CVyrTaskReg::SetTaskParams2(const std::string& exec, const std::string& taskName,
                                const std::string& subSystem, const std::string& stdoutFile,
                                const std::string& stdinFile, const std::string& stderrFile,
                                const std::string& params, const std::string& workDir, int external,
                                LONG startupOrder, int skip, LONG waitForInitTime, int autoRestart,
                                LONG maxRetries, LONG restartInterval, LONG processorAffinity) {
  if (exec.empty()) {
    std::fputs("SetTaskParams requires an Executable Name\n", stdout);
    return 0;
  }
  SetTaskFields(exec, taskName, subSystem, stdoutFile, stdinFile, stderrFile, params, workDir,
                external, startupOrder, skip, waitForInitTime);
  m_autoRestart = static_cast<DWORD>(autoRestart);
  m_maxRetries = maxRetries;
  m_restartInterval = restartInterval;
  m_processorAffinity = processorAffinity;
  return 1;
}

int CVyrTaskReg::SetTaskParams3(const std::string& exec, const std::string& taskName,
                                const std::string& subSystem, const std::string& stdoutFile,
                                const std::string& stdinFile, const std::string& stderrFile,
                                const std::string& params, const std::string& workDir, int external,
                                LONG startupOrder, int skip, LONG waitForInitTime, int autoRestart,
                                LONG maxRetries, LONG restartInterval, LONG processorAffinity,
                                LONG processPriority) {
  if (exec.empty()) {
    std::fputs("SetTaskParams requires an Executable Name\n", stdout);
    return 0;
  }
  SetTaskFields(exec, taskName, subSystem, stdoutFile, stdinFile, stderrFile, params, workDir,
                external, startupOrder, skip, waitForInitTime);
  m_autoRestart = static_cast<DWORD>(autoRestart);
  m_maxRetries = maxRetries;
  m_restartInterval = restartInterval;
  m_processorAffinity = processorAffinity;
  m_processPriority = processPriority;
  return 1;
}

int CVyrTaskReg::SetTaskParam(const std::string& exec, const std::string& taskName,
                              const std::string& stdoutFile, const std::string& stdinFile,
                              const std::string& stderrFile, const std::string& params,
                              const std::string& workDir, int external, LONG startupOrder) {
  return SetTaskParams2(exec, taskName, std::string(), stdoutFile, stdinFile, stderrFile, params,
                        workDir, external, startupOrder, 0, 0, 0, 5, 10, 0);
}

HKEY CVyrTaskReg::OpenRegisteredTasksForWriting() {
  // The group's RegisteredTasks key is set up with the group; it is never created here.
  const std::string path = m_registry.GroupKeyName() + kRegisteredTasks;
  HKEY key = m_registry.OpenRegKey(HKEY_LOCAL_MACHINE, path.c_str(), KEY_WRITE, 1);
  if (key == VYR_NO_KEY) return VYR_NO_KEY;
  if (m_parentKey != VYR_NO_KEY) RegCloseKey(m_parentKey);
  m_parentKey = key;
  return key;
}

int CVyrTaskReg::UpdateTask() {
  // Without a name the values would land in the RegisteredTasks key itself.
  if (m_taskName.empty()) return 0;
  if (OpenRegisteredTasksForWriting() == VYR_NO_KEY) return 0;
  HKEY key = VYR_NO_KEY;
  if (m_registry.CreateKey(m_parentKey, m_taskName, &key, KEY_SET_VALUE, 0) == 0) return 0;

  using namespace vyr_task;
  // Written in this order; the first failure ends the chain and leaves the rest as they were.
  const bool written =
      m_registry.WriteValue(key, kExeValue, m_execPath, REG_EXPAND_SZ) != 0 &&
      m_registry.WriteValue(key, kInpValue, m_stdinFile, REG_EXPAND_SZ) != 0 &&
      m_registry.WriteValue(key, kOutValue, m_stdoutFile, REG_EXPAND_SZ) != 0 &&
      m_registry.WriteValue(key, kErrValue, m_stderrFile, REG_EXPAND_SZ) != 0 &&
      m_registry.WriteValue(key, kParValue, m_taskParam, REG_EXPAND_SZ) != 0 &&
      m_registry.WriteValue(key, kCwdValue, m_workDir, REG_EXPAND_SZ) != 0 &&
      m_registry.WriteValue(key, "external", m_extTaskStat, REG_SZ) != 0 &&
      m_registry.WriteValue(key, "SubSystem", m_subSystemType, REG_SZ) != 0 &&
      m_registry.WriteValue(key, "order", m_startupOrder, REG_SZ) != 0 &&
      m_registry.WriteValue(key, "SkipDuringStartup", m_skip) != 0 &&
      m_registry.WriteValue(key, "WaitForInitTime", m_waitForInitTime) != 0 &&
      m_registry.WriteValue(key, "AutoRestart", m_autoRestart) != 0 &&
      m_registry.WriteValue(key, "MaxRetries", static_cast<DWORD>(m_maxRetries)) != 0 &&
      m_registry.WriteValue(key, "RestartInterval", static_cast<DWORD>(m_restartInterval)) != 0 &&
      m_registry.WriteValue(key, "RetryCount", static_cast<DWORD>(m_retryCount)) != 0 &&
      m_registry.WriteValue(key, "LastRestart", static_cast<DWORD>(m_lastRestart)) != 0 &&
      m_registry.WriteValue(key, "FirstRestart", static_cast<DWORD>(m_firstRestart)) != 0 &&
      m_registry.WriteValue(key, "ProcessorAffinity", static_cast<DWORD>(m_processorAffinity)) !=
          0 &&
      m_registry.WriteValue(key, "ProcessPriority", static_cast<DWORD>(m_processPriority)) != 0;

  if (m_taskKey != VYR_NO_KEY) RegCloseKey(m_taskKey);
  m_taskKey = key;
  // A chain that stopped early left the task half written: the caller must learn that the
  // registration did not take, so it is not reported as done.
  return written ? 1 : 0;
}

int CVyrTaskReg::RemoveTask() {
  if (m_taskName.empty()) return 0;
  if (m_taskKey != VYR_NO_KEY) {
    RegCloseKey(m_taskKey);
    m_taskKey = VYR_NO_KEY;
  }
  return m_registry.DeleteKey(HKEY_LOCAL_MACHINE,
                              m_registry.GroupKeyName() + kRegisteredTasks + "\\" + m_taskName);
}

int CVyrTaskReg::SetSkipDuringStartup(int skip) {
  // Without a name the flag would land in the RegisteredTasks key itself.
  if (m_taskName.empty()) return 0;
  const std::string path = m_registry.GroupKeyName() + kRegisteredTasks + "\\" + m_taskName;
  return CVyrRegistry::OpenKeyAndWriteValue(HKEY_LOCAL_MACHINE, path.c_str(), "SkipDuringStartup",
                                            skip, 1);
}

int CVyrTaskReg::IsExecPathValid() {
  char expanded[kExecExpandSize];
  const char* path = m_execPath.c_str();
  if (v40_expand_var(m_execPath.c_str(), expanded) == 0) path = expanded;
  return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES ? 1 : 0;
}
