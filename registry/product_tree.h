// product_tree.h: the names of the product's registry tree and the paths built from them. Every
// key, value and environment-variable name the library uses is spelled here and nowhere else,
// so that a writer and a reader of the same entry can never disagree about it. Tests use the
// same names to set up and inspect a machine.
//
// Layout below HKEY_LOCAL_MACHINE:
//   <product key>\<version>\<group>                 a group (value "GroupID", "AUTO_START")
//     \RegisteredTasks\<task>                       a registered task's values
//     \RunningTasks\<task>                          a running task's entry (volatile)
//     \WatchList\<task>                             an auto-restarting task's entry (volatile)
//   <product key>\<version>\SubSystems\<name>       a subsystem
//   <product key>\<version>\Default\Registered recload files\<name>
//                                                   a registered record-load file
#ifndef VYR_REGISTRY_PRODUCT_TREE_H
#define VYR_REGISTRY_PRODUCT_TREE_H

#include <string>

namespace vyr_tree {

// ---- Keys ----

// The maker's key and the product's key, below HKEY_LOCAL_MACHINE.
inline constexpr char kCompanyKey[] = "Software\\OrvekSoft";
inline constexpr char kProductKey[] = "Software\\OrvekSoft\\Quillmar.40";
// The maker's setup key, with the common-files folder.
inline constexpr char kSetupKey[] = "SOFTWARE\\OrvekSoft\\Setup";

// The version a view of the tree takes when neither its caller nor QUILLMAR40_VERSION names
// one, and the fuller one that the group-number lookup has always used instead.
inline constexpr char kDefaultVersion[] = "17.0";
inline constexpr char kIdentityDefaultVersion[] = "17.0.0.266";

// Subkeys of a group.
inline constexpr char kRegisteredTasks[] = "RegisteredTasks";
inline constexpr char kRunningTasks[] = "RunningTasks";
inline constexpr char kWatchList[] = "WatchList";

// Subkeys of a version that stand beside its groups.
inline constexpr char kSubSystems[] = "SubSystems";
inline constexpr char kRecloadFiles[] = "Default\\Registered recload files";

// The machine's and the user's environment keys (HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER).
inline constexpr char kMachineEnvironmentKey[] =
    "System\\CurrentControlSet\\Control\\Session Manager\\Environment";
inline constexpr char kUserEnvironmentKey[] = "Environment";

// The event sources of the application log, below HKEY_LOCAL_MACHINE.
inline constexpr char kApplicationSourcesKey[] =
    "System\\CurrentControlSet\\Services\\EventLog\\Application";

// ---- Values ----

// A group.
inline constexpr char kGroupIdValue[] = "GroupID";
inline constexpr char kAutoStartValue[] = "AUTO_START";

// A registered task; the path values carry a leading backslash that is part of the name (it
// is not a subkey separator). A running task's entry uses the path values, kPidValue,
// kSubSystemValue and kProcessorAffinityValue; a watch-list entry kPidValue and kExeValue.
inline constexpr char kExeValue[] = "\\EXE";
inline constexpr char kInpValue[] = "\\INP";
inline constexpr char kOutValue[] = "\\OUT";
inline constexpr char kErrValue[] = "\\ERR";
inline constexpr char kParValue[] = "\\PAR";
inline constexpr char kCwdValue[] = "\\CWD";
inline constexpr char kPidValue[] = "\\PID";
inline constexpr char kExternalValue[] = "external";
inline constexpr char kOrderValue[] = "order";
inline constexpr char kSubSystemValue[] = "SubSystem";
inline constexpr char kSkipDuringStartupValue[] = "SkipDuringStartup";
inline constexpr char kWaitForInitTimeValue[] = "WaitForInitTime";
inline constexpr char kAutoRestartValue[] = "AutoRestart";
inline constexpr char kMaxRetriesValue[] = "MaxRetries";
inline constexpr char kRestartIntervalValue[] = "RestartInterval";
inline constexpr char kRetryCountValue[] = "RetryCount";
inline constexpr char kLastRestartValue[] = "LastRestart";
inline constexpr char kFirstRestartValue[] = "FirstRestart";
inline constexpr char kProcessorAffinityValue[] = "ProcessorAffinity";
inline constexpr char kProcessPriorityValue[] = "ProcessPriority";

// A subsystem; kShutdownOrderValue is also the order value of every ordered list's entries.
inline constexpr char kShutdownCommandValue[] = "ShutdownCommand";
inline constexpr char kRecloadFilesValue[] = "RecloadFiles";
inline constexpr char kTaskListValue[] = "TaskList";
inline constexpr char kShutdownOrderValue[] = "ShutdownOrder";

// A registered record-load file.
inline constexpr char kDescriptionValue[] = "Description";
inline constexpr char kDependListValue[] = "DependList";
inline constexpr char kRecommendedValue[] = "Recommended";

// The setup key: the common-files folder, and the older value tried when it is missing.
inline constexpr char kCommonFolderValue[] = "ORVEKCOMMON";
inline constexpr char kCommonFolderDirValue[] = "ORVEKCOMMONDir";

// An event source's registration.
inline constexpr char kEventMessageFileValue[] = "EventMessageFile";
inline constexpr char kTypesSupportedValue[] = "TypesSupported";

// ---- Environment variables ----

// Read: the group, the version, the group folder, the record-load files' folder.
inline constexpr char kGroupNameVariable[] = "HARVEL_GROUP_NAME";
inline constexpr char kVersionVariable[] = "QUILLMAR40_VERSION";
inline constexpr char kGroupFolderVariable[] = "HARVEL_GROUP_FOLDER_NAME";
inline constexpr char kEtcVariable[] = "HARVELETC";
// Set for a launched task: its name (external tasks) and its priority.
inline constexpr char kProcessNameVariable[] = "HARVEL_PROCESS_NAME";
inline constexpr char kProcessPriorityVariable[] = "QM40_PROCESS_PRIORITY_ENV";

// ---- Paths ----

// parent + "\" + child: one level further down.
inline std::string SubkeyPath(const std::string& parent, const std::string& child) {
  return parent + "\\" + child;
}

// <product key>\<version>
inline std::string VersionKeyPath(const std::string& version) {
  return SubkeyPath(kProductKey, version);
}

// <version>\<group>: a group's path below the product key.
inline std::string GroupPath(const std::string& version, const std::string& group) {
  return SubkeyPath(version, group);
}

// <product key>\<version>\<group>
inline std::string GroupKeyPath(const std::string& version, const std::string& group) {
  return SubkeyPath(kProductKey, GroupPath(version, group));
}

// The group's lists and their entries, below a group key path (GroupKeyPath, or
// CVyrRegistry::GroupKeyName).
inline std::string RegisteredTasksPath(const std::string& groupKey) {
  return SubkeyPath(groupKey, kRegisteredTasks);
}
inline std::string RegisteredTaskPath(const std::string& groupKey, const std::string& task) {
  return SubkeyPath(RegisteredTasksPath(groupKey), task);
}
inline std::string RunningTasksPath(const std::string& groupKey) {
  return SubkeyPath(groupKey, kRunningTasks);
}
inline std::string RunningTaskPath(const std::string& groupKey, const std::string& task) {
  return SubkeyPath(RunningTasksPath(groupKey), task);
}
inline std::string WatchListPath(const std::string& groupKey) {
  return SubkeyPath(groupKey, kWatchList);
}
inline std::string WatchEntryPath(const std::string& groupKey, const std::string& task) {
  return SubkeyPath(WatchListPath(groupKey), task);
}

// A version's subsystems and registered record-load files, and one of each.
inline std::string SubSystemsPath(const std::string& version) {
  return SubkeyPath(VersionKeyPath(version), kSubSystems);
}
inline std::string SubSystemPath(const std::string& version, const std::string& name) {
  return SubkeyPath(SubSystemsPath(version), name);
}
inline std::string RecloadFilesPath(const std::string& version) {
  return SubkeyPath(VersionKeyPath(version), kRecloadFiles);
}
inline std::string RecloadFilePath(const std::string& version, const std::string& name) {
  return SubkeyPath(RecloadFilesPath(version), name);
}

// An event source's registration key.
inline std::string EventSourcePath(const std::string& source) {
  return SubkeyPath(kApplicationSourcesKey, source);
}

}  // namespace vyr_tree

#endif
