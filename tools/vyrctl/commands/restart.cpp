// restart.cpp: `vyrctl restart GROUP [TASK...]`: `vyrctl stop` and then `vyrctl start` of the
// same tasks (the whole group when none is named), each as it runs on its own.
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "common.h"
#include "run_self.h"

namespace vyrctl {
namespace {

struct RestartOptions {
  Target target;
  std::vector<std::string> tasks;
  std::string timeout;
};

void RunRestart(const RestartOptions& o) {
  Group g = UseGroup(o.target);
  RequireOwner(g, "restart");
  std::vector<std::string> stop = {"stop", g.name, "--version", g.version};
  std::vector<std::string> start = {"start", g.name, "--version", g.version};
  if (!o.timeout.empty()) {
    stop.push_back("--timeout");
    stop.push_back(o.timeout);
  }
  for (const std::string& t : o.tasks) {
    stop.push_back(t);
    start.push_back(t);
  }
  const int stopped = RunSelf(stop);
  if (stopped != 0) throw CommandFailed("the stop failed; nothing was started", stopped);
  const int started = RunSelf(start);
  if (started != 0) throw CommandFailed("the start failed", started);
}

}  // namespace

void RegisterRestartCommand(CLI::App& app) {
  auto o = std::make_shared<RestartOptions>();
  CLI::App* cmd = app.add_subcommand(
      "restart", "Stop a group's tasks (or the named ones) and start them again");
  AddGroupArguments(cmd, &o->target);
  cmd->add_option("TASK", o->tasks, "Restart only these tasks");
  cmd->add_option("--timeout", o->timeout,
                  "Seconds the stop waits after SIGTERM before SIGKILL (default: each task's "
                  "StopTimeout value, else 10)");
  cmd->callback([o] { RunRestart(*o); });
}

}  // namespace vyrctl
