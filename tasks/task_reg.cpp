// task_reg.cpp: CVyrTaskReg as a view of one registered task: binding by name, reading the
// task's values, the getters and the two descriptions.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "VyrWin32Functions.h"
#include "VyrWin32Util.h"
#include "registry/owned_key.h"
#include "registry/product_tree.h"
#include "tasks/task_binding.h"
#include "tasks/task_text.h"

using vyr_task::kEventLineSize;
using vyr_task::OrPlaceholder;
using vyr_text::Line;

namespace {

// Reads a 32-bit value into a signed field, taking its bits as they are.
void ReadSigned(CVyrRegistry& registry, HKEY key, const char* name, LONG& field) {
  // The value goes into a local first, so a read that gives 0 leaves the field as it was. The cast
  // keeps the bit pattern: a stored 0xFFFFFFFF comes out as -1, and UpdateTask's opposite cast
  // writes it back as 0xFFFFFFFF.
  DWORD value = 0;
  if (registry.ReadValue(key, name, value, 0) != 0) field = static_cast<LONG>(value);
}

}  // namespace

CVyrTaskReg::CVyrTaskReg() : CVyrTaskReg(std::string(), std::string()) {}

CVyrTaskReg::CVyrTaskReg(const std::string& group) : CVyrTaskReg(group, std::string()) {}

// The two shorter constructors end here, so every object starts from the same defaults. No key is
// opened yet: both handles stay VYR_NO_KEY until UseTaskName or one of the writing methods fills
// them.
CVyrTaskReg::CVyrTaskReg(const std::string& group, const std::string& version)
    : m_parentKey(VYR_NO_KEY),
      m_taskKey(VYR_NO_KEY),
      m_skip(0),
      m_waitForInitTime(0),
      m_autoRestart(0),
      m_lastSysError(0),
      m_maxRetries(0),
      m_restartInterval(0),
      m_retryCount(0),
      m_lastRestart(0),
      m_firstRestart(0),
      m_processorAffinity(0),
      m_processPriority(1),
      m_appliedAffinity(-1),
      m_processInfo() {
  // The group has to be settled before any other method runs, because the registry paths are built
  // from m_registry.GroupKeyName().
  m_registry.ResolveGroup(group, version);
}

// The object owns both key handles for its whole life; the task's key is let go before its parent.
CVyrTaskReg::~CVyrTaskReg() {
  vyr_reg::CloseField(m_taskKey);
  vyr_reg::CloseField(m_parentKey);
}

// Binds the object to a task that is already registered, without loading its values; that is
// ReadReg's work. Bind with readOnly nonzero before reading, since KEY_WRITE by itself carries no
// right to query values.
int CVyrTaskReg::UseTaskName(const char* name, int readOnly) {
  // An empty name would address the RegisteredTasks key itself.
  if (name == nullptr || name[0] == '\0') return 0;
  // A reader only asks whether the task is there; a writer expects it, so its miss is reported.
  const std::string path = vyr_tree::RegisteredTaskPath(m_registry.GroupKeyName(), name);
  if (vyr_task::BindTaskKey(m_registry, m_parentKey, m_taskKey, path,
                            readOnly != 0 ? KEY_READ : KEY_WRITE, readOnly == 0 ? 1 : 0) == 0) {
    return 0;
  }
  // Stored only once the key is bound, so a failed call leaves the earlier name in place, and
  // UpdateTask and RemoveTask go on acting on that one.
  m_taskName = name;
  return 1;
}

