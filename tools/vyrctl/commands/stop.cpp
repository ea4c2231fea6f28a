// stop.cpp: `vyrctl stop GROUP [TASK...]`: ends a group's running tasks, each with everything it
// started: SIGTERM to all of them at once (in reverse startup order), a wait of each task's stop
// timeout, then SIGKILL for what is left.
#include <stdio.h>
#include <strings.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "VyrWin32Util.h"
#include "commands.h"
#include "common.h"
#include "control_channel.h"
#include "leftovers.h"
#include "state_table.h"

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

// The registered tasks in startup order (equal orders in list order), as the list reads them:
// a stop needs their names and ranks, not their records.
std::vector<std::string> RegisteredNames(const Group& g) {
  std::vector<std::string> names;
  if (!KeyExists(g.keyPath + "\\RegisteredTasks")) return names;
  CVyrRegList list(g.name, g.version);
  if (!list.GetRegList()) return names;
  for (DWORD i = 1; i <= list.GetItemCount(); ++i) {
    std::string name = list.GetItemByStartupOrder(i);
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

// Task names compared without regard to case, as the registry compares key names: a stop of
// many tasks looks names up in sets rather than through lists.
struct NoCaseLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};
using NameSet = std::set<std::string, NoCaseLess>;

// Removes the running-task entries of the named tasks (those that have one) in one registry
// transaction, so that a stop of many tasks costs one commit rather than one a task. When the
// transaction cannot be had, keeps meeting other writers or fails on an entry, the entries are
// removed one by one through run, which reports what fails.
void RemoveEntries(const Group& g, CVyrTaskRun& run, const std::vector<std::string>& names) {
  if (names.empty()) return;
  constexpr int kAttempts = 3;
  const std::string path = g.keyPath + "\\RunningTasks";
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    HANDLE tx = CreateTransaction(nullptr, nullptr, TRANSACTION_DO_NOT_PROMOTE, 0, 0, 0, nullptr);
    if (tx == INVALID_HANDLE_VALUE || tx == nullptr) break;
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyTransactedA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | DELETE,
                                           &key, tx, nullptr);
    for (size_t i = 0; status == ERROR_SUCCESS && i < names.size(); ++i) {
      status = RegDeleteKeyTransactedA(key, names[i].c_str(), 0, 0, tx, nullptr);
      if (status == ERROR_FILE_NOT_FOUND) status = ERROR_SUCCESS;  // no entry: nothing to remove
    }
    if (key != nullptr) RegCloseKey(key);
    const bool committed = status == ERROR_SUCCESS && CommitTransaction(tx) != FALSE;
    if (!committed) {
      status = status == ERROR_SUCCESS ? static_cast<LSTATUS>(GetLastError()) : status;
      RollbackTransaction(tx);
    }
    CloseHandle(tx);
    if (committed) return;
    if (status != ERROR_TRANSACTIONAL_CONFLICT) break;
  }
  for (const std::string& name : names)
    if (run.UseTaskName(name.c_str(), 1, 0)) run.RemoveTask();
}

// While a supervisor runs, a stop is granted by it: the tasks are "stopping" and it neither
// restarts nor starts them until the stop says it is done (or this process ends); it is their
// parent, so it collects them and records how they ended. Without one the rows are written
// here.
class StopGrant {
 public:
  StopGrant(const Group& g, const std::vector<std::string>& names) : g_(g), names_(names) {
    if (!supervisor_.Connect()) return;
    std::vector<std::string> request = {"claim", g.version, g.name};
    request.insert(request.end(), names.begin(), names.end());
    std::vector<ControlClient::Line> lines;
    int status = 0;
    if (!supervisor_.Call(request, &lines, &status) || status == kNotSupervised) return;
    if (status != 0) {
      std::string text;
      for (const ControlClient::Line& l : lines) text += (text.empty() ? "" : "; ") + l.text;
      throw CommandFailed(text.empty() ? "the supervisor refused the stop" : text, status);
    }
    granted_ = true;
  }
  // The stop is done; ended: the tasks nothing of which runs any more.
  void Done(const std::vector<std::string>& ended) {
    if (granted_) {
      std::vector<std::string> request = {"release", g_.version, g_.name};
      request.insert(request.end(), names_.begin(), names_.end());
      std::vector<ControlClient::Line> lines;
      int status = 0;
      supervisor_.Call(request, &lines, &status);
      return;
    }
    // Only tasks that have a row need one written (no row reads as stopped).
    std::vector<std::pair<std::string, TaskRow>> rows;
    for (auto& [name, row] : ReadTaskRows(g_, ended)) {
      TaskState stopping, stopped;
      if (!Move(row.state, TaskEvent::kStop, &stopping) ||
          !Move(stopping, TaskEvent::kStopped, &stopped))
        continue;
      row.state = stopped;
      row.pid = 0;
      row.since = 0;
      rows.emplace_back(name, row);
    }
    WriteTaskRows(g_, rows);
  }

