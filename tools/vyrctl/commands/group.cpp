// group.cpp: `vyrctl group add|remove|list`: a version's groups made, removed and listed.
#include "group.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "VyrWin32Util.h"
#include "commands.h"
#include "install_paths.h"
#include "json.h"
#include "layout.h"
#include "task_input.h"
#include "terminal_text.h"

namespace vyrctl {
namespace {

const char kMembershipLibrary[] = "vyrntutil.dll";

// The group's "GroupID" text; false when it has none.
bool ReadGroupId(const std::string& keyPath, std::string* id) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_QUERY_VALUE, &key) != 0)
    return false;
  char text[256];
  DWORD size = sizeof text - 1;
  DWORD type = REG_NONE;
  const LONG status =
      RegQueryValueExA(key, "GroupID", nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return false;
  text[size] = '\0';
  *id = text;
  return true;
}

// Deletes a key and everything below it.
LONG DeleteTree(const std::string& path) {
  for (const std::string& sub : Subkeys(path)) {
    const LONG status = DeleteTree(path + "\\" + sub);
    if (status != ERROR_SUCCESS) return status;
  }
  return RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str());
}

bool FileExists(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

struct GroupOptions {
  Target target;
  std::string folder;
  long id = 0;
  bool json = false;
};

void RunGroupAdd(const GroupOptions& o) {
  const std::string groupFolder = AbsolutePath(o.folder);
  if (!groupFolder.empty() &&
      !SetEnvironmentVariableA(layout::kGroupFolderVariable, groupFolder.c_str()))
    throw CommandFailed("cannot set HARVEL_GROUP_FOLDER_NAME: " + ErrorText(GetLastError()));
  Group g = UseGroup(o.target, true, false);
  CheckObjectName(g.name, "group", kMaxGroupName);
  std::string existing;
  if (ReadGroupId(g.keyPath, &existing))
    throw CommandFailed("group " + Show(g.name) + " already exists in version " + Show(g.version) +
                        " (GroupID " + Show(existing) + ")");
  const std::string versionPath = VersionKeyPath(g.version);
  if (o.id != 0) {
    for (const std::string& other : Subkeys(versionPath)) {
      std::string id;
      if (ReadGroupId(versionPath + "\\" + other, &id) && atol(id.c_str()) == o.id)
        throw CommandFailed("group id " + std::to_string(o.id) + " is group " + Show(other) + "'s",
                            2);
    }
  }
  const long id = o.id != 0 ? o.id : NextGroupId(g.version);
  WriteGroupId(g, id);
  printf("created group %s in version %s (GroupID %ld)\n", Show(g.name).c_str(),
         Show(g.version).c_str(), id);
  const std::string folder = RecordMembershipFolder();
  if (!folder.empty())
    printf("recorded the membership library's folder %s in HKEY_LOCAL_MACHINE\\%s\n",
           Show(folder).c_str(), kSetupKeyPath);
}

void RunGroupRemove(const GroupOptions& o) {
  Group g = UseGroup(o.target, false, false);
  for (const std::string& task : Subkeys(g.keyPath + "\\RunningTasks")) {
    RunningTask running;
    if (ReadRunningTask(g, task, &running) && running.running)
      throw CommandFailed("task " + Show(task) + " of group " + Show(g.name) + " is running (pid " +
                          std::to_string(running.pid) + "); stop the group first");
  }
  const LONG status = DeleteTree(g.keyPath);
  if (status != ERROR_SUCCESS)
    throw CommandFailed("cannot remove HKEY_LOCAL_MACHINE\\" + Show(g.keyPath) + ": " +
                        ErrorText(static_cast<DWORD>(status)));
  printf("removed group %s and its tasks from version %s\n", Show(g.name).c_str(),
         Show(g.version).c_str());
}

void RunGroupList(const GroupOptions& o) {
  const std::string version = UseVersion(o.target.version);
  const std::string versionPath = VersionKeyPath(version);
  if (!KeyExists(versionPath))
    throw CommandFailed("version " + Show(version) +
                        " is not installed (no key HKEY_LOCAL_MACHINE\\" + Show(versionPath) + ")");
  CVyrGroupList members(version);
  members.GetList(0, 1);
  CVyrGroupList all(version);
  if (!all.GetList(1, 0))
    throw CommandFailed("cannot list the groups of version " + Show(version) +
                        " (see `vyrctl events`)");
  vyrtools::JsonWriter json;
  json.BeginObject()
      .Key("version")
      .String(vyrtools::AnsiToUtf8(version))
      .Key("groups")
      .BeginArray();
  if (!o.json && all.GetItemCount() > 0)
    printf("%-24s  %-6s  %-6s  %s\n", "GROUP", "ID", "TASKS", "MEMBER");
  for (DWORD i = 1; i <= all.GetItemCount(); ++i) {
    std::string name, id;
    all.GetItem(i, name, id);
    const DWORD tasks = CountTaskKeys(versionPath + "\\" + name + "\\RegisteredTasks").count;
    const bool member = members.IsInList(name) != 0;
    if (o.json) {
      json.BeginObject()
          .Key("name")
          .String(vyrtools::AnsiToUtf8(name))
          .Key("id")
          .String(vyrtools::AnsiToUtf8(id))
          .Key("tasks")
          .Number(tasks)
          .Key("member")
          .Bool(member)
          .EndObject();
    } else {
      printf("%s  %-6s  %6lu  %s\n", vyrtools::PadToWidth(Show(name), 24).c_str(), Show(id).c_str(),
             static_cast<unsigned long>(tasks), member ? "yes" : "no");
    }
  }
  json.EndArray().EndObject();
  if (o.json)
    printf("%s\n", json.text().c_str());
  else if (all.GetItemCount() == 0)
    printf("version %s has no groups\n", Show(version).c_str());
}

}  // namespace

