// VyrWin32Util.h: the library's exported classes: registry views of a product's groups,
// registered and running tasks, subsystems, record-load files and the lists over them.
#ifndef VYRWIN32UTIL_H
#define VYRWIN32UTIL_H

#include <windows.h>

#include <string>
#include <vector>

#include "VyrWin32UtilExport.h"

// Dump callback: called once per line, without a trailing line end.
typedef void (*VyrDumpCallback)(const char* line);

// ---- Registry access and typed values (registry/) ----
// One group's branch of the product's registry tree below HKEY_LOCAL_MACHINE:
// "Software\OrvekSoft\Quillmar.40\<version>\<group>". A key that is not open is held as
// VYR_NO_KEY (all bits set), never 0; the object closes the keys it holds when destroyed.
#define VYR_NO_KEY ((HKEY)(LONG_PTR)-1)

class VYRWIN32UTIL_API CVyrRegistry {
 public:
  // The group of HARVEL_GROUP_NAME (empty when unset) and the version of QUILLMAR40_VERSION,
  // else "17.0"; no key is opened.
  CVyrRegistry();
  // openKeys non-zero opens the product key and the group key for reading; a key that does
  // not open is reported and held as VYR_NO_KEY.
  explicit CVyrRegistry(int openKeys);
  // An empty group name comes from HARVEL_GROUP_NAME.
  CVyrRegistry(std::string groupName, int openKeys);
  // Closes the keys the object holds.
  ~CVyrRegistry();
  // The object owns its key handles: it is neither copied nor assigned.
  CVyrRegistry(const CVyrRegistry&) = delete;
  CVyrRegistry& operator=(const CVyrRegistry&) = delete;

  // For the library's own classes, not for outside callers: fixes version, group name and
  // group path (empty arguments come from QUILLMAR40_VERSION, else "17.0", and
  // HARVEL_GROUP_NAME). Used while neither key is open.
  void ResolveGroup(std::string groupName, std::string version);
  // For the library's own classes: HARVEL_GROUP_FOLDER_NAME, kept once it has been found.
  std::string GroupFolder();

  // "<product key>\<version>\<group>", the group's key path below HKEY_LOCAL_MACHINE.
  std::string GroupKeyName();
  // "Software\OrvekSoft\Quillmar.40", the product key path.
  std::string HarvelKeyName();
  // The group name and the version the object was bound to.
  std::string GroupName();
  std::string HarvelVersion();
  // The group key and the product key opened at construction, else VYR_NO_KEY. The handles
  // stay the object's: callers must not close them.
  HKEY GroupKey();
  HKEY HarvelKey();

  // Thin wrappers; they neither use nor change the object's fields. OpenRegKey gives
  // VYR_NO_KEY on failure and reports it when report is exactly 1; the caller closes a
  // returned key.
  HKEY OpenRegKey(HKEY parent, const char* subKey, DWORD access, int report);
  // Creates or opens subKey (volatile when isVolatile is non-zero): 1 and *key, which the
  // caller closes, or 0 with nothing reported.
  int CreateKey(HKEY parent, const std::string& subKey, HKEY* key, DWORD access, DWORD isVolatile);
  // Deletes subKey, which must have no subkeys: 1, or 0 reported as "RegDeleteKey".
  int DeleteKey(HKEY parent, const std::string& subKey);

