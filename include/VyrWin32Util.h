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
  CVyrRegistry();
  // openKeys non-zero opens the product key and the group key for reading.
  explicit CVyrRegistry(int openKeys);
  // An empty group name comes from HARVEL_GROUP_NAME.
  CVyrRegistry(std::string groupName, int openKeys);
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

  std::string GroupKeyName();
  std::string HarvelKeyName();
  std::string GroupName();
  std::string HarvelVersion();
  // The handles stay the object's: callers must not close them.
  HKEY GroupKey();
  HKEY HarvelKey();

  // Thin wrappers; they neither use nor change the object's fields. OpenRegKey gives
  // VYR_NO_KEY on failure and reports it when report is exactly 1; the caller closes a
  // returned key.
  HKEY OpenRegKey(HKEY parent, const char* subKey, DWORD access, int report);
  int CreateKey(HKEY parent, const std::string& subKey, HKEY* key, DWORD access, DWORD isVolatile);
  int DeleteKey(HKEY parent, const std::string& subKey);

  // Typed values under a key the caller holds. report acts only when exactly 1, expand only
  // when exactly 1. The list form returns the registry status (0 on success) and appends
  // to the list; the others return 1/0 and leave the output as it was on failure.
  int ReadValue(HKEY key, const char* name, std::string& value, int expand, int report);
  int ReadValue(HKEY key, const char* name, DWORD& value, int report);
  int ReadValue(HKEY key, const char* name, std::vector<std::string>& values, int report);
  int ReadValue(HKEY key, const char* name, FILETIME& value, int report);
  int WriteValue(HKEY key, std::string name, DWORD value);
  int WriteValue(HKEY key, std::string name, std::string value, DWORD type);
  int WriteValue(HKEY key, std::string name, DWORD type, const BYTE* data, DWORD size, int report);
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
  CVyrTaskReg();
  explicit CVyrTaskReg(const std::string& group);
  CVyrTaskReg(const std::string& group, const std::string& version);
  ~CVyrTaskReg();
  // The object owns its key handles: it is neither copied nor assigned.
  CVyrTaskReg(const CVyrTaskReg&) = delete;
  CVyrTaskReg& operator=(const CVyrTaskReg&) = delete;

  // Binds the object to an existing task; readOnly non-zero opens it for reading and is quiet
  // about a missing task.
  int UseTaskName(const char* name, int readOnly);
  // Fills the fields from the bound task key; always 1.
  int ReadReg(int expand);
  int IsTaskPDServer(const char* name);
  int IsSubsystemRegistered();
  int IsExternalTask();
  void Dump(VyrDumpCallback callback);
  void Dump2EventLog();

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
  int SetTaskParam(const std::string& exec, const std::string& taskName,
                   const std::string& stdoutFile, const std::string& stdinFile,
                   const std::string& stderrFile, const std::string& params,
                   const std::string& workDir, int external, LONG startupOrder);
  // 1 when every value of the task was written, 0 when the key or any value could not be.
  int UpdateTask();
  int RemoveTask();
  // Writes SkipDuringStartup straight to the registry; the object's skip flag stays.
  int SetSkipDuringStartup(int skip);
  int IsExecPathValid();

  // Restart bookkeeping, stored for a restart supervisor outside the library.
  void SetMaxRetries(LONG value);
  void SetRestartInterval(LONG value);
  void SetRetryCount(LONG value);
  void SetLastRestartTime(LONG value);
  void SetFirstRestartTime(LONG value);
  void SetProcessorAffinity(LONG value);
  void SetProcessPriority(LONG value);
  // Writes the five bookkeeping values alone into the task's key.
  void UpdateAutoRestartSettings();
  int UpdateWatchList(DWORD pid);
  int RemoveFromWatchList(const char* name);

  // Launch: an external task is started and left running, any other task is waited for.
  // 1 when the last system error is 0 afterwards.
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
  CVyrTaskRun();
  explicit CVyrTaskRun(const std::string& group);
  CVyrTaskRun(const std::string& group, const std::string& version);
  ~CVyrTaskRun();
  // The record owns its key handles: it is neither copied nor assigned.
  CVyrTaskRun(const CVyrTaskRun&) = delete;
  CVyrTaskRun& operator=(const CVyrTaskRun&) = delete;

  int UseTaskName(const char* name, int readOnly, int report);
  int ReadReg(int report);
  // 1 while the recorded process is active and the task's named event exists.
  int IsRunning();
  // 1 when nothing needed stopping or the process was terminated (its entry is then removed).
  int StopTask();
  int RemoveTask();
  DWORD GetPid() const;
  void Dump(VyrDumpCallback callback);
  void Dump2EventLog();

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
  CVyrSubSystem();
  explicit CVyrSubSystem(const std::string& name);
  CVyrSubSystem(const std::string& name, const std::string& version);
  ~CVyrSubSystem();
  // The record owns its key handle: it is neither copied nor assigned.
  CVyrSubSystem(const CVyrSubSystem&) = delete;
  CVyrSubSystem& operator=(const CVyrSubSystem&) = delete;

  int UseSubSystemName(const std::string& name, int report);
  int UseSubSystemName(const std::string& name);
  int ReadReg();
  int IsSubSystemValid();
  int ShutdownSubSystem();
  void Dump(VyrDumpCallback callback);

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
  CVyrRld();
  explicit CVyrRld(const std::string& name);
  CVyrRld(const std::string& name, const std::string& version);
  ~CVyrRld();
  CVyrRld(const CVyrRld&) = delete;
  CVyrRld& operator=(const CVyrRld&) = delete;

  int UseRldName(const std::string& name);
  int ReadReg();
  int CheckDependentRld(const std::string& name);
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

  // What a kind of list decides.
  virtual std::string ListKeyPath();
  virtual std::string OrderValueName();
  virtual LONG DefaultOrderNum(const char* name);
  virtual void AssignOrderPositions();

  int GetList();
  int IsInList(const std::string& name);
  int DelEntriesFromReg();
  DWORD GetItemCount() const;
  const char* GetItem(int i) const;
  const char* GetItemByOrder(int n) const;
  LONG GetItemNumByOrder(int n) const;
  LONG GetMaxOrderNum() const;
  int FilterInvalidSubSystem();
  void Dump(VyrDumpCallback callback);

  // The packed block: a 4-byte entry count, then per entry its order position (1 byte), order
  // number (4 bytes, little-endian), name length with the zero byte (1 byte) and the name.
  // The block comes from GlobalAlloc; the caller releases it with GlobalFree.
  int PackList(void*& block, int& size);
  // A positive size bounds every read of the block; 0 or less reads it as the count says.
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

  CVyrRegList();
  explicit CVyrRegList(const std::string& groupName);
  CVyrRegList(const std::string& groupName, const std::string& version);
  ~CVyrRegList();
  // The list owns its key handle: it is neither copied nor assigned.
  CVyrRegList(const CVyrRegList&) = delete;
  CVyrRegList& operator=(const CVyrRegList&) = delete;

  // running non-zero lists RunningTasks, else RegisteredTasks (tasks with an order from 1 to
  // 256). 0 when the key does not open; an enumeration error keeps what was read and gives 1.
  int GetList(int running);
  int GetRegList();
  int GetRunList();
  int IsInList(const std::string& name) const;
  // On a running-task list: drops (and removes from the registry) the entries whose task no
  // longer runs. 0 on any other list.
  int CheckList();
  int DelEntriesFromReg();
  DWORD GetItemCount() const;
  DWORD GetMaxStartupNum() const;
  // Counted from 1; an empty text out of range.
  const char* GetItem(DWORD i) const;
  // The entry at place n (from 1) in ascending startup order, equal orders in list order.
  const char* GetItemByStartupOrder(DWORD n) const;
  void Dump(VyrDumpCallback callback);

  // The packed block: a 4-byte entry count, then per entry its start order (1 byte), name
  // length with the zero byte (1 byte) and the name. The block comes from GlobalAlloc; the
  // caller releases it with FreeMemory or GlobalFree.
  int PackList(void*& block, int& size);
  // A positive size bounds every read of the block; 0 or less reads it as the count says.
  int UnPackList(void* block, int size);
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
  CVyrGroupList();
  explicit CVyrGroupList(const std::string& version);
  ~CVyrGroupList();
  // The list owns its key handle: it is neither copied nor assigned.
  CVyrGroupList(const CVyrGroupList&) = delete;
  CVyrGroupList& operator=(const CVyrGroupList&) = delete;

  // allGroups 1 lists every group, any other value only the members; secondQuery 1 asks the
  // membership library a second time. Appends to what an earlier call listed.
  int GetList(int allGroups, int secondQuery);
  int IsInList(const std::string& name) const;
  DWORD GetItemCount() const;
  const char* GetItem(DWORD i) const;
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
