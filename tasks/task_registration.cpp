// task_registration.cpp: CVyrTaskReg's registration side: the parameter setters, writing a
// task's values, removing a task, disabling it, and testing its executable path.
#include <windows.h>

#include <cstdio>
#include <string>
#include <utility>

#include "VyrWin32Util.h"
#include "registry/owned_key.h"
#include "registry/product_tree.h"
#include "tasks/task_text.h"
#include "v40.h"

namespace {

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

// The longer setters build on the shorter ones: each checks the executable first, so that a
// refused call changes no field.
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
  if (SetTaskParams(exec, taskName, subSystem, stdoutFile, stdinFile, stderrFile, params, workDir,
                    external, startupOrder, skip, waitForInitTime, autoRestart, maxRetries,
                    restartInterval) == 0) {
    return 0;
  }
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
  if (SetTaskParams2(exec, taskName, subSystem, stdoutFile, stdinFile, stderrFile, params, workDir,
                     external, startupOrder, skip, waitForInitTime, autoRestart, maxRetries,
                     restartInterval, processorAffinity) == 0) {
    return 0;
  }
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
  const std::string path = vyr_tree::RegisteredTasksPath(m_registry.GroupKeyName());
  vyr_reg::Key key(m_registry.OpenRegKey(HKEY_LOCAL_MACHINE, path.c_str(), KEY_WRITE, 1));
  if (!key.IsOpen()) return VYR_NO_KEY;
  // It becomes the parent of the task key that the caller creates.
  vyr_reg::Adopt(m_parentKey, std::move(key));
  return m_parentKey;
}

int CVyrTaskReg::UpdateTask() {
  // Without a name the values would land in the RegisteredTasks key itself.
  if (m_taskName.empty()) return 0;

  // Open RegisteredTasks and create (or open) the task's key below it.
  if (OpenRegisteredTasksForWriting() == VYR_NO_KEY) return 0;
  vyr_reg::Key key;
  if (vyr_reg::CreateKey(m_parentKey, m_taskName.c_str(), KEY_SET_VALUE, false, &key) !=
      ERROR_SUCCESS) {
    return 0;
  }

  // Write every field in this order; the first failure ends the chain and leaves the rest as
  // they were.
  using namespace vyr_tree;
  const HKEY k = key.get();
  const bool written =
      m_registry.WriteValue(k, kExeValue, m_execPath, REG_EXPAND_SZ) != 0 &&
      m_registry.WriteValue(k, kInpValue, m_stdinFile, REG_EXPAND_SZ) != 0 &&
      m_registry.WriteValue(k, kOutValue, m_stdoutFile, REG_EXPAND_SZ) != 0 &&
      m_registry.WriteValue(k, kErrValue, m_stderrFile, REG_EXPAND_SZ) != 0 &&
      m_registry.WriteValue(k, kParValue, m_taskParam, REG_EXPAND_SZ) != 0 &&
      m_registry.WriteValue(k, kCwdValue, m_workDir, REG_EXPAND_SZ) != 0 &&
      m_registry.WriteValue(k, kExternalValue, m_extTaskStat, REG_SZ) != 0 &&
      m_registry.WriteValue(k, kSubSystemValue, m_subSystemType, REG_SZ) != 0 &&
      m_registry.WriteValue(k, kOrderValue, m_startupOrder, REG_SZ) != 0 &&
      m_registry.WriteValue(k, kSkipDuringStartupValue, m_skip) != 0 &&
      m_registry.WriteValue(k, kWaitForInitTimeValue, m_waitForInitTime) != 0 &&
      m_registry.WriteValue(k, kAutoRestartValue, m_autoRestart) != 0 &&
      m_registry.WriteValue(k, kMaxRetriesValue, static_cast<DWORD>(m_maxRetries)) != 0 &&
      m_registry.WriteValue(k, kRestartIntervalValue, static_cast<DWORD>(m_restartInterval)) != 0 &&
      m_registry.WriteValue(k, kRetryCountValue, static_cast<DWORD>(m_retryCount)) != 0 &&
      m_registry.WriteValue(k, kLastRestartValue, static_cast<DWORD>(m_lastRestart)) != 0 &&
      m_registry.WriteValue(k, kFirstRestartValue, static_cast<DWORD>(m_firstRestart)) != 0 &&
      m_registry.WriteValue(k, kProcessorAffinityValue, static_cast<DWORD>(m_processorAffinity)) !=
          0 &&
      m_registry.WriteValue(k, kProcessPriorityValue, static_cast<DWORD>(m_processPriority)) != 0;

  // The object keeps the task's key, whatever the writes gave.
  vyr_reg::Adopt(m_taskKey, std::move(key));
  // A chain that stopped early left the task half written: the caller must learn that the
  // registration did not take, so it is not reported as done.
  return written ? 1 : 0;
}

int CVyrTaskReg::RemoveTask() {
  if (m_taskName.empty()) return 0;
  // The object lets its own key of the task go before the key is deleted.
  vyr_reg::CloseField(m_taskKey);
  return m_registry.DeleteKey(HKEY_LOCAL_MACHINE,
                              vyr_tree::RegisteredTaskPath(m_registry.GroupKeyName(), m_taskName));
}

int CVyrTaskReg::SetSkipDuringStartup(int skip) {
  // Without a name the flag would land in the RegisteredTasks key itself.
  if (m_taskName.empty()) return 0;
  const std::string path = vyr_tree::RegisteredTaskPath(m_registry.GroupKeyName(), m_taskName);
  return CVyrRegistry::OpenKeyAndWriteValue(HKEY_LOCAL_MACHINE, path.c_str(),
                                            vyr_tree::kSkipDuringStartupValue, skip, 1);
}

int CVyrTaskReg::IsExecPathValid() {
  char expanded[kExecExpandSize];
  const char* path = m_execPath.c_str();
  if (v40_expand_var(m_execPath.c_str(), expanded) == 0) path = expanded;
  return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES ? 1 : 0;
}