  // Typed values under a key the caller holds. report acts only when exactly 1, expand only
  // when exactly 1. The list form returns the registry status (0 on success) and appends
  // to the list; the others return 1/0 and leave the output as it was on failure.
  // A text of up to 1204 bytes; a REG_EXPAND_SZ text expanded when expand is 1 (an expansion
  // that fails or does not fit gives 0). Failures are reported as "RegQueryValueEx".
  int ReadValue(HKEY key, const char* name, std::string& value, int expand, int report);
  // The first four bytes of the value, little-endian, whatever its type (shorter data leaves
  // the upper bytes 0).
  int ReadValue(HKEY key, const char* name, DWORD& value, int report);
  // Appends the texts of a REG_MULTI_SZ value, or a non-empty REG_SZ/REG_EXPAND_SZ text
  // (unexpanded); other types append nothing. At most 4096 bytes are read.
  int ReadValue(HKEY key, const char* name, std::vector<std::string>& values, int report);
  // The first eight bytes of the value, little-endian.
  int ReadValue(HKEY key, const char* name, FILETIME& value, int report);
  // REG_DWORD; not reported.
  int WriteValue(HKEY key, std::string name, DWORD value);
  // The text with its terminating zero, as type (REG_SZ, REG_EXPAND_SZ); not reported.
  int WriteValue(HKEY key, std::string name, std::string value, DWORD type);
  // size bytes of data as type; a failure is reported as "RegSetValueEx" when report is 1.
  int WriteValue(HKEY key, std::string name, DWORD type, const BYTE* data, DWORD size, int report);
  // Eight bytes, little-endian, as REG_BINARY; not reported.
  int WriteValue(HKEY key, std::string name, FILETIME value);

  // The same under a key path that is opened (read) or created (write) and closed again.
  // Texts are read unexpanded and written as REG_SZ; numbers are written as REG_DWORD.
  static int OpenKeyAndReadValue(HKEY root, const char* subKey, const char* name,
                                 std::string& value, int report);
  static int OpenKeyAndReadValue(HKEY root, const char* subKey, const char* name, DWORD& value,
                                 int report);
  static int OpenKeyAndReadValue(HKEY root, const char* subKey, const char* name, int& value,
                                 int report);
  static int OpenKeyAndWriteValue(HKEY root, const char* subKey, const char* name,
                                  const char* value, int report);
  static int OpenKeyAndWriteValue(HKEY root, const char* subKey, const char* name, DWORD value,
                                  int report);
  static int OpenKeyAndWriteValue(HKEY root, const char* subKey, const char* name, int value,
                                  int report);

  // The group's "AUTO_START" flag: 1 when it reads "TRUE" (any case) through the group key
  // opened at construction, else 0. SetAutoStart writes "TRUE" only for exactly 1.
  int GetAutoStart();
  int SetAutoStart(int on);

  // Writes the product key path and the group path; a null callback prints with puts.
  void Dump(VyrDumpCallback callback);

 private:
  std::string m_version;
  std::string m_groupName;
  std::string m_harvelKeyName;
  HKEY m_harvelKey;
  std::string m_groupPath;
  HKEY m_groupKey;
  std::string m_groupFolder;
};

// ---- Registered tasks and running tasks (tasks/) ----
// One registered task of a group: the key <group key>\RegisteredTasks\<task name>, read into
// the object, changed in memory and written back, launched as a process, and kept on the
// group's watch list while it auto-restarts.
class VYRWIN32UTIL_API CVyrTaskReg {
 public:
  // Bound to the group and version (empty ones from the environment, as CVyrRegistry);
  // every field at its initial value, no key open.
  CVyrTaskReg();
  explicit CVyrTaskReg(const std::string& group);
  CVyrTaskReg(const std::string& group, const std::string& version);
  // Closes the keys the object holds.
  ~CVyrTaskReg();
  // The object owns its key handles: it is neither copied nor assigned.
  CVyrTaskReg(const CVyrTaskReg&) = delete;
  CVyrTaskReg& operator=(const CVyrTaskReg&) = delete;

  // Binds the object to an existing task; readOnly non-zero opens it for reading and is quiet
  // about a missing task. 0 for an empty name, a missing group (reported) or task; the task
  // name then stays as it was.
  int UseTaskName(const char* name, int readOnly);
  // Fills the fields from the bound task key; always 1. expand 1 expands REG_EXPAND_SZ paths.
  // A value that is missing leaves its field; the path, external and order values report it.
  int ReadReg(int expand);
  // 1 when name is "TSK_PD_SERVER" (any case), else 0.
  int IsTaskPDServer(const char* name);
  // Always 0.
  int IsSubsystemRegistered();
  // 1 when the external text is "TRUE" (any case), else 0.
  int IsExternalTask();
  // The two registry lines and the task's fields, one line each.
  void Dump(VyrDumpCallback callback);
  // The task's description as one information event (0x40001071), fifteen strings.
  void Dump2EventLog();

