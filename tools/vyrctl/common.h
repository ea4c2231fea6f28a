// common.h: what vyrctl's command groups share: the group and version a command works on,
// registry key checks, output helpers.
#ifndef VYRCTL_COMMON_H
#define VYRCTL_COMMON_H

#include <windows.h>

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace vyrctl {

// The product version and group that a command works on, from its options.
struct Target {
  std::string group;    // GROUP argument
  std::string version;  // --version; empty: QUILLMAR40_VERSION, else the library's default
};

// Adds --version V to a command.
void AddVersionOption(CLI::App* cmd, std::string* version);
// Adds the GROUP argument (required) and --version.
void AddGroupArguments(CLI::App* cmd, Target* target);

// Makes the version the process's QUILLMAR40_VERSION, so that every object of the library, also
// those it builds itself with the default version, sees the same branch; returns the version the
// library resolves (the option, else QUILLMAR40_VERSION, else its default).
std::string UseVersion(const std::string& version);

// UseVersion, then the group, which becomes the process's HARVEL_GROUP_NAME (what launched tasks
// see). The name is taken in the spelling the registry stores (the registry matches names
// without regard to case, event names and files do not): every name, path and message is
// built from that spelling only. When HARVEL_GROUP_FOLDER_NAME is not set and the group has a
// recorded folder ("GroupFolder"), the folder becomes the process's HARVEL_GROUP_FOLDER_NAME. Fails
// with usage status 2 for an empty or unusable name, with status 1 when the group's key does not
// exist (unless mayBeMissing), and with status 1 when checkCapacity and the group holds more tasks
// than its task list can enumerate (CheckGroupCapacity, task_input.h; the commands that mend such a
// group pass false). Also fails, naming the folder, when the machine folder cannot be used.
struct Group {
  std::string name;
  std::string version;
  std::string keyPath;  // below HKEY_LOCAL_MACHINE
};
Group UseGroup(const Target& target, bool mayBeMissing = false, bool checkCapacity = true);

// The group's recorded folder ("GroupFolder"); empty when none is recorded.
std::string RecordedGroupFolder(const Group& g);

// The group's task name in its stored spelling: a registered task, else one with a running-task
// entry or a watch-list entry. Fails with status 1 for a name the group does not know.
std::string StoredTaskName(const Group& g, const std::string& typed);

// The subkey of path whose name equals name without regard to case, in its stored spelling;
// empty when there is none.
std::string StoredSubkeyName(const std::string& path, const std::string& name);

// Fails with status 1 ("access denied"), before anything is changed, when the calling account
// may not change the group's tasks: on a shared machine only its owner may (members read).
// what says what was refused ("stop").
void RequireOwner(const Group& g, const char* what);

// Fails, naming the machine folder and VYRWIN32_ROOT, when its registry cannot be opened.
void CheckMachineFolder();

// For a command over every group (stop-all, rotate-logs): the version it works on (the option,
// as UseVersion resolves it), or empty when there is nothing to do: no machine folder (none is
// made) or the version is not installed; it says so, "nothing to <what>".
std::string VersionToSweep(const std::string& option, const char* what);

// Every group of the version (keys with a "GroupID"), in the group list's order, without the
// membership test: the order `supervise --autostart` starts them in.
std::vector<std::string> AllGroupNames(const std::string& version);

// True when the key exists below HKEY_LOCAL_MACHINE (opened for reading and closed again).
bool KeyExists(const std::string& path);
// The names of a key's subkeys below HKEY_LOCAL_MACHINE (none when it cannot be opened).
std::vector<std::string> Subkeys(const std::string& path);
// Creates the key below HKEY_LOCAL_MACHINE when it is missing (non-volatile); a clear failure.
void EnsureKey(const std::string& path);

// The product's branch of a version, below HKEY_LOCAL_MACHINE.
std::string VersionKeyPath(const std::string& version);

// "error N: the system's text" for a Windows error code.
std::string ErrorText(DWORD code);
// A library message without its trailing line breaks and blanks.
std::string TrimMessage(const std::string& message);

// Text from the library (ANSI) for the terminal, and as a JSON string literal.
std::string Show(const std::string& ansi);
std::string Json(const std::string& ansi);

// A path or parameters as stored (the operating system's bytes, see OsTextToTerminal in
// terminal_text.h), for the terminal and as a JSON string literal.
std::string ShowPath(const std::string& bytes);
std::string JsonPath(const std::string& bytes);

// A Dump callback that writes each line to standard output, made safe for the terminal (a
// line holds names and paths: shown as a path).
void DumpLine(const char* line);

// The registered tasks of a group in startup order (tasks with equal orders in list order);
// tasks outside the startup range 1 to 256 are not listed, as the library's task list
// (CVyrRegList::GetRegList) leaves them out, up to its capacity. Reads each task's record once.
struct RegisteredTask {
  std::string name;
  DWORD order = 0;
  bool disabled = false;
  bool external = false;
  long retries = 0;  // the restart count
  std::string exec;
  std::string subsystem;
  std::string stdoutFile, stderrFile, workDir;
};
// False when the group has no RegisteredTasks key (nothing listed).
bool ListRegisteredTasks(const Group& group, std::vector<RegisteredTask>* tasks);

// The registered task of all whose name equals name without regard to case; false when none.
bool FindRegisteredTask(const std::vector<RegisteredTask>& all, const std::string& name,
                        const RegisteredTask** found);

// A group's running-task entry as the library reads it.
struct RunningTask {
  std::string name;
  DWORD pid = 0;
  bool running = false;
  std::string exec, subsystem, affinity;
};
bool ReadRunningTask(const Group& group, const std::string& name, RunningTask* task);

}  // namespace vyrctl

#endif
