// reset_failed.cpp: `vyrctl reset-failed GROUP [TASK...]`: tasks that gave up are stopped again
// (their state only: nothing is started), as `systemctl reset-failed` clears a failed unit.
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "common.h"
#include "control_channel.h"
#include "layout.h"
#include "state_table.h"

namespace vyrctl {
namespace {

struct ResetOptions {
  Target target;
  std::vector<std::string> tasks;
};

void RunResetFailed(const ResetOptions& o) {
  Group g = UseGroup(o.target);
  RequireOwner(g, "reset");
  std::vector<std::string> names;
  for (const std::string& t : o.tasks) names.push_back(StoredTaskName(g, t));
  ControlClient supervisor;
  std::vector<ControlClient::Line> lines;
  int status = 0;
  std::vector<std::string> request = {"reset", g.version, g.name};
  request.insert(request.end(), names.begin(), names.end());
  if (supervisor.Connect() && supervisor.Call(request, &lines, &status) &&
      status != kNotSupervised) {
    for (const ControlClient::Line& l : lines) printf("%s\n", l.text.c_str());
    if (status != 0) throw CommandFailed("the supervisor refused the reset", status);
    return;
  }
  if (names.empty()) names = Subkeys(layout::TaskStatesPath(g.keyPath));
  for (const std::string& name : names) {
    TaskRow row;
    if (!ReadTaskRow(g, name, &row)) continue;
    TaskState next;
    if (!Move(row.state, TaskEvent::kReset, &next)) continue;
    row.state = next;
    row.restarts = 0;
    row.since = 0;
    if (!WriteTaskRow(g, name, row))
      throw CommandFailed("cannot write the state of task " + Show(name));
    printf("reset %s\n", Show(name).c_str());
  }
}

}  // namespace

void RegisterResetFailedCommand(CLI::App& app) {
  auto o = std::make_shared<ResetOptions>();
  CLI::App* cmd = app.add_subcommand(
      "reset-failed",
      "Clear the \"gave up\" (and \"exited\") state of a group's tasks, or of the named ones");
  AddGroupArguments(cmd, &o->target);
  cmd->add_option("TASK", o->tasks, "Only these tasks");
  cmd->callback([o] { RunResetFailed(*o); });
}

}  // namespace vyrctl