  // The fields as they stand; texts point into the object and stay valid until the field
  // changes. GetStartupOrder is the order text's leading number (0 when it has none).
  const char* GetTaskName() const;
  const char* GetExecPath() const;
  const char* GetStdinFile() const;
  const char* GetStdoutFile() const;
  const char* GetStderrFile() const;
  const char* GetTaskParam() const;
  const char* GetWorkDir() const;
  const char* GetExtTaskStat() const;
  const char* GetStartupOrderA() const;
  DWORD GetStartupOrder() const;
  const char* SubSystemType() const;
  int IsDisabled() const;
  DWORD GetWaitForInitTime() const;
  int GetAutoRestart() const;
  LONG GetMaxRetries() const;
  LONG GetRestartInterval() const;
  LONG GetRetryCount() const;
  LONG GetLastRestartTime() const;
  LONG GetFirstRestartTime() const;
  LONG GetProcessorAffinity() const;
  LONG GetProcessPriority() const;
  DWORD LastSysError() const;
  const char* GetErrorMessage() const;

  // Registration: the setters fill the object only (an empty task name derives "TSK_" and the
  // first four characters of the executable's file name); UpdateTask writes it.
  int SetTaskParams(const std::string& exec, const std::string& taskName,
                    const std::string& subSystem, const std::string& stdoutFile,
                    const std::string& stdinFile, const std::string& stderrFile,
                    const std::string& params, const std::string& workDir, int external,
                    LONG startupOrder, int skip, LONG waitForInitTime);
  int SetTaskParams(const std::string& exec, const std::string& taskName,
                    const std::string& subSystem, const std::string& stdoutFile,
                    const std::string& stdinFile, const std::string& stderrFile,
                    const std::string& params, const std::string& workDir, int external,
                    LONG startupOrder, int skip, LONG waitForInitTime, int autoRestart,
                    LONG maxRetries, LONG restartInterval);
  int SetTaskParams2(const std::string& exec, const std::string& taskName,
                     const std::string& subSystem, const std::string& stdoutFile,
                     const std::string& stdinFile, const std::string& stderrFile,
                     const std::string& params, const std::string& workDir, int external,
                     LONG startupOrder, int skip, LONG waitForInitTime, int autoRestart,
                     LONG maxRetries, LONG restartInterval, LONG processorAffinity);
  int SetTaskParams3(const std::string& exec, const std::string& taskName,
                     const std::string& subSystem, const std::string& stdoutFile,
                     const std::string& stdinFile, const std::string& stderrFile,
                     const std::string& params, const std::string& workDir, int external,
                     LONG startupOrder, int skip, LONG waitForInitTime, int autoRestart,
                     LONG maxRetries, LONG restartInterval, LONG processorAffinity,
                     LONG processPriority);
  // Each setter gives 1, or 0 (with a line on standard output) for an empty executable,
  // leaving every field as it was. A negative wait-for-init time keeps the field. SetTaskParam
  // also sets auto restart 0, 5 retries, interval 10 and processor affinity 0.
  int SetTaskParam(const std::string& exec, const std::string& taskName,
                   const std::string& stdoutFile, const std::string& stdinFile,
                   const std::string& stderrFile, const std::string& params,
                   const std::string& workDir, int external, LONG startupOrder);
  // Writes every field under <group>\RegisteredTasks\<task> (the RegisteredTasks key must
  // exist; its failed open is reported). 1 when every value was written, 0 when the key or
  // any value could not be (the values after the failed one are not written).
  int UpdateTask();
  // Deletes the task's key: 1, or 0 for an unnamed object or a failed delete (reported).
  // The fields stay, so that UpdateTask writes the task back.
  int RemoveTask();
  // Writes SkipDuringStartup straight to the registry; the object's skip flag stays. 0 for an
  // unnamed object or a failed write (reported).
  int SetSkipDuringStartup(int skip);
  // 1 when the executable path (expanded by the runtime library where it can be) names an
  // existing file or folder.
  int IsExecPathValid();