// Needs a key bound by UseTaskName. The result is 1 whatever the single reads give, so it does not
// tell that the values were found. The six values read with expand are the ones UpdateTask writes
// as REG_EXPAND_SZ; the three texts after them are written as REG_SZ and are read with 0.
int CVyrTaskReg::ReadReg(int expand) {
  using namespace vyr_tree;
  m_registry.ReadValue(m_taskKey, kExeValue, m_execPath, expand, 1);
  m_registry.ReadValue(m_taskKey, kOutValue, m_stdoutFile, expand, 1);
  m_registry.ReadValue(m_taskKey, kInpValue, m_stdinFile, expand, 1);
  m_registry.ReadValue(m_taskKey, kErrValue, m_stderrFile, expand, 1);
  m_registry.ReadValue(m_taskKey, kParValue, m_taskParam, expand, 1);
  m_registry.ReadValue(m_taskKey, kCwdValue, m_workDir, expand, 1);
  m_registry.ReadValue(m_taskKey, kExternalValue, m_extTaskStat, 0, 1);
  m_registry.ReadValue(m_taskKey, kOrderValue, m_startupOrder, 0, 1);
  // Older tasks have no subsystem; that is not worth a report.
  m_registry.ReadValue(m_taskKey, kSubSystemValue, m_subSystemType, 0, 0);
  m_registry.ReadValue(m_taskKey, kSkipDuringStartupValue, m_skip, 0);
  m_registry.ReadValue(m_taskKey, kWaitForInitTimeValue, m_waitForInitTime, 0);
  m_registry.ReadValue(m_taskKey, kAutoRestartValue, m_autoRestart, 0);
  // The signed fields go through ReadSigned and keep their present content when a read fails: in a
  // new object that is 1 for the priority and 0 for the others.
  ReadSigned(m_registry, m_taskKey, kMaxRetriesValue, m_maxRetries);
  ReadSigned(m_registry, m_taskKey, kRestartIntervalValue, m_restartInterval);
  ReadSigned(m_registry, m_taskKey, kRetryCountValue, m_retryCount);
  ReadSigned(m_registry, m_taskKey, kLastRestartValue, m_lastRestart);
  ReadSigned(m_registry, m_taskKey, kFirstRestartValue, m_firstRestart);
  ReadSigned(m_registry, m_taskKey, kProcessorAffinityValue, m_processorAffinity);
  ReadSigned(m_registry, m_taskKey, kProcessPriorityValue, m_processPriority);
  return 1;
}

// Judges the argument alone, not the name this object is bound to. Case does not matter, and null
// gives 0.
int CVyrTaskReg::IsTaskPDServer(const char* name) {
  return name != nullptr && vyr_task::EqualNoCase(name, "TSK_PD_SERVER") ? 1 : 0;
}

int CVyrTaskReg::IsSubsystemRegistered() { return 0; }

// The flag is kept as text, "TRUE" or "FALSE" when SetTaskFields sets it. Any other text, an empty
// one included, counts as not external.
int CVyrTaskReg::IsExternalTask() { return vyr_task::EqualNoCase(m_extTaskStat, "TRUE") ? 1 : 0; }

// Shows the fields as they stand in memory, after the registry's own dump; nothing is read again.
// The skip flag, the wait time and the two restart times are not among the lines.
void CVyrTaskReg::Dump(VyrDumpCallback callback) {
  m_registry.Dump(callback);
  const std::string lines[] = {
      "\nEntry Type       = Registered Task",
      Line("Task Name        = %s", m_taskName.c_str()),
      Line("Subsystem Type   = %s", m_subSystemType.c_str()),
      Line("Executable Path  = %s", m_execPath.c_str()),
      Line("Command line     = %s", OrPlaceholder(m_taskParam, "<none>")),
      Line("Output File      = %s", OrPlaceholder(m_stdoutFile, "<default>")),
      Line("Error File       = %s", OrPlaceholder(m_stderrFile, "<default>")),
      Line("Input File       = %s", OrPlaceholder(m_stdinFile, "<none>")),
      Line("Work directory   = %s", OrPlaceholder(m_workDir, "<default>")),
      Line("Is external task = %s", m_extTaskStat.c_str()),
      Line("Startup Order    = %s", m_startupOrder.c_str()),
      Line("Auto restart     = %d", static_cast<int>(m_autoRestart)),
      Line("Max retries      = %d", static_cast<int>(m_maxRetries)),
      Line("Retry count      = %d", static_cast<int>(m_retryCount)),
      Line("Restart interval   = %d", static_cast<int>(m_restartInterval)),
      Line("Processor Affinity   = %d", static_cast<int>(m_processorAffinity)),
      Line("Process Priority   = %d", static_cast<int>(m_processPriority)),
  };
  for (const std::string& line : lines) vyr_text::Emit(callback, line);
}