long NextGroupId(const std::string& version) {
  const std::string versionPath = VersionKeyPath(version);
  long highest = 0;
  for (const std::string& name : Subkeys(versionPath)) {
    std::string id;
    if (ReadGroupId(versionPath + "\\" + name, &id) && atol(id.c_str()) > highest)
      highest = atol(id.c_str());
  }
  return highest + 1;
}

void WriteGroupId(const Group& group, long id) {
  HKEY key;
  LONG status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, group.keyPath.c_str(), 0, nullptr,
                                REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (status == ERROR_SUCCESS) {
    const std::string text = std::to_string(id);
    status = RegSetValueExA(key, "GroupID", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                            static_cast<DWORD>(text.size() + 1));
    // The group folder its tasks write to, so that every later start, restart and `logs`
    // finds the same files whoever runs them.
    char folder[4096];
    const DWORD n = GetEnvironmentVariableA(layout::kGroupFolderVariable, folder, sizeof folder);
    if (status == ERROR_SUCCESS && n > 0 && n < sizeof folder)
      status = RegSetValueExA(key, layout::kGroupFolderValue, 0, REG_SZ,
                              reinterpret_cast<const BYTE*>(folder), n + 1);
    if (status == ERROR_SUCCESS) status = RegFlushKey(key);
    RegCloseKey(key);
  }
  if (status != ERROR_SUCCESS)
    throw CommandFailed("cannot write the GroupID of HKEY_LOCAL_MACHINE\\" + Show(group.keyPath) +
                        ": " + ErrorText(static_cast<DWORD>(status)));
}

std::string RecordMembershipFolder() {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSetupKeyPath, 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
    const bool set =
        RegQueryValueExA(key, "ORVEKCOMMON", nullptr, nullptr, nullptr, nullptr) == 0 ||
        RegQueryValueExA(key, "ORVEKCOMMONDir", nullptr, nullptr, nullptr, nullptr) == 0;
    RegCloseKey(key);
    if (set) return std::string();
  }
  // Installed: <prefix>/bin/vyrctl and <prefix>/<libdir>/vyrwin32util/vyrntutil.dll; in the
  // build tree, the library's build folder.
  std::string folder = ExecutableFolder() + "/../" VYRCTL_LIBDIR "/vyrwin32util";
  if (!FileExists(folder + "/" + kMembershipLibrary)) folder = VYRNTUTIL_BUILD_DIR;
  if (!FileExists(folder + "/" + kMembershipLibrary)) return std::string();
  char resolved[PATH_MAX];
  if (realpath(folder.c_str(), resolved) != nullptr) folder = resolved;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSetupKeyPath, 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return std::string();
  const LONG status =
      RegSetValueExA(key, "ORVEKCOMMON", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                     static_cast<DWORD>(folder.size() + 1));
  RegCloseKey(key);
  return status == ERROR_SUCCESS ? folder : std::string();
}

void RegisterGroupCommand(CLI::App& app) {
  CLI::App* group = app.add_subcommand("group", "Make, remove or list the version's groups");
  group->require_subcommand(1);

  auto add = std::make_shared<GroupOptions>();
  CLI::App* addCmd = group->add_subcommand(
      "add",
      "Make a group: its key with a \"GroupID\" (and record the membership library's "
      "folder when none is recorded)");
  AddGroupArguments(addCmd, &add->target);
  addCmd->add_option("--id", add->id, "The group's number (default: one above the highest)")
      ->check(CLI::Range(1L, 2147483647L));
  addCmd->add_option("--folder", add->folder,
                     "The group folder, recorded with the group (default: "
                     "$HARVEL_GROUP_FOLDER_NAME when set)");
  addCmd->callback([add] { RunGroupAdd(*add); });

  auto remove = std::make_shared<GroupOptions>();
  CLI::App* removeCmd = group->add_subcommand(
      "remove", "Remove a group with its registered tasks (not while a task runs)");
  AddGroupArguments(removeCmd, &remove->target);
  removeCmd->callback([remove] { RunGroupRemove(*remove); });

  auto list = std::make_shared<GroupOptions>();
  CLI::App* listCmd = group->add_subcommand(
      "list",
      "List every group with its id, its number of tasks and whether the membership "
      "library accepts it");
  AddVersionOption(listCmd, &list->target.version);
  listCmd->add_flag("--json", list->json, "Print JSON");
  listCmd->callback([list] { RunGroupList(*list); });
}

}  // namespace vyrctl