  // Restart bookkeeping, stored for a restart supervisor outside the library. The setters
  // change the field alone, in memory.
  void SetMaxRetries(LONG value);
  void SetRestartInterval(LONG value);
  void SetRetryCount(LONG value);
  void SetLastRestartTime(LONG value);
  void SetFirstRestartTime(LONG value);
  void SetProcessorAffinity(LONG value);
  void SetProcessPriority(LONG value);
  // Writes the five bookkeeping values alone into the task's key; the first failed write ends
  // the chain. Nothing for an unnamed object.
  void UpdateAutoRestartSettings();
  // Writes the volatile entry <group>\WatchList\<task> with "PID=<pid>" and the executable,
  // creating WatchList when missing. 1 once the entry's key exists; 0 for an unnamed object or
  // a key that cannot be created. Nothing is reported.
  int UpdateWatchList(DWORD pid);
  // Deletes <group>\WatchList\<name>: 1, else 0 (not reported).
  int RemoveFromWatchList(const char* name);

  // Launch: an external task is started, recorded under RunningTasks and left running, any
  // other task is waited for. 1 when the last system error is 0 afterwards; on failure
  // LastSysError and GetErrorMessage tell the step that failed. An external task whose
  // running-task entry cannot be written is ended again and the launch fails with the write's
  // error. Run is RunEx(0); RunEx(1) sleeps the wait-for-init time after an external start.
  int Run();
  int RunEx(int waitForInit);

 private:
  int CreateTaskEvent(HANDLE* event);
  int OpenInputFile(LPSECURITY_ATTRIBUTES attributes, HANDLE* file);
  int OpenOutputFile(LPSECURITY_ATTRIBUTES attributes, HANDLE* file);
  int OpenErrorFile(LPSECURITY_ATTRIBUTES attributes, HANDLE* file);
  int OpenAppendFile(const std::string& path, const char* what, LPSECURITY_ATTRIBUTES attributes,
                     HANDLE* file);
  std::string DefaultOutputFile();
  std::string DefaultErrorFile();
  static DWORD AffinityMask(unsigned n);
  void LaunchProcess(int waitForInit, bool external);
  DWORD WriteRunningTask();
  void EndUntrackedProcess(HANDLE process);
  void SetTaskFields(const std::string& exec, const std::string& taskName,
                     const std::string& subSystem, const std::string& stdoutFile,
                     const std::string& stdinFile, const std::string& stderrFile,
                     const std::string& params, const std::string& workDir, int external,
                     LONG startupOrder, int skip, LONG waitForInitTime);
  HKEY OpenRegisteredTasksForWriting();

  CVyrRegistry m_registry;
  std::string m_taskName;
  HKEY m_parentKey;
  HKEY m_taskKey;
  std::string m_execPath;
  std::string m_stdinFile;
  std::string m_stdoutFile;
  std::string m_stderrFile;
  std::string m_taskParam;
  std::string m_workDir;
  std::string m_extTaskStat;
  std::string m_startupOrder;
  std::string m_subSystemType;
  DWORD m_skip;
  DWORD m_waitForInitTime;
  DWORD m_autoRestart;
  DWORD m_lastSysError;
  std::string m_errorMessage;
  LONG m_maxRetries;
  LONG m_restartInterval;
  LONG m_retryCount;
  LONG m_lastRestart;
  LONG m_firstRestart;
  LONG m_processorAffinity;
  LONG m_processPriority;
  LONG m_appliedAffinity;
  PROCESS_INFORMATION m_processInfo;
};

