// task_restart.cpp: CVyrTaskReg's restart bookkeeping and the group's watch list, both read by
// the restart supervisor outside the library.
#include <windows.h>

#include <string>
#include <utility>

#include "VyrWin32Util.h"
#include "registry/key_transaction.h"
#include "registry/owned_key.h"
#include "registry/product_tree.h"
#include "registry/text_helpers.h"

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

  // Open RegisteredTasks and the task's key below it, as a full update does.
  if (OpenRegisteredTasksForWriting() == VYR_NO_KEY) return;
  vyr_reg::Key key;
  if (vyr_reg::CreateKey(m_parentKey, m_taskName.c_str(), KEY_SET_VALUE, false, &key) !=
      ERROR_SUCCESS) {
    return;
  }

  // Write the five bookkeeping values; the first failed write ends the chain.
  using namespace vyr_tree;
  const HKEY k = key.get();
  (void)(m_registry.WriteValue(k, kMaxRetriesValue, static_cast<DWORD>(m_maxRetries)) != 0 &&
         m_registry.WriteValue(k, kRestartIntervalValue, static_cast<DWORD>(m_restartInterval)) !=
             0 &&
         m_registry.WriteValue(k, kRetryCountValue, static_cast<DWORD>(m_retryCount)) != 0 &&
         m_registry.WriteValue(k, kLastRestartValue, static_cast<DWORD>(m_lastRestart)) != 0 &&
         m_registry.WriteValue(k, kFirstRestartValue, static_cast<DWORD>(m_firstRestart)) != 0);
  vyr_reg::Adopt(m_taskKey, std::move(key));
}

int CVyrTaskReg::UpdateWatchList(DWORD pid) {
  // Without a name the entry's values would land in the WatchList key itself.
  if (m_taskName.empty()) return 0;

  // The group's WatchList key is made on first use.
  const std::string path = vyr_tree::WatchListPath(m_registry.GroupKeyName());
  vyr_reg::Key watchList;
  if (vyr_reg::CreateKey(HKEY_LOCAL_MACHINE, path.c_str(), KEY_WRITE, false, &watchList) !=
      ERROR_SUCCESS) {
    return 0;
  }

  // The entry names a process of this boot only, so it is volatile: it does not outlive a
  // restart. It is written in one transaction, so that the supervisor never reads an entry
  // whose values are still being written.
  vyr_reg::KeyTransaction transaction;
  vyr_reg::Key entry;
  if (transaction.CreateKey(watchList.get(), m_taskName.c_str(), KEY_SET_VALUE, true, &entry) !=
      ERROR_SUCCESS) {
    return 0;
  }

  // The process id, then the executable it runs.
  const std::string pidText = vyr_text::Line("PID=%ld", static_cast<long>(static_cast<LONG>(pid)));
  if (m_registry.WriteValue(entry.get(), vyr_tree::kPidValue, pidText, REG_SZ) != 0) {
    m_registry.WriteValue(entry.get(), vyr_tree::kExeValue, m_execPath, REG_SZ);
  }
  entry.Close();
  // An entry whose commit failed was never made.
  return transaction.Commit() == ERROR_SUCCESS ? 1 : 0;
}

int CVyrTaskReg::RemoveFromWatchList(const char* name) {
  // An empty name would address the WatchList key itself.
  if (name == nullptr || name[0] == '\0') return 0;
  const std::string path = vyr_tree::WatchEntryPath(m_registry.GroupKeyName(), name);
  return RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str()) == ERROR_SUCCESS ? 1 : 0;
}
