// start.cpp: `vyrctl start GROUP [TASK...]`: launches a group's registered tasks in startup order.
#include <stdio.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "VyrWin32Util.h"
#include "commands.h"
#include "common.h"
#include "launch_failure.h"

namespace vyrctl {
namespace {

struct StartOptions {
  Target target;
  std::vector<std::string> tasks;
  std::string folder;
};

std::string EnvironmentText(const char* name) {
  char buffer[4096];
  DWORD n = GetEnvironmentVariableA(name, buffer, sizeof(buffer));
  return n > 0 && n < sizeof(buffer) ? std::string(buffer, n) : std::string();
}

// What went wrong in a launch, from the task's last error and message.
std::string LaunchFailure(CVyrTaskReg& reg) { return DescribeLaunchFailure(reg); }

bool UsesGroupFolder(const RegisteredTask& t) {
  return t.stdoutFile.empty() || t.stderrFile.empty() || t.workDir.empty();
}

void RunStart(const StartOptions& o) {
  Group g = UseGroup(o.target);
  if (!o.folder.empty() && !SetEnvironmentVariableA("HARVEL_GROUP_FOLDER_NAME", o.folder.c_str()))
    throw CommandFailed("cannot set HARVEL_GROUP_FOLDER_NAME: " + ErrorText(GetLastError()));

  std::vector<RegisteredTask> all;
  if (!ListRegisteredTasks(g, &all))
    throw CommandFailed("group " + Show(g.name) + " has no RegisteredTasks key");
  std::vector<RegisteredTask> tasks;
  if (o.tasks.empty()) {
    tasks = all;
  } else {
    for (const RegisteredTask& t : all)
      if (std::find(o.tasks.begin(), o.tasks.end(), t.name) != o.tasks.end()) tasks.push_back(t);
    for (const std::string& name : o.tasks) {
      auto found = std::find_if(all.begin(), all.end(),
                                [&](const RegisteredTask& t) { return t.name == name; });
      if (found == all.end())
        throw CommandFailed("no task " + Show(name) +
                            " with a startup order of 1 to 256 is "
                            "registered in group " +
                            Show(g.name));
    }
  }
  if (tasks.empty()) {
    printf("group %s has no tasks to start\n", Show(g.name).c_str());
    return;
  }

  const bool named = !o.tasks.empty();
  if (EnvironmentText("HARVEL_GROUP_FOLDER_NAME").empty()) {
    for (const RegisteredTask& t : tasks) {
      if ((named || !t.disabled) && UsesGroupFolder(t))
        throw CommandFailed("HARVEL_GROUP_FOLDER_NAME is not set and task " + Show(t.name) +
                            " uses the group folder (default output files or working "
                            "directory); set it or give --folder");
    }
  }
  // The launch records a started task only under an existing RunningTasks key.
  EnsureKey(g.keyPath + "\\RunningTasks");

  int started = 0, done = 0, skipped = 0, already = 0;
  std::vector<std::string> failures;
  const size_t total = tasks.size();
  for (size_t i = 0; i < total; ++i) {
    const RegisteredTask& t = tasks[i];
    printf("[%zu/%zu] %s (order %lu): ", i + 1, total, Show(t.name).c_str(),
           static_cast<unsigned long>(t.order));
    if (t.disabled && !named) {
      printf("skipped (disabled)\n");
      ++skipped;
      continue;
    }
    RunningTask running;
    if (ReadRunningTask(g, t.name, &running) && running.running) {
      printf("already running (pid %lu)\n", static_cast<unsigned long>(running.pid));
      ++already;
      continue;
    }
    CVyrTaskReg reg(g.name, g.version);
    std::string failure;
    if (!reg.UseTaskName(t.name.c_str(), 1)) {
      failure = "the task's key cannot be opened";
    } else {
      reg.ReadReg(1);
      if (!reg.IsExecPathValid()) {
        failure = "the executable " + Show(reg.GetExecPath()) + " does not exist";
      } else {
        printf("%s... ", reg.IsExternalTask() ? "starting" : "running");
        fflush(stdout);
        if (!reg.RunEx(1)) failure = LaunchFailure(reg);
      }
    }
    if (failure.empty() && reg.IsExternalTask()) {
      if (ReadRunningTask(g, t.name, &running)) {
        printf("started, pid %lu\n", static_cast<unsigned long>(running.pid));
        ++started;
        // The application log keeps a description of every task the group started.
        CVyrTaskRun record(g.name, g.version);
        if (record.UseTaskName(t.name.c_str(), 1, 0)) {
          record.ReadReg(0);
          record.Dump2EventLog();
        }
      } else {
        failure = "started, but not recorded among the running tasks";
      }
    } else if (failure.empty()) {
      printf("done\n");
      ++done;
    }
    if (!failure.empty()) {
      printf("FAILED: %s\n", failure.c_str());
      failures.push_back(Show(t.name) + ": " + failure);
    }
    fflush(stdout);
  }

  printf("group %s: %d started, %d ran to completion, %d already running, %d skipped, %zu failed\n",
         Show(g.name).c_str(), started, done, already, skipped, failures.size());
  if (!failures.empty()) {
    std::string text =
        std::to_string(failures.size()) + " task(s) of group " + Show(g.name) + " failed:";
    for (const std::string& f : failures) text += "\n  " + f;
    throw CommandFailed(text);
  }
}

}  // namespace

void RegisterStartCommand(CLI::App& app) {
  auto o = std::make_shared<StartOptions>();
  CLI::App* cmd = app.add_subcommand(
      "start",
      "Start a group's registered tasks in startup order (disabled ones skipped); external "
      "tasks are left running, the others are waited for");
  AddGroupArguments(cmd, &o->target);
  cmd->add_option("TASK", o->tasks,
                  "Start only these tasks (in startup order; also when disabled)");
  cmd->add_option("--folder", o->folder,
                  "The group folder (HARVEL_GROUP_FOLDER_NAME): default output files and "
                  "working directory");
  cmd->callback([o] { RunStart(*o); });
}

}  // namespace vyrctl