// One running task of a group: the entry <group key>\RunningTasks\<task name> that a launch
// wrote, and the task's process and named event.
class VYRWIN32UTIL_API CVyrTaskRun {
 public:
  // Bound to the group and version (empty ones from the environment); no key open.
  CVyrTaskRun();
  explicit CVyrTaskRun(const std::string& group);
  CVyrTaskRun(const std::string& group, const std::string& version);
  // Closes the keys the record holds.
  ~CVyrTaskRun();
  // The record owns its key handles: it is neither copied nor assigned.
  CVyrTaskRun(const CVyrTaskRun&) = delete;
  CVyrTaskRun& operator=(const CVyrTaskRun&) = delete;

  // Binds the record to <group>\RunningTasks\<name> (read or write access); a missing entry
  // is reported when report is 1, a missing group always. 0 leaves the former binding's name
  // and fields, with no entry key held.
  int UseTaskName(const char* name, int readOnly, int report);
  // Fills the fields from the bound entry (paths expanded); 0 while no task is bound. A
  // missing \EXE or \PID is reported when report is 1.
  int ReadReg(int report);
  // 1 while the recorded process is active and the task's named event exists.
  int IsRunning();
  // 1 when nothing needed stopping or the process was terminated with exit code 1067 (its
  // entry is then removed); 0 for an unbound record or a process that could not be ended
  // (reported). A live process that does not hold the task's event is left alone.
  int StopTask();
  // Deletes the entry: 1, or 0 for an unbound record or a failed delete (reported).
  int RemoveTask();
  // The number after "PID=" in the \PID text; 0 when the text is shorter than that.
  DWORD GetPid() const;
  // The two registry lines and the entry's fields, one line each.
  void Dump(VyrDumpCallback callback);
  // The entry's description as one information event (0x40001070), eight strings.
  void Dump2EventLog();

  // The fields as read; texts point into the record.
  const char* GetExecPath() const;
  const char* GetStdoutFile() const;
  const char* GetStderrFile() const;
  const char* GetStdinFile() const;
  const char* GetTaskParam() const;
  const char* GetWorkDir() const;
  const char* GetPidA() const;
  const char* SubSystemType() const;
  const char* GetProcessorAffinityA() const;
  DWORD LastSysError() const;
  const char* GetErrorMessage() const;

 private:
  HANDLE OpenRunningProcess(DWORD* access);

  CVyrRegistry m_registry;
  std::string m_taskName;
  HKEY m_groupKey;
  HKEY m_taskKey;
  std::string m_execPath;
  std::string m_stdinFile;
  std::string m_stdoutFile;
  std::string m_stderrFile;
  std::string m_taskParam;
  std::string m_workDir;
  std::string m_pid;
  std::string m_subSystem;
  std::string m_processorAffinity;
  DWORD m_lastSysError;
  std::string m_errorMessage;
};

// ---- Subsystems and record-load files (subsystems/) ----
// One subsystem of the installed version: its shutdown programs, record-load files and tasks,
// read from <product key>\<version>\SubSystems\<name>.
class VYRWIN32UTIL_API CVyrSubSystem {
 public:
  // Bound to <version>\SubSystems (an empty version from the environment, else "17.0") and,
  // when name is not empty, to that subsystem (a missing one reported).
  CVyrSubSystem();
  explicit CVyrSubSystem(const std::string& name);
  CVyrSubSystem(const std::string& name, const std::string& version);
  // Closes the key the record holds.
  ~CVyrSubSystem();
  // The record owns its key handle: it is neither copied nor assigned.
  CVyrSubSystem(const CVyrSubSystem&) = delete;
  CVyrSubSystem& operator=(const CVyrSubSystem&) = delete;

  // Binds the record to the subsystem's key: 1, or 0 for an empty name or a key that does not
  // open (reported when report is 1, always for the one-argument form); the former binding
  // then stays.
  int UseSubSystemName(const std::string& name, int report);
  int UseSubSystemName(const std::string& name);
  // Appends ShutdownCommand, RecloadFiles and TaskList to the lists and reads ShutdownOrder;
  // missing values change nothing. Always 1, also while unbound.
  int ReadReg();
  // 1 when there is at least one shutdown command and each, expanded, names an existing file.
  int IsSubSystemValid();
  // Runs each shutdown command (expanded, without arguments) to its end, one second apart;
  // a command whose expansion fails or does not fit is skipped. 1 when none ran, when the last
  // one run was started and waited for, or when its program is not installed; else 0.
  int ShutdownSubSystem();
  // The two registry lines, the name, the order and the three lists.
  void Dump(VyrDumpCallback callback);

