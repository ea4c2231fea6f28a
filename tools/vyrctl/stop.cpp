// stop.cpp: `vyrctl stop GROUP [TASK...]`: ends a group's running tasks, each with everything it
// started: SIGTERM to all of them at once (in reverse startup order), a wait of each task's stop
// timeout, then SIGKILL for what is left.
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
#include "supervise_state.h"

namespace vyrctl {
namespace {

struct StopOptions {
  Target target;
  std::vector<std::string> tasks;
  double timeout = -1;  // seconds; < 0: each task's own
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
  std::vector<RegisteredTask> registered;
  ListRegisteredTasks(g, &registered);
  std::vector<std::string> failures;
  // Registered tasks without an entry, looked at for leftovers holding their event only: not
  // reported when nothing of them runs.
  std::vector<std::string> probed;
  if (!o.tasks.empty()) {
    std::vector<std::string> chosen;
    for (const std::string& name : o.tasks) {
      auto found = std::find_if(names.begin(), names.end(), [&](const std::string& n) {
        return strcasecmp(n.c_str(), name.c_str()) == 0;
      });
      std::string actual;
      const RegisteredTask* reg = nullptr;
      if (found != names.end())
        actual = *found;
      else if (FindRegisteredTask(registered, name, &reg))
        actual = reg->name;  // no entry, but maybe leftovers holding its event
      else {
        failures.push_back(Show(name) + ": no running-task entry in group " + Show(g.name));
        continue;
      }
      if (std::find(chosen.begin(), chosen.end(), actual) == chosen.end()) chosen.push_back(actual);
    }
    names = chosen;
  } else {
    // Registered tasks without an entry may have left processes that hold their event.
    for (const RegisteredTask& t : registered) {
      if (std::find_if(names.begin(), names.end(), [&](const std::string& n) {
            return strcasecmp(n.c_str(), t.name.c_str()) == 0;
          }) == names.end()) {
        FileId event;
        if (TaskEventFile(g.name, t.name, &event)) {
          names.push_back(t.name);
          probed.push_back(t.name);
        }
      }
    }
  }

  // Reverse startup order; entries without a registered task (order unknown) go first.
  std::map<std::string, DWORD> orders;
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

  // Off the watch list first, so that no restart supervisor starts them again.
  const long timeoutMs = o.timeout < 0 ? -1 : static_cast<long>(o.timeout * 1000 + 0.5);
  std::vector<TaskToEnd> ending;
  for (const std::string& name : names) {
    CVyrTaskReg reg(g.name, g.version);
    reg.RemoveFromWatchList(name.c_str());
    ending.push_back(TaskEnding(g, name, timeoutMs));
  }
  EndTasks(&ending);

  ending.erase(std::remove_if(ending.begin(), ending.end(),
                              [&](const TaskToEnd& t) {
                                return t.found == 0 && std::find(probed.begin(), probed.end(),
                                                                 t.name) != probed.end();
                              }),
               ending.end());
  if (ending.empty() && failures.empty()) {
    printf("group %s has no running tasks\n", Show(g.name).c_str());
    return;
  }
  int stopped = 0, inactive = 0;
  const size_t total = ending.size();
  for (size_t i = 0; i < total; ++i) {
    const TaskToEnd& t = ending[i];
    printf("[%zu/%zu] %s: ", i + 1, total, Show(t.name).c_str());
    CVyrTaskRun run(g.name, g.version);
    if (t.left) {
      const std::string failure = "processes of the task are still running after SIGKILL";
      printf("FAILED: %s\n", failure.c_str());
      failures.push_back(Show(t.name) + ": " + failure);
      continue;
    }
    if (run.UseTaskName(t.name.c_str(), 1, 0)) run.RemoveTask();
    if (t.found == 0) {
      printf("not running (entry removed)\n");
      ++inactive;
      continue;
    }
    std::string what = t.leader > 0 ? "pid " + std::to_string(t.leader) : "no recorded process";
    if (t.found > 1 || t.leader == 0) what += ", " + std::to_string(t.found) + " process(es)";
    printf("%s (%s)\n", t.killed ? "killed after the stop timeout" : "stopped", what.c_str());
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
      "stop",
      "Stop a group's running tasks (or the named ones) with everything they started: SIGTERM "
      "to all at once in reverse startup order, SIGKILL for what outlives the stop timeout");
  AddGroupArguments(cmd, &o->target);
  cmd->add_option("TASK", o->tasks, "Stop only these tasks (names match without regard to case)");
  cmd->add_option("--timeout", o->timeout,
                  "Seconds to wait after SIGTERM before SIGKILL (default: each task's "
                  "StopTimeout value, else 10)")
      ->check(CLI::Range(0.0, 86400.0));
  cmd->callback([o] { RunStop(*o); });
}

}  // namespace vyrctl
