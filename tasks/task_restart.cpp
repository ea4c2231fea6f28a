// task_restart.cpp: CVyrTaskReg's restart bookkeeping and the group's watch list, both read by
// the restart supervisor outside the library.
#include <windows.h>

#include <string>

#include "VyrWin32Util.h"
#include "tasks/task_text.h"

namespace {

const char kWatchList[] = "\\WatchList";

}  // namespace

void CVyrTaskReg::SetMaxRetries(LONG value) { m_maxRetries = value; }
void CVyrTaskReg::SetRestartInterval(LONG value) { m_restartInterval = value; }
void CVyrTaskReg::SetRetryCount(LONG value) { m_retryCount = value; }
void CVyrTaskReg::SetLastRestartTime(LONG value) { m_lastRestart = value; }
void CVyrTaskReg::SetFirstRestartTime(LONG value) { m_firstRestart = value; }
void CVyrTaskReg::SetProcessorAffinity(LONG value) { m_processorAffinity = value; }
void CVyrTaskReg::SetProcessPriority(LONG value) { m_processPriority = value; }

void CVyrTaskReg::UpdateAutoRestartSettings() {
  // Without a name the values would land in the RegisteredTasks key itself.
  if (m_taskName.empty()) return;
  if (OpenRegisteredTasksForWriting() == VYR_NO_KEY) return;
  HKEY key = VYR_NO_KEY;
  if (m_registry.CreateKey(m_parentKey, m_taskName, &key, KEY_SET_VALUE, 0) == 0) return;
  // The first failed write ends the chain.
  (void)(m_registry.WriteValue(key, "MaxRetries", static_cast<DWORD>(m_maxRetries)) != 0 &&
         m_registry.WriteValue(key, "RestartInterval", static_cast<DWORD>(m_restartInterval)) !=
             0 &&
         m_registry.WriteValue(key, "RetryCount", static_cast<DWORD>(m_retryCount)) != 0 &&
         m_registry.WriteValue(key, "LastRestart", static_cast<DWORD>(m_lastRestart)) != 0 &&
         m_registry.WriteValue(key, "FirstRestart", static_cast<DWORD>(m_firstRestart)) != 0);
  if (m_taskKey != VYR_NO_KEY) RegCloseKey(m_taskKey);
  m_taskKey = key;
}

int CVyrTaskReg::UpdateWatchList(DWORD pid) {
  // Without a name the entry's values would land in the WatchList key itself.
  if (m_taskName.empty()) return 0;
  const std::string path = m_registry.GroupKeyName() + kWatchList;
  HKEY watchList = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_WRITE, nullptr, &watchList, nullptr) != ERROR_SUCCESS) {
    return 0;
  }
  // The entry names a process of this boot only, so it does not outlive a restart.
  HKEY entry = VYR_NO_KEY;
  if (m_registry.CreateKey(watchList, m_taskName, &entry, KEY_SET_VALUE, 1) == 0) {
    RegCloseKey(watchList);
    return 0;
  }
  const std::string pidText = vyr_text::Line("PID=%ld", static_cast<long>(static_cast<LONG>(pid)));
  if (m_registry.WriteValue(entry, vyr_task::kPidValue, pidText, REG_SZ) != 0) {
    m_registry.WriteValue(entry, vyr_task::kExeValue, m_execPath, REG_SZ);
  }
  RegCloseKey(entry);
  RegCloseKey(watchList);
  return 1;
}

int CVyrTaskReg::RemoveFromWatchList(const char* name) {
  // An empty name would address the WatchList key itself.
  if (name == nullptr || name[0] == '\0') return 0;
  const std::string path = m_registry.GroupKeyName() + kWatchList + "\\" + name;
  return RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str()) == ERROR_SUCCESS ? 1 : 0;
}