void CVyrTaskReg::Dump2EventLog() {
  // Slots 0 to 6 are filled by DescribeTaskCommand and 7 to 14 below. A new line means raising the
  // 15 here, in the pointer array, in its loop and in the report call together.
  char lines[15][kEventLineSize];
  vyr_task::DescribeTaskCommand(lines, m_taskName, m_execPath, m_taskParam, m_stdoutFile,
                                m_stderrFile, m_stdinFile, m_workDir);
  // snprintf cuts a longer text to fit kEventLineSize, terminating zero included.
  std::snprintf(lines[7], kEventLineSize, "Is external task = %s", m_extTaskStat.c_str());
  std::snprintf(lines[8], kEventLineSize, "Startup Order    = %s", m_startupOrder.c_str());
  std::snprintf(lines[9], kEventLineSize, "Auto restart     = %d", static_cast<int>(m_autoRestart));
  std::snprintf(lines[10], kEventLineSize, "Max retries      = %d", static_cast<int>(m_maxRetries));
  std::snprintf(lines[11], kEventLineSize, "Retry count      = %d", static_cast<int>(m_retryCount));
  std::snprintf(lines[12], kEventLineSize, "Restart interval = %d",
                static_cast<int>(m_restartInterval));
  std::snprintf(lines[13], kEventLineSize, "Processor Affinity = %d",
                static_cast<int>(m_processorAffinity));
  std::snprintf(lines[14], kEventLineSize, "Process Priority = %d",
                static_cast<int>(m_processPriority));
  const char* strings[15];
  // The pointers refer to the local buffers, which therefore have to last until the event is
  // reported.
  for (int i = 0; i < 15; ++i) strings[i] = lines[i];
  HarvelReportEvent(EVENTLOG_INFORMATION_TYPE, VYR_EVENT_REGISTERED_TASK_DUMP, 15, strings);
}

// The text getters lend a pointer into the object's own string. It is never null, but it holds
// only until that field is changed or the object is destroyed, so copy what must last longer.
const char* CVyrTaskReg::GetTaskName() const { return m_taskName.c_str(); }
const char* CVyrTaskReg::GetExecPath() const { return m_execPath.c_str(); }
const char* CVyrTaskReg::GetStdinFile() const { return m_stdinFile.c_str(); }
const char* CVyrTaskReg::GetStdoutFile() const { return m_stdoutFile.c_str(); }
const char* CVyrTaskReg::GetStderrFile() const { return m_stderrFile.c_str(); }
const char* CVyrTaskReg::GetTaskParam() const { return m_taskParam.c_str(); }
const char* CVyrTaskReg::GetWorkDir() const { return m_workDir.c_str(); }
const char* CVyrTaskReg::GetExtTaskStat() const { return m_extTaskStat.c_str(); }
const char* CVyrTaskReg::GetStartupOrderA() const { return m_startupOrder.c_str(); }

DWORD CVyrTaskReg::GetStartupOrder() const {
  if (m_startupOrder.empty()) return 0;
  // atoi stops at the first character that is no digit: "12x" gives 12 and "abc" gives 0, the same
  // as an empty order. A negative order wraps: "-1" becomes 4294967295.
  return static_cast<DWORD>(std::atoi(m_startupOrder.c_str()));
}

const char* CVyrTaskReg::SubSystemType() const { return m_subSystemType.c_str(); }
// Hands out the stored number itself, so test for nonzero, not for 1. SetSkipDuringStartup writes
// to the registry only; its change shows here after the next ReadReg.
int CVyrTaskReg::IsDisabled() const { return static_cast<int>(m_skip); }
DWORD CVyrTaskReg::GetWaitForInitTime() const { return m_waitForInitTime; }
int CVyrTaskReg::GetAutoRestart() const { return static_cast<int>(m_autoRestart); }
// The numeric getters from here on give the fields in memory. A value changed by a setter reaches
// the registry only through UpdateTask or, for the retry and restart values,
// UpdateAutoRestartSettings.
LONG CVyrTaskReg::GetMaxRetries() const { return m_maxRetries; }
LONG CVyrTaskReg::GetRestartInterval() const { return m_restartInterval; }
LONG CVyrTaskReg::GetRetryCount() const { return m_retryCount; }
LONG CVyrTaskReg::GetLastRestartTime() const { return m_lastRestart; }
LONG CVyrTaskReg::GetFirstRestartTime() const { return m_firstRestart; }
LONG CVyrTaskReg::GetProcessorAffinity() const { return m_processorAffinity; }
LONG CVyrTaskReg::GetProcessPriority() const { return m_processPriority; }
DWORD CVyrTaskReg::LastSysError() const { return m_lastSysError; }
const char* CVyrTaskReg::GetErrorMessage() const { return m_errorMessage.c_str(); }
