// stop_all.cpp: `vyrctl stop-all`: every group of the version stopped, in the reverse of the
// order `supervise --autostart` starts them (the group list's order), one group after the
// other, each with `vyrctl stop GROUP` and so within its tasks' stop timeouts. The systemd
// unit runs it as its ExecStop, so that a shutdown of the machine stops the product in order.
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "common.h"
#include "run_self.h"
#include "layout.h"

namespace vyrctl {
namespace {

struct StopAllOptions {
  std::string version;
  std::string timeout;
  bool rearm = false;
};

void RunStopAll(const StopAllOptions& o) {
  const std::string version = VersionToSweep(o.version, "stop");
  if (version.empty()) return;
  const std::vector<std::string> groups = AllGroupNames(version);
  std::vector<std::string> failed;
  for (auto g = groups.rbegin(); g != groups.rend(); ++g) {
    std::vector<std::string> args = {"stop", *g, "--version", version};
    if (!o.timeout.empty()) args.insert(args.end(), {"--timeout", o.timeout});
    if (RunSelf(args) != 0) failed.push_back(Show(*g));
  }
  printf("%zu group(s) stopped, %zu failed\n", groups.size() - failed.size(), failed.size());
  LSTATUS rearmed = ERROR_SUCCESS;
  if (o.rearm) {
    rearmed = RegDeleteKeyA(
        HKEY_LOCAL_MACHINE,
        layout::SubkeyPath(VersionKeyPath(version), layout::kAutoStartMarkerKey).c_str());
    if (rearmed == ERROR_FILE_NOT_FOUND) rearmed = ERROR_SUCCESS;
  }
  if (!failed.empty()) {
    std::string text = "not every group stopped:";
    for (const std::string& g : failed) text += " " + g;
    throw CommandFailed(text);
  }
  if (rearmed != ERROR_SUCCESS)
    throw CommandFailed(
        "cannot remove the mark of this boot's AUTO_START (HKEY_LOCAL_MACHINE\\" +
        Show(layout::SubkeyPath(VersionKeyPath(version), layout::kAutoStartMarkerKey)) +
        "): " + ErrorText(static_cast<DWORD>(rearmed)));
}

}  // namespace

void RegisterStopAllCommand(CLI::App& app) {
  auto o = std::make_shared<StopAllOptions>();
  CLI::App* cmd = app.add_subcommand(
      "stop-all",
      "Stop every group of the version, one after the other in the reverse of their startup "
      "order (the systemd unit's ExecStop); exits 1 when a group's tasks did not all stop");
  AddVersionOption(cmd, &o->version);
  cmd->add_option("--timeout", o->timeout,
                  "Seconds each stop waits after SIGTERM before SIGKILL (default: each task's "
                  "StopTimeout value, else 10)")
      ->check(CLI::Range(0.0, 86400.0));
  cmd->add_flag("--rearm-autostart", o->rearm,
                "Also forget that this boot's AUTO_START groups were started, so that the next "
                "`supervise --autostart` starts them again (the unit's ExecStop: the service "
                "stopped the groups, its next start starts them)");
  cmd->callback([o] { RunStopAll(*o); });
}

}  // namespace vyrctl