  // Counts and items (counted from 1; an empty text out of range). GetDescription is the
  // subsystem's name; GetErrorMessage the line of the last command that exited non-zero.
  DWORD GetShutdownCount() const;
  const char* GetShutdownCommand(DWORD i) const;
  DWORD GetRecloadCount() const;
  const char* GetRecloadName(DWORD i) const;
  DWORD GetTaskCount() const;
  const char* GetTaskList(DWORD i) const;
  DWORD GetShutdownOrderNum() const;
  const char* GetDescription() const;
  const char* GetErrorMessage() const;

 private:
  void RunShutdownCommand(const char* command);

  CVyrRegistry m_registry;
  std::string m_name;
  HKEY m_key;
  std::vector<std::string> m_shutdownCommands;
  std::vector<std::string> m_recloadNames;
  std::vector<std::string> m_taskNames;
  DWORD m_shutdownOrder;
  DWORD m_lastStatus;
  std::string m_errorMessage;
};

// One registered record-load file of the installed version, read from
// <product key>\<version>\Default\Registered recload files\<name>.
class VYRWIN32UTIL_API CVyrRld {
 public:
  // Bound to <version>\Default\Registered recload files and, when name is not empty, to
  // that file's key (a missing one reported).
  CVyrRld();
  explicit CVyrRld(const std::string& name);
  CVyrRld(const std::string& name, const std::string& version);
  // Closes the key the record holds.
  ~CVyrRld();
  // The record owns its key handle: it is neither copied nor assigned.
  CVyrRld(const CVyrRld&) = delete;
  CVyrRld& operator=(const CVyrRld&) = delete;

  // Binds the record to the file's key: 1, or 0 for an empty name or a key that does not open
  // (reported); the former binding then stays.
  int UseRldName(const std::string& name);
  // Reads Description, appends DependList to the dependencies and reads Recommended; missing
  // values change nothing. Always 1, also while unbound.
  int ReadReg();
  // 1 when every dependency of the registered file name (default version), trimmed, exists as
  // $HARVELETC\<dependency>.rld; 0 without HARVELETC, for a file that is not registered or a
  // missing dependency. The record's own binding is not used.
  int CheckDependentRld(const std::string& name);
  // The two registry lines, name, description, recommendation and dependencies.
  void Dump(VyrDumpCallback callback);

  // Null while the record has no name.
  const char* GetRldName() const;
  const char* GetDescription() const;
  int IsRecommended() const;
  DWORD GetDependendRldCount() const;
  const char* GetDependendRldName(DWORD i) const;

 private:
  CVyrRegistry m_registry;
  std::string m_name;
  HKEY m_key;
  std::vector<std::string> m_dependencies;
  std::string m_description;
  DWORD m_recommended;
};

// ---- Lists and packed blocks (lists/) ----
// The subkeys of one key of a version's branch, each with an order number and its place in
// ascending order (an order position from 1; one byte, so it wraps after 255).
class VYRWIN32UTIL_API CVyrRegListEx : protected CVyrRegistry {
 public:
  // Lists <product key>\<version>\ (an empty version from the environment, else "17.0").
  CVyrRegListEx();
  // Lists <product key>\<version>\<listKeyName>; the third text is accepted and not used.
  CVyrRegListEx(const std::string& listKeyName, const std::string& version,
                const std::string& third);
  // Lists the key at path below HKEY_LOCAL_MACHINE, used unchanged; the key argument is not used.
  CVyrRegListEx(HKEY key, const std::string& path);
  virtual ~CVyrRegListEx();
  // The list owns its key handle: it is neither copied nor assigned.
  CVyrRegListEx(const CVyrRegListEx&) = delete;
  CVyrRegListEx& operator=(const CVyrRegListEx&) = delete;

