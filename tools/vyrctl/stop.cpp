// stop.cpp: `vyrctl stop GROUP [TASK...]`: stops a group's running tasks in reverse startup order.
#include <stdio.h>
#include <strings.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "VyrWin32Util.h"
#include "commands.h"
#include "common.h"

namespace vyrctl {
namespace {

// How long stop waits for a terminated process to be gone before it says so.
constexpr DWORD kEndWaitMs = 10000;

struct StopOptions {
  Target target;
  std::vector<std::string> tasks;
};

std::vector<std::string> RunningNames(const Group& g) {
  std::vector<std::string> names;
  if (!KeyExists(g.keyPath + "\\RunningTasks")) return names;
  CVyrRegList list(g.name, g.version);
  if (!list.GetRunList()) return names;
  for (DWORD i = 1; i <= list.GetItemCount(); ++i) {
    std::string name = list.GetItem(i);
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

void RunStop(const StopOptions& o) {
  Group g = UseGroup(o.target);
  std::vector<std::string> names = RunningNames(g);
  std::vector<std::string> failures;
  if (!o.tasks.empty()) {
    std::vector<std::string> chosen;
    for (const std::string& name : o.tasks) {
      auto found = std::find_if(names.begin(), names.end(), [&](const std::string& n) {
        return strcasecmp(n.c_str(), name.c_str()) == 0;
      });
      if (found == names.end())
        failures.push_back(Show(name) + ": no running-task entry in group " + Show(g.name));
      else if (std::find(chosen.begin(), chosen.end(), *found) == chosen.end())
        chosen.push_back(*found);
    }
    names = chosen;
  }

  // Reverse startup order; entries without a registered task (order unknown) go first.
  std::map<std::string, DWORD> orders;
  std::vector<RegisteredTask> registered;
  ListRegisteredTasks(g, &registered);
  for (const RegisteredTask& t : registered) orders[t.name] = t.order;
  auto rank = [&](const std::string& name) {
    auto it = orders.find(name);
    return it == orders.end() ? 0x10000ul : static_cast<unsigned long>(it->second);
  };
  std::stable_sort(names.begin(), names.end(),
                   [&](const std::string& a, const std::string& b) { return rank(a) > rank(b); });

  if (names.empty() && failures.empty()) {
    printf("group %s has no running tasks\n", Show(g.name).c_str());
    return;
  }
  int stopped = 0, inactive = 0;
  const size_t total = names.size();
  for (size_t i = 0; i < total; ++i) {
    const std::string& name = names[i];
    printf("[%zu/%zu] %s: ", i + 1, total, Show(name).c_str());
    fflush(stdout);
    CVyrTaskRun run(g.name, g.version);
    if (!run.UseTaskName(name.c_str(), 1, 0)) {
      printf("gone already\n");
      ++inactive;
      continue;
    }
    run.ReadReg(0);
    // Off the watch list first, so that no restart supervisor starts it again.
    CVyrTaskReg reg(g.name, g.version);
    reg.RemoveFromWatchList(name.c_str());
    const DWORD pid = run.GetPid();
    if (!run.IsRunning()) {
      run.RemoveTask();
      printf("not running (entry removed)\n");
      ++inactive;
      continue;
    }
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!run.StopTask()) {
      if (process != nullptr) CloseHandle(process);
      const std::string failure =
          "cannot stop pid " + std::to_string(pid) + " (see `vyrctl events`)";
      printf("FAILED: %s\n", failure.c_str());
      failures.push_back(Show(name) + ": " + failure);
      continue;
    }
    bool ended = true;
    if (process != nullptr) {
      ended = WaitForSingleObject(process, kEndWaitMs) == WAIT_OBJECT_0;
      CloseHandle(process);
    }
    if (ended)
      printf("stopped (pid %lu)\n", static_cast<unsigned long>(pid));
    else
      printf("terminated (pid %lu has not ended yet)\n", static_cast<unsigned long>(pid));
    ++stopped;
  }
  printf("group %s: %d stopped, %d not running, %zu failed\n", Show(g.name).c_str(), stopped,
         inactive, failures.size());
  if (!failures.empty()) {
    std::string text =
        std::to_string(failures.size()) + " task(s) of group " + Show(g.name) + " not stopped:";
    for (const std::string& f : failures) text += "\n  " + f;
    throw CommandFailed(text);
  }
}

}  // namespace

void RegisterStopCommand(CLI::App& app) {
  auto o = std::make_shared<StopOptions>();
  CLI::App* cmd = app.add_subcommand(
      "stop", "Stop a group's running tasks (or the named ones) in reverse startup order");
  AddGroupArguments(cmd, &o->target);
  cmd->add_option("TASK", o->tasks, "Stop only these tasks");
  cmd->callback([o] { RunStop(*o); });
}

}  // namespace vyrctl
