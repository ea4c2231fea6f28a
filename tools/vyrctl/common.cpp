// common.cpp: what vyrctl's command groups share.
#include "common.h"

#include <stdio.h>
#include <sys/stat.h>
#include <strings.h>

#include <algorithm>

#include "VyrWin32Functions.h"
#include "VyrWin32Util.h"
#include "commands.h"
#include "error_text.h"
#include "json.h"
#include "layout.h"
#include "registry/key_walk.h"
#include "registry/owned_key.h"
#include "task_input.h"
#include "terminal_text.h"

namespace vyrctl {

// Settles which product version and group a command works on, then reads that group's registry
// tree for it. The choice lives in process environment variables that library objects and launched
// tasks see, so UseGroup comes first and its Group is handed to the readers. It goes from the
// machine folder through the version to the group's stored spelling, key path and recorded folder.
// Lookups report absence as an empty result or false, while the checks that guard a command throw
// CommandFailed.
void AddVersionOption(CLI::App* cmd, std::string* version) {
  // --version V after a command is the spelling older scripts use; `vyrctl --version` alone
  // is the tool's version.
  CLI::Option* option = cmd->add_option("--product-version,--version", *version,
                                        "Product version (default: $QUILLMAR40_VERSION, else 17.0)")
                            ->expected(0, 1);
  // Without a value it is most likely the tool's version asked for at the wrong place.
  cmd->parse_complete_callback([option, version] {
    // A count above zero with an empty value means the option was given bare, which expected(0, 1)
    // permits. An omitted option has count 0 and passes, leaving version empty for UseVersion.
    if (option->count() > 0 && version->empty())
      throw CLI::ValidationError("--version",
                                 "after a command it takes the product version (--version 17.0); "
                                 "`vyrctl --version` alone prints the tool's version");
  });
}

// The options are only bound to target here and filled when the command line is parsed, so target
// must outlive the parse.
void AddGroupArguments(CLI::App* cmd, Target* target) {
  cmd->add_option("GROUP", target->group, "The group")->required();
  AddVersionOption(cmd, &target->version);
}

std::string UseVersion(const std::string& version) {
  CheckMachineFolder();
  // An empty version leaves the inherited variable alone. The variable is set before the registry
  // object is made, because that object gets no version argument and has to resolve the new
  // setting.
  if (!version.empty() && !SetEnvironmentVariableA("QUILLMAR40_VERSION", version.c_str()))
    throw CommandFailed("cannot set QUILLMAR40_VERSION: " + ErrorText(GetLastError()));
  CVyrRegistry registry;
  return registry.HarvelVersion();
}

std::string VersionKeyPath(const std::string& version) {
  return std::string(GetHarvelBaseKey()) + "\\" + version;
}

void CheckMachineFolder() {
  vyr_reg::Key key;
  const LONG status = vyr_reg::OpenKey(HKEY_LOCAL_MACHINE, "Software", KEY_READ, &key);
  if (status == ERROR_SUCCESS) return;
  // Errors that are not about the machine folder pass through, so a normal return does not prove
  // that the key opened.
  if (vyrtools::IsMachineFolderError(static_cast<DWORD>(status)))
    throw CommandFailed(vyrtools::MachineFolderErrorText(static_cast<DWORD>(status)));
}

std::string RecordedGroupFolder(const Group& g) {
  vyr_reg::Key key;
  if (vyr_reg::OpenKey(HKEY_LOCAL_MACHINE, g.keyPath.c_str(), KEY_READ, &key) != ERROR_SUCCESS)
    return std::string();
  char folder[4096] = {};
  // One byte of the zeroed buffer is held back, so a value stored without its terminating zero
  // still ends. A value over 4095 bytes fails the query and counts as not recorded.
  DWORD type = 0, size = sizeof folder - 1;
  if (RegQueryValueExA(key.get(), layout::kGroupFolderValue, nullptr, &type,
                       reinterpret_cast<BYTE*>(folder), &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return std::string();
  return folder;
}

namespace {

// HARVEL_GROUP_FOLDER_NAME from the group's recorded folder, when the variable is not set.
void UseRecordedFolder(const Group& g) {
  char buffer[8];
  // Eight bytes are enough: for a longer value the call returns the size it needs, which is also
  // above zero. A variable that is set but empty returns 0 and is treated as unset.
  if (GetEnvironmentVariableA(layout::kGroupFolderVariable, buffer, sizeof buffer) > 0) return;
  const std::string folder = RecordedGroupFolder(g);
  if (!folder.empty()) SetEnvironmentVariableA(layout::kGroupFolderVariable, folder.c_str());
}

}  // namespace

Group UseGroup(const Target& target, bool mayBeMissing, bool checkCapacity) {
  CheckMachineFolder();
  Group g;
  g.version = UseVersion(target.version);
  g.name = target.group;
  if (g.name.empty()) throw CommandFailed("the group name is empty", 2);
  // A backslash separates registry keys, so "a\b" would address a key below group "a". This has to
  // be refused before the name is joined to a path.
  if (g.name.find('\\') != std::string::npos)
    throw CommandFailed("a group name cannot contain a backslash: " + Show(g.name), 2);
  // The stored spelling, when the group exists.
  const std::string stored = StoredSubkeyName(VersionKeyPath(g.version), g.name);
  // When no key matches, the typed spelling stays, which is what a caller passing mayBeMissing
  // continues with.
  if (!stored.empty()) g.name = stored;
  if (!SetEnvironmentVariableA("HARVEL_GROUP_NAME", g.name.c_str()))
    throw CommandFailed("cannot set HARVEL_GROUP_NAME: " + ErrorText(GetLastError()));
  CVyrRegistry registry(g.name, 0);
  g.keyPath = registry.GroupKeyName();
  UseRecordedFolder(g);
  if (!mayBeMissing && !KeyExists(g.keyPath))
    throw CommandFailed("no group " + Show(g.name) + " in version " + Show(g.version) +
                        " (no key HKEY_LOCAL_MACHINE\\" + Show(g.keyPath) + ")");
  // The capacity check comes last because it needs keyPath, and a missing group should be reported
  // as missing first.
  if (checkCapacity) CheckGroupCapacity(g);
  return g;
}

std::string VersionToSweep(const std::string& option, const char* what) {
  struct stat st;
  // A plain stat comes before UseVersion, which opens the registry and would thereby create the
  // missing folder.
  if (stat(vyrtools::MachineFolder().c_str(), &st) != 0) {
    printf("no machine folder %s: nothing to %s\n", vyrtools::MachineFolder().c_str(), what);
    return std::string();
  }
  const std::string version = UseVersion(option);
  if (!KeyExists(VersionKeyPath(version))) {
    printf("version %s is not installed: nothing to %s\n", Show(version).c_str(), what);
    return std::string();
  }
  return version;
}

std::vector<std::string> AllGroupNames(const std::string& version) {
  CVyrGroupList list(version);
  if (!list.GetList(1, 0))
    throw CommandFailed("cannot list the groups of version " + Show(version) +
                        " (see `vyrctl events`)");
  std::vector<std::string> names;
  // The list's items are numbered from 1, so the loop includes GetItemCount() itself.
  for (DWORD i = 1; i <= list.GetItemCount(); ++i) names.push_back(list.GetItem(i));
  return names;
}

// Opening the key ignores case but does not tell how the name is stored, so a successful open is
// followed by a walk of the parent. Typing "nightly" for a stored "Nightly" opens the key, and the
// walk then returns "Nightly".
std::string StoredSubkeyName(const std::string& path, const std::string& name) {
  vyr_reg::Key key;
  if (vyr_reg::OpenKey(HKEY_LOCAL_MACHINE, layout::SubkeyPath(path, name).c_str(), KEY_READ,
                       &key) != ERROR_SUCCESS)
    return std::string();  // no such key: nothing to look for
  for (const std::string& stored : Subkeys(path))
    if (strcasecmp(stored.c_str(), name.c_str()) == 0) return stored;
  return std::string();
}

std::string StoredTaskName(const Group& g, const std::string& typed) {
  // The order matters when the lists differ in case: the registered spelling wins. The other two
  // lists still find a task whose registration is gone.
  for (const std::string& list :
       {layout::RegisteredTasksPath(g.keyPath), layout::RunningTasksPath(g.keyPath),
        layout::WatchListPath(g.keyPath)}) {
    const std::string stored = StoredSubkeyName(list, typed);
    if (!stored.empty()) return stored;
  }
  throw CommandFailed("no task " + Show(typed) + " in group " + Show(g.name));
}

void RequireOwner(const Group& g, const char* what) {
  vyr_reg::Key key;
  // Asking for KEY_SET_VALUE tests the right to write without writing. Only a denial is refused
  // here; a missing key or another error passes.
  const LONG status = vyr_reg::OpenKey(HKEY_LOCAL_MACHINE, g.keyPath.c_str(), KEY_SET_VALUE, &key);
  if (status == ERROR_ACCESS_DENIED)
    throw CommandFailed(std::string("access denied: only the owner of this machine folder may ") +
                        what + " the tasks of group " + Show(g.name) + "; nothing was changed");
}

// On success *found points into all, so it is valid only while that vector is neither changed nor
// destroyed. On false it is left untouched.
bool FindRegisteredTask(const std::vector<RegisteredTask>& all, const std::string& name,
                        const RegisteredTask** found) {
  for (const RegisteredTask& t : all) {
    if (strcasecmp(t.name.c_str(), name.c_str()) == 0) {
      *found = &t;
      return true;
    }
  }
  return false;
}

// A key that exists but cannot be opened for reading also gives false.
bool KeyExists(const std::string& path) {
  vyr_reg::Key key;
  return vyr_reg::OpenKey(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ, &key) == ERROR_SUCCESS;
}

std::vector<std::string> Subkeys(const std::string& path) {
  std::vector<std::string> names;
  vyr_reg::Key key;
  if (vyr_reg::OpenKey(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ, &key) != ERROR_SUCCESS)
    return names;
  for (DWORD i = 0;; ++i) {
    char name[256];
    // The call overwrites length with the name's length, so it is reset to the full buffer size in
    // each round. Any error ends the loop, normally the one for no more items, and the names read
    // so far are returned.
    DWORD length = sizeof name;
    if (RegEnumKeyExA(key.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS)
      break;
    names.emplace_back(name, length);
  }
  return names;
}

void EnsureKey(const std::string& path) {
  vyr_reg::Key key;
  const LONG status = vyr_reg::CreateKey(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ, false, &key);
  if (status != ERROR_SUCCESS)
    throw CommandFailed("cannot create the key HKEY_LOCAL_MACHINE\\" + Show(path) + ": " +
                        ErrorText(static_cast<DWORD>(status)));
}

std::string ErrorText(DWORD code) { return vyrtools::Win32ErrorText(code); }

std::string TrimMessage(const std::string& message) {
  size_t end = message.find_last_not_of(" \t\r\n");
  // For "failed.\r\n" the last character kept is at index 6, so 7 characters remain. Text made up
  // only of blanks gives an empty string.
  return end == std::string::npos ? std::string() : message.substr(0, end + 1);
}

std::string Show(const std::string& ansi) { return vyrtools::AnsiToTerminal(ansi); }

std::string Json(const std::string& ansi) {
  return vyrtools::JsonString(vyrtools::AnsiToUtf8(ansi));
}

std::string ShowPath(const std::string& bytes) { return vyrtools::OsTextToTerminal(bytes); }

std::string JsonPath(const std::string& bytes) {
  return vyrtools::JsonString(vyrtools::OsTextToUtf8(bytes));
}

void DumpLine(const char* line) {
  // A null line prints as an empty one. The text goes through fputs, not as a printf format, so
  // percent signs stay literal.
  fputs(ShowPath(line != nullptr ? line : "").c_str(), stdout);
  fputc('\n', stdout);
}

bool ListRegisteredTasks(const Group& group, std::vector<RegisteredTask>* tasks) {
  // Cleared before the key is opened, so a false return also leaves the list empty.
  tasks->clear();
  vyr_reg::Key list;
  if (vyr_reg::OpenKey(HKEY_LOCAL_MACHINE, layout::RegisteredTasksPath(group.keyPath).c_str(),
                       KEY_READ, &list) != ERROR_SUCCESS)
    return false;
  // The walk of GetRegList (the same names, order, name length and capacity), each record read
  // once for both the startup order it checks and what is listed.
  vyr_reg::WalkSubkeys(list.get(), kMaxTaskName + 1, [&](const char* name) {
    CVyrTaskReg reg(group.name, group.version);
    // Returning true continues the walk, so an empty or refused name skips just that task.
    if (*name == '\0' || !reg.UseTaskName(name, 1)) return true;
    reg.ReadReg(1);
    RegisteredTask t;
    t.order = reg.GetStartupOrder();
    // Order 256 is kept, while 0 and 257 are skipped. Skipped tasks do not count towards the
    // capacity.
    if (t.order == 0 || t.order > static_cast<DWORD>(kMaxStartupOrder)) return true;
    t.name = name;
    t.disabled = reg.IsDisabled() != 0;
    t.external = reg.IsExternalTask() != 0;
    t.retries = reg.GetRetryCount();
    t.exec = reg.GetExecPath();
    t.subsystem = reg.SubSystemType();
    t.stdoutFile = reg.GetStdoutFile();
    t.stderrFile = reg.GetStderrFile();
    t.workDir = reg.GetWorkDir();
    tasks->push_back(std::move(t));
    // Returning false ends the walk once kCapacity tasks are stored. The cut happens before
    // sorting, so it follows the walk's order and not the startup order.
    return tasks->size() < CVyrRegList::kCapacity;
  });
  // The sort must be stable to keep equal orders in walk order: A, B, C with orders 3, 1, 3 become
  // B, A, C.
  std::stable_sort(
      tasks->begin(), tasks->end(),
      [](const RegisteredTask& a, const RegisteredTask& b) { return a.order < b.order; });
  return true;
}

// False leaves *task untouched. True means only that the entry could be selected: the process may
// have ended, so callers must look at running as well as pid.
bool ReadRunningTask(const Group& group, const std::string& name, RunningTask* task) {
  CVyrTaskRun run(group.name, group.version);
  if (!run.UseTaskName(name.c_str(), 1, 0)) return false;
  run.ReadReg(0);
  task->name = name;
  task->pid = run.GetPid();
  task->running = run.IsRunning() != 0;
  task->exec = run.GetExecPath();
  task->subsystem = run.SubSystemType();
  task->affinity = run.GetProcessorAffinityA();
  return true;
}

}  // namespace vyrctl
