// groups.cpp: `vyrctl groups`: the groups (instances of the product) of a version.
#include <stdio.h>

#include <memory>
#include <string>

#include "VyrWin32Util.h"
#include "commands.h"
#include "common.h"
#include "terminal_text.h"

namespace vyrctl {
namespace {

struct GroupsOptions {
  std::string version;
  bool all = false;
  bool json = false;
};

void RunGroups(const GroupsOptions& o) {
  const std::string version = UseVersion(o.version);
  if (!KeyExists(VersionKeyPath(version)))
    throw CommandFailed("version " + Show(version) +
                        " is not installed (no key "
                        "HKEY_LOCAL_MACHINE\\" +
                        Show(VersionKeyPath(version)) + ")");
  CVyrGroupList list(version);
  if (!list.GetList(o.all ? 1 : 0, 1))
    throw CommandFailed("cannot list the groups of version " + Show(version) +
                        " (see `vyrctl events`)");
  const DWORD count = list.GetItemCount();
  if (o.json)
    printf("{\"version\":%s,\"groups\":[", Json(version).c_str());
  else if (count > 0)
    printf("%-24s  %s\n", "GROUP", "ID");
  for (DWORD i = 1; i <= count; ++i) {
    std::string name, id;
    list.GetItem(i, name, id);
    if (o.json)
      printf("%s{\"name\":%s,\"id\":%s}", i > 1 ? "," : "", Json(name).c_str(), Json(id).c_str());
    else
      printf("%s  %s\n", vyrtools::PadToWidth(Show(name), 24).c_str(), Show(id).c_str());
  }
  if (o.json) {
    printf("]}\n");
  } else if (count == 0) {
    printf("version %s: no %sgroups\n", Show(version).c_str(), o.all ? "" : "member ");
    if (!o.all)
      fprintf(stderr,
              "vyrctl: note: without --all only the groups that the membership library "
              "(vyrntutil.dll in the folder HKLM\\SOFTWARE\\OrvekSoft\\Setup names as "
              "\"ORVEKCOMMON\", which `vyrctl group add` records) accepts are listed\n");
  }
}

}  // namespace

void RegisterGroupsCommand(CLI::App& app) {
  auto o = std::make_shared<GroupsOptions>();
  CLI::App* cmd =
      app.add_subcommand("groups",
                         "List the version's groups (keys with a \"GroupID\") that the membership "
                         "library accepts, or all of them");
  AddVersionOption(cmd, &o->version);
  cmd->add_flag("--all", o->all, "List every group, without the membership test");
  cmd->add_flag("--json", o->json, "Print JSON");
  cmd->callback([o] { RunGroups(*o); });
}

}  // namespace vyrctl