  // What a kind of list decides: the listed key's path (product key, version, list key
  // name), the order value's name (none: entries are unordered, order number -1), an entry's
  // order number when it has no order value (-1), and the order positions (ascending order
  // number, equal numbers in list order; entries below -1 keep theirs).
  virtual std::string ListKeyPath();
  virtual std::string OrderValueName();
  virtual LONG DefaultOrderNum(const char* name);
  virtual void AssignOrderPositions();

  // Reads the subkeys of the list key afresh, with their order numbers: 1, or 0 when the key
  // does not open (reported). An enumeration failure is reported and keeps what was read.
  int GetList();
  // 1 when name (any case) is an entry; 0 for an empty name.
  int IsInList(const std::string& name);
  // Deletes every entry's key below the list key: 1, 0 at the first failure or without a list.
  int DelEntriesFromReg();
  DWORD GetItemCount() const;
  // The entry at i (from 1), the entry at order position n, its order number (-1 when no
  // entry has that position), the highest order number (-1 for an empty list).
  const char* GetItem(int i) const;
  const char* GetItemByOrder(int n) const;
  LONG GetItemNumByOrder(int n) const;
  LONG GetMaxOrderNum() const;
  // Drops the entries that are not usable subsystems of the default version (see
  // CVyrSubSystem::IsSubSystemValid) and renumbers the positions; always 1.
  int FilterInvalidSubSystem();
  // The two registry lines, the list path, the entries and the entries by position.
  void Dump(VyrDumpCallback callback);

  // The packed block: a 4-byte entry count, then per entry its order position (1 byte), order
  // number (4 bytes, little-endian), name length with the zero byte (1 byte) and the name.
  // The block comes from GlobalAlloc; the caller releases it with GlobalFree. 1, or 0 when a
  // name is too long for its length byte or the block cannot be allocated.
  int PackList(void*& block, int& size);
  // Replaces the entries by the block's. A positive size bounds every read of the block; 0 or
  // less reads it as the count says. 0 for a null block, a negative count or a block that
  // ends inside an entry.
  int UnPackList(void* block, int size);

 protected:
  // Sets version, list key name and list key path for a kind of list.
  void InitListKey(const std::string& listKeyName, const std::string& version);

 private:
  int OpenListKey();
  void RemoveEntry(size_t i);

  std::string m_listKeyName;
  std::string m_listKeyPath;
  HKEY m_listKey;
  HKEY m_rootKey;
  std::vector<std::string> m_names;
  std::vector<LONG> m_orderNums;
  std::vector<BYTE> m_orderPositions;
};

// The version's subsystems, in shutdown order ("ShutdownOrder", else a built-in default).
class VYRWIN32UTIL_API CVyrSubSysList : public CVyrRegListEx {
 public:
  // The second text is accepted and not used.
  CVyrSubSysList(const std::string& version = std::string(),
                 const std::string& second = std::string());
  std::string OrderValueName() override;
  LONG DefaultOrderNum(const char* name) override;
};

// The version's registered record-load files, in list order.
class VYRWIN32UTIL_API CVyrKnownRldList : public CVyrRegListEx {
 public:
  CVyrKnownRldList();
  // The second text is accepted and not used.
  CVyrKnownRldList(const std::string& version, const std::string& second);
};
// The tasks of one group: the subkeys of <group key>\RegisteredTasks, with each task's startup
// order, or of <group key>\RunningTasks. At most 1024 entries, held inside the object; an
// entry dropped by CheckList keeps its slot with an empty name.
class VYRWIN32UTIL_API CVyrRegList {
 public:
  enum { kCapacity = 1024 };

  // Bound to the group and version (empty ones from the environment); empty, no key open.
  CVyrRegList();
  explicit CVyrRegList(const std::string& groupName);
  CVyrRegList(const std::string& groupName, const std::string& version);
  // Closes the list key.
  ~CVyrRegList();
  // The list owns its key handle: it is neither copied nor assigned.
  CVyrRegList(const CVyrRegList&) = delete;
  CVyrRegList& operator=(const CVyrRegList&) = delete;