 private:
  const Group& g_;
  std::vector<std::string> names_;
  ControlClient supervisor_;
  bool granted_ = false;
};

// The tasks a stop works on (names: the running-task entries, on return the chosen ones): the
// named ones in their stored spelling, or every entry and every registered task whose event
// something holds (probed).
void ChooseTasks(const Group& g, const StopOptions& o,
                 const std::vector<RegisteredTask>& registered, std::vector<std::string>* names,
                 std::vector<std::string>* failures, std::vector<std::string>* probed) {
  if (!o.tasks.empty()) {
    std::vector<std::string> chosen;
    for (const std::string& name : o.tasks) {
      auto found = std::find_if(names->begin(), names->end(), [&](const std::string& n) {
        return strcasecmp(n.c_str(), name.c_str()) == 0;
      });
      std::string actual;
      const RegisteredTask* reg = nullptr;
      if (found != names->end())
        actual = *found;
      else if (FindRegisteredTask(registered, name, &reg))
        actual = reg->name;  // no entry, but maybe leftovers holding its event
      else {
        failures->push_back(Show(name) + ": no running-task entry in group " + Show(g.name));
        continue;
      }
      if (std::find(chosen.begin(), chosen.end(), actual) == chosen.end()) chosen.push_back(actual);
    }
    *names = chosen;
  } else {
    // Registered tasks without an entry may have left processes that hold their event.
    const NameSet entries(names->begin(), names->end());
    for (const RegisteredTask& t : registered) {
      if (entries.count(t.name) == 0) {
        FileId event;
        if (TaskEventFile(g.name, t.name, &event)) {
          names->push_back(t.name);
          probed->push_back(t.name);
        }
      }
    }
  }
}

// One line a task, the summary, and the failure naming the tasks not stopped.
void Report(const Group& g, const std::vector<TaskToEnd>& ending,
            std::vector<std::string>* failuresSoFar) {
  std::vector<std::string>& failures = *failuresSoFar;
  int stopped = 0, inactive = 0;
  const size_t total = ending.size();
  for (size_t i = 0; i < total; ++i) {
    const TaskToEnd& t = ending[i];
    printf("[%zu/%zu] %s: ", i + 1, total, Show(t.name).c_str());
    if (t.left) {
      const std::string failure = "processes of the task are still running after SIGKILL";
      printf("FAILED: %s\n", failure.c_str());
      failures.push_back(Show(t.name) + ": " + failure);
      continue;
    }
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

void RunStop(const StopOptions& o) {
  Group g = UseGroup(o.target);
  RequireOwner(g, "stop");
  std::vector<std::string> names = RunningNames(g);
  std::vector<RegisteredTask> registered;
  std::vector<std::string> inOrder = RegisteredNames(g);
  for (const std::string& name : inOrder) {
    RegisteredTask t;
    t.name = name;
    t.order = static_cast<DWORD>(registered.size() + 1);  // the rank stands for the order
    registered.push_back(std::move(t));
  }
  std::vector<std::string> failures;
  // Registered tasks without an entry, looked at for leftovers holding their event only: not
  // reported when nothing of them runs.
  std::vector<std::string> probed;
  ChooseTasks(g, o, registered, &names, &failures, &probed);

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

  StopGrant grant(g, names);
  // Off the watch list first, so that no restart supervisor of an earlier release starts them
  // again.
  const long timeoutMs = o.timeout < 0 ? -1 : static_cast<long>(o.timeout * 1000 + 0.5);
  std::vector<TaskToEnd> ending;
  // Read once, rather than deleted blindly for every task.
  const std::vector<std::string> listed = Subkeys(g.keyPath + "\\WatchList");
  const NameSet watched(listed.begin(), listed.end());
  CVyrTaskReg reg(g.name, g.version);
  CVyrTaskRun run(g.name, g.version);
  for (const std::string& name : names) {
    if (watched.count(name) != 0) reg.RemoveFromWatchList(name.c_str());
    ending.push_back(TaskEnding(g, run, name, timeoutMs));
  }
  EndTasks(&ending);

  const std::set<std::string> onlyProbed(probed.begin(), probed.end());
  ending.erase(std::remove_if(ending.begin(), ending.end(),
                              [&](const TaskToEnd& t) {
                                return t.found == 0 && onlyProbed.count(t.name) != 0;
                              }),
               ending.end());
  std::vector<std::string> ended;
  for (const TaskToEnd& t : ending)
    if (!t.left) ended.push_back(t.name);
  RemoveEntries(g, run, ended);
  grant.Done(ended);
  if (ending.empty() && failures.empty()) {
    printf("group %s has no running tasks\n", Show(g.name).c_str());
    return;
  }

  Report(g, ending, &failures);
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
