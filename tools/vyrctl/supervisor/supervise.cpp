// supervise.cpp: `vyrctl supervise [GROUP...]`: the supervisor of a machine folder (one a
// folder), in the foreground. What it does: supervisor/supervisor.h. Here: the one-instance
// rule, the record of its pid, and the start of the AUTO_START groups once a boot.
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "VyrWin32Functions.h"
#include "VyrWin32Util.h"
#include "commands.h"
#include "common.h"
#include "layout.h"
#include "process_tree.h"
#include "registry/owned_key.h"
#include "supervisor.h"
#include "vyrwin32_objects.h"

namespace vyrctl {
namespace {

struct SuperviseOptions {
  std::vector<std::string> groups;
  std::string version;
  bool autostart = false;
};

// The running supervisor's pid, in a volatile value below the product's key (one supervisor a
// machine folder, whatever the version).
void RecordSupervisor() {
  // The parent is made stable first: a volatile create would make missing parents volatile.
  EnsureKey(layout::kProductKey);
  vyr_reg::Key key;
  if (vyr_reg::CreateKey(HKEY_LOCAL_MACHINE, layout::SupervisorPath().c_str(), KEY_WRITE, true,
                         &key) != ERROR_SUCCESS)
    return;
  const DWORD pid = static_cast<DWORD>(getpid());
  RegSetValueExA(key.get(), layout::kSupervisorPidValue, 0, REG_DWORD,
                 reinterpret_cast<const BYTE*>(&pid), sizeof pid);
}

pid_t RecordedSupervisor() {
  vyr_reg::Key key;
  if (vyr_reg::OpenKey(HKEY_LOCAL_MACHINE, layout::SupervisorPath().c_str(), KEY_READ, &key) !=
      ERROR_SUCCESS)
    return 0;
  DWORD pid = 0, type = 0, size = sizeof pid;
  if (RegQueryValueExA(key.get(), layout::kSupervisorPidValue, nullptr, &type,
                       reinterpret_cast<BYTE*>(&pid), &size) != ERROR_SUCCESS ||
      type != REG_DWORD)
    pid = 0;
  return static_cast<pid_t>(pid);
}

// The groups whose AUTO_START is TRUE, when they were not started yet in this boot: the
// volatile key below marks a boot in which it was done (volatile keys are gone after a
// restart of the machine).
std::vector<std::string> AutoStartGroups(const std::string& version,
                                         const std::vector<std::string>& names) {
  const std::string marker =
      layout::SubkeyPath(VersionKeyPath(version), layout::kAutoStartMarkerKey);
  std::vector<std::string> groups;
  if (names.empty() || KeyExists(marker)) return groups;
  EnsureKey(VersionKeyPath(version));
  vyr_reg::Key key;
  vyr_reg::CreateKey(HKEY_LOCAL_MACHINE, marker.c_str(), KEY_WRITE, true, &key);
  for (const std::string& name : names) {
    CVyrRegistry registry(name, 1);
    if (registry.GetAutoStart() == 1) groups.push_back(name);
  }
  return groups;
}

// Fails, naming the running one, when another supervisor holds the machine folder's instance
// event.
void RefuseSecondSupervisor(const char* instanceName) {
  std::string holders;
  char path[4096];
  struct stat st;
  const pid_t recorded = RecordedSupervisor();
  if (VyrWin32NamedObjectPath(instanceName, path, sizeof path) < sizeof path &&
      stat(path, &st) == 0) {
    const FileId id{static_cast<unsigned long long>(st.st_dev),
                    static_cast<unsigned long long>(st.st_ino)};
    if (recorded > 0 && ProcessHolds(recorded, id)) holders = std::to_string(recorded);
  }
  throw CommandFailed("another supervisor runs on this machine folder" +
                      (holders.empty() ? std::string() : " (pid " + holders + ")"));
}

void RunSupervise(const SuperviseOptions& o) {
  const std::string version = UseVersion(o.version);
  // The groups named (in their stored spelling), or none: every group, also those made later.
  std::vector<std::string> names;
  for (const std::string& name : o.groups) {
    Target t;
    t.group = name;
    t.version = version;
    names.push_back(UseGroup(t, true).name);
  }
  // One supervisor a machine folder: the creator of this event.
  const char kInstance[] = "Global\\vyrctl-supervise";
  HANDLE instance = CreateEventA(nullptr, TRUE, FALSE, kInstance);
  if (instance == nullptr)
    throw CommandFailed("cannot create the supervisor's event: " + ErrorText(GetLastError()));
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(instance);
    RefuseSecondSupervisor(kInstance);
  }
  RecordSupervisor();
  char folder[4096];
  const DWORD n = GetEnvironmentVariableA(layout::kGroupFolderVariable, folder, sizeof folder);
  Supervisor supervisor(version, n > 0 && n < sizeof folder ? std::string(folder, n) : "");
  supervisor.OnlyGroups(names);
  if (o.autostart) {
    std::vector<std::string> all = names;
    if (all.empty()) {
      CVyrGroupList list(version);
      list.GetList(1, 0);
      for (DWORD i = 1; i <= list.GetItemCount(); ++i) all.push_back(list.GetItem(i));
    }
    supervisor.AutoStart(AutoStartGroups(version, all));
  }
  supervisor.Run();
  CloseHandle(instance);
}

}  // namespace

void RegisterSuperviseCommand(CLI::App& app) {
  auto o = std::make_shared<SuperviseOptions>();
  CLI::App* cmd = app.add_subcommand(
      "supervise",
      "Supervise the machine folder's tasks in the foreground: launch what start and restart "
      "ask for, restart tasks that end as their restart policy says (one supervisor a machine "
      "folder; ends on SIGTERM, leaving the tasks running)");
  cmd->add_option("GROUP", o->groups,
                  "Only these groups (default: every group of the version, also those made "
                  "later)");
  AddVersionOption(cmd, &o->version);
  cmd->add_flag("--autostart", o->autostart,
                "First start every group whose AUTO_START is TRUE, once a boot, one group after "
                "the other");
  cmd->callback([o] { RunSupervise(*o); });
}

}  // namespace vyrctl