  // running non-zero lists RunningTasks, else RegisteredTasks (tasks with an order from 1 to
  // 256). 0 when the key does not open; an enumeration error keeps what was read and gives 1.
  int GetList(int running);
  // GetList(0) and GetList(1).
  int GetRegList();
  int GetRunList();
  // 1 when name (any case) is an entry; 0 for an empty name.
  int IsInList(const std::string& name) const;
  // On a running-task list: drops (and removes from the registry) the entries whose task no
  // longer runs. 0 on any other list.
  int CheckList();
  // Deletes every listed entry's key: 1, 0 at the first failure or without a list key.
  int DelEntriesFromReg();
  // The number of entries read (dropped ones included) and the highest startup order.
  DWORD GetItemCount() const;
  DWORD GetMaxStartupNum() const;
  // Counted from 1; an empty text out of range.
  const char* GetItem(DWORD i) const;
  // The entry at place n (from 1) in ascending startup order, equal orders in list order.
  const char* GetItemByStartupOrder(DWORD n) const;
  // The two registry lines, the count and each entry with its startup order.
  void Dump(VyrDumpCallback callback);

  // The packed block: a 4-byte entry count, then per entry its start order (1 byte), name
  // length with the zero byte (1 byte) and the name. The block comes from GlobalAlloc; the
  // caller releases it with FreeMemory or GlobalFree. 1, or 0 when a name is too long for its
  // length byte or the block cannot be allocated.
  int PackList(void*& block, int& size);
  // Replaces the entries by the block's. A positive size bounds every read of the block; 0 or
  // less reads it as the count says. 0 for a null block, a count outside 0 to 1024 or a block
  // that ends inside an entry.
  int UnPackList(void* block, int size);
  // GlobalFree(block).
  void FreeMemory(void* block);

 private:
  int OpenList(int running);

  CVyrRegistry m_registry;
  int m_runList;
  std::string m_listKeyPath;
  HKEY m_listKey;
  DWORD m_itemCount;
  std::string m_itemNames[kCapacity];
  // Wider than the block's one-byte field, so that a task with order 256 still starts last.
  WORD m_startOrders[kCapacity];
  DWORD m_maxStartupOrder;
};

// The groups of one product version: the subkeys of the version key that carry a "GroupID",
// all of them or those the membership library (vyrntutil.dll) accepts.
class VYRWIN32UTIL_API CVyrGroupList {
 public:
  // Bound to the version (an empty one from the environment, else "17.0"); empty.
  CVyrGroupList();
  explicit CVyrGroupList(const std::string& version);
  // Closes the version key.
  ~CVyrGroupList();
  // The list owns its key handle: it is neither copied nor assigned.
  CVyrGroupList(const CVyrGroupList&) = delete;
  CVyrGroupList& operator=(const CVyrGroupList&) = delete;

  // allGroups 1 lists every group, any other value only the members; secondQuery 1 asks the
  // membership library a second time. Appends to what an earlier call listed. 1 when every
  // subkey was seen; 0 when the version key does not open or the enumeration failed (both
  // reported). Without the membership library no group is a member.
  int GetList(int allGroups, int secondQuery);
  // 1 when name (any case) is a listed group; 0 for an empty name.
  int IsInList(const std::string& name) const;
  DWORD GetItemCount() const;
  // The group at i (from 1); an empty text out of range.
  const char* GetItem(DWORD i) const;
  // The group at i with its "GroupID" text: 1, or 0 out of range (outputs unchanged).
  int GetItem(DWORD i, std::string& name, std::string& id) const;
  // The first group whose "GroupID" text is id in decimal.
  int GetItem(std::string& name, int id) const;

 private:
  CVyrRegistry m_registry;
  HKEY m_versionKey;
  std::vector<std::string> m_groupNames;
  std::vector<std::string> m_groupIds;
};

#endif
