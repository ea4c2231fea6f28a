// status.cpp: `vyrctl status GROUP`: a group's tasks, each with its state and last exit.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "VyrWin32Util.h"
#include "commands.h"
#include "common.h"
#include "process_tree.h"
#include "control_channel.h"
#include "layout.h"
#include "state_table.h"

namespace vyrctl {
namespace {

struct StatusOptions {
  Target target;
  bool json = false;
};

struct Entry {
  RunningTask task;
  bool removed = false;  // the task had ended: its entry is gone
  time_t started = 0;    // when its process started (0: not running)
  std::string state;     // the state's word
  std::string lastExit;  // the exit code, or the signal's name; empty: none seen
  DWORD lastExitTime = 0;
  long restarts = 0;
};

// "3d 04:05:06" or "04:05:06" for a number of seconds; "-" for none.
std::string Duration(long long seconds) {
  if (seconds < 0) return "-";
  char text[48];
  const long long days = seconds / 86400;
  seconds %= 86400;
  if (days > 0)
    snprintf(text, sizeof text, "%lldd %02lld:%02lld:%02lld", days, seconds / 3600,
             seconds / 60 % 60, seconds % 60);
  else
    snprintf(text, sizeof text, "%02lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60,
             seconds % 60);
  return text;
}

std::string TimeText(time_t when) {
  if (when == 0) return std::string();
  struct tm tm;
  localtime_r(&when, &tm);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// The state shown without a supervisor: the library's view of the process, and the task's row
// for how it came to an end (a row that says it runs, of a process that does not, is out of
// date: the task exited while nothing watched it).
std::string StateText(const Entry& e, const TaskRow* row) {
  if (e.task.running) return "running";
  if (row != nullptr && row->state != TaskState::kRunning && row->state != TaskState::kStarting &&
      row->state != TaskState::kStopping)
    return StateWord(row->state);
  return e.removed || row != nullptr ? "exited" : "stopped";
}

// Exit status 3 (as `systemctl is-active` for an inactive unit) when registered, enabled
// external tasks do not run.
void NotRunning(const Group& g, const std::vector<std::string>& down) {
  if (down.empty()) return;
  std::string names;
  for (const std::string& n : down) names += (names.empty() ? "" : ", ") + Show(n);
  fflush(stdout);
  throw CommandFailed(std::to_string(down.size()) + " registered task(s) of group " + Show(g.name) +
                          " not running: " + names,
                      3);
}

// The supervisor's state table for the group, in one round trip; false when no supervisor
// answers for it. Nothing is changed.
bool SupervisedEntries(const Group& g, std::vector<Entry>* entries) {
  ControlClient supervisor;
  std::vector<ControlClient::Line> lines;
  int status = 0;
  if (!supervisor.Connect() || !supervisor.Call({"status", g.version, g.name}, &lines, &status) ||
      status != 0)
    return false;
  for (const ControlClient::Line& l : lines) {
    const std::vector<std::string> f = SplitFields(l.text);
    if (l.kind != 'r' || f.size() < 10) continue;
    Entry e;
    e.task.name = f[0];
    e.state = f[1];
    e.task.pid = static_cast<DWORD>(strtoul(f[2].c_str(), nullptr, 10));
    e.task.running = e.state == "running" && e.task.pid != 0;
    e.started = static_cast<time_t>(strtoll(f[3].c_str(), nullptr, 10));
    e.restarts = strtol(f[4].c_str(), nullptr, 10);
    e.lastExit = f[5];
    e.lastExitTime = static_cast<DWORD>(strtoul(f[6].c_str(), nullptr, 10));
    e.task.exec = f[7];
    e.task.subsystem = f[8];
    e.task.affinity = f[9];
    entries->push_back(e);
  }
  return true;
}

// The group's entries as the registry has them, without a supervisor: the running-task
// entries (those of tasks that have ended are removed, as the library's list check does), and
// the rows of tasks that have none.
void RegistryEntries(const Group& g, std::vector<Entry>* entries) {
  if (KeyExists(g.keyPath + "\\RunningTasks")) {
    CVyrRegList list(g.name, g.version);
    if (list.GetRunList()) {
      const DWORD count = list.GetItemCount();
      std::vector<std::string> names;
      for (DWORD i = 1; i <= count; ++i) names.push_back(list.GetItem(i));
      for (const std::string& name : names) {
        Entry e;
        e.task.name = name;
        ReadRunningTask(g, name, &e.task);
        if (e.task.running) ProcessStarted(static_cast<pid_t>(e.task.pid), &e.started);
        entries->push_back(e);
      }
      list.CheckList();
      for (DWORD i = 1; i <= count; ++i)
        (*entries)[i - 1].removed = std::string(list.GetItem(i)).empty();
    }
  }
  std::set<std::string> listed;
  for (const Entry& e : *entries) listed.insert(e.task.name);
  for (const std::string& name : Subkeys(layout::TaskStatesPath(g.keyPath))) {
    if (listed.count(name) != 0) continue;
    Entry e;
    e.task.name = name;
    entries->push_back(e);
  }
  std::vector<std::string> names;
  for (const Entry& e : *entries) names.push_back(e.task.name);
  std::map<std::string, TaskRow> rows;
  for (auto& [name, row] : ReadTaskRows(g, names)) rows[name] = row;
  for (Entry& e : *entries) {
    auto found = rows.find(e.task.name);
    const bool hasRow = found != rows.end();
    const TaskRow row = hasRow ? found->second : TaskRow();
    e.state = StateText(e, hasRow ? &row : nullptr);
    e.lastExit = row.lastExit;
    e.lastExitTime = row.lastExitTime;
    CVyrTaskReg reg(g.name, g.version);
    if (reg.UseTaskName(e.task.name.c_str(), 1)) {
      reg.ReadReg(1);
      e.restarts = reg.GetRetryCount();
    }
  }
}

void RunStatus(const StatusOptions& o) {
  Group g = UseGroup(o.target);
  std::vector<Entry> entries;
  const bool supervised = SupervisedEntries(g, &entries);
  if (!supervised) RegistryEntries(g, &entries);

  std::vector<RegisteredTask> registered;
  ListRegisteredTasks(g, &registered);
  // Registered, enabled external tasks that do not run (tasks that are not external run to
  // completion, so they are not expected to be running).
  std::vector<std::string> down;
  for (const RegisteredTask& t : registered) {
    if (t.disabled || !t.external) continue;
    bool up = false;
    for (const Entry& e : entries) up = up || (e.task.running && e.task.name == t.name);
    if (!up) down.push_back(t.name);
  }
  const time_t now = time(nullptr);

  int running = 0;
  for (const Entry& e : entries) running += e.task.running ? 1 : 0;
  if (o.json) {
    printf("{\"group\":%s,\"version\":%s,\"running\":%d,\"tasks\":[", Json(g.name).c_str(),
           Json(g.version).c_str(), running);
    for (size_t i = 0; i < entries.size(); ++i) {
      const Entry& e = entries[i];
      printf(
          "%s{\"name\":%s,\"pid\":%lu,\"running\":%s,\"executable\":%s,\"subsystem\":%s,"
          "\"affinity\":%s,\"entry_removed\":%s,\"state\":%s,\"started\":%lld,"
          "\"uptime_seconds\":%lld,\"restarts\":%ld,\"last_exit\":%s,\"last_exit_time\":%lu}",
          i ? "," : "", Json(e.task.name).c_str(), static_cast<unsigned long>(e.task.pid),
          e.task.running ? "true" : "false", Json(e.task.exec).c_str(),
          Json(e.task.subsystem).c_str(), Json(e.task.affinity).c_str(),
          e.removed ? "true" : "false", Json(e.state).c_str(), static_cast<long long>(e.started),
          e.started != 0 ? static_cast<long long>(now - e.started) : -1LL, e.restarts,
          Json(e.lastExit).c_str(), static_cast<unsigned long>(e.lastExitTime));
    }
    printf("],\"not_running\":[");
    for (size_t i = 0; i < down.size(); ++i) printf("%s%s", i ? "," : "", Json(down[i]).c_str());
    printf("]}\n");
    NotRunning(g, down);
    return;
  }
  printf("group %s (version %s): %d task(s) running\n", Show(g.name).c_str(),
         Show(g.version).c_str(), running);
  if (entries.empty()) {
    NotRunning(g, down);
    return;
  }
  printf("%-24s  %7s  %-10s  %-19s  %11s  %8s  %-14s  %-12s  %-20s  %s\n", "TASK", "PID", "STATE",
         "STARTED", "UPTIME", "RESTARTS", "PROCESSORS", "SUBSYSTEM", "LAST EXIT", "EXECUTABLE");
  for (const Entry& e : entries) {
    std::string lastExit = e.lastExit;
    if (!lastExit.empty() && e.lastExitTime != 0)
      lastExit += " " + TimeText(e.lastExitTime).substr(11);
    printf("%-24s  %7lu  %-10s  %-19s  %11s  %8ld  %-14s  %-12s  %-20s  %s\n",
           Show(e.task.name).c_str(), static_cast<unsigned long>(e.task.running ? e.task.pid : 0),
           e.state.c_str(), e.started != 0 ? TimeText(e.started).c_str() : "-",
           Duration(e.started != 0 ? now - e.started : -1).c_str(), e.restarts,
           Show(e.task.affinity).c_str(), Show(e.task.subsystem).c_str(),
           lastExit.empty() ? "-" : Show(lastExit).c_str(), Show(e.task.exec).c_str());
  }
  for (const Entry& e : entries)
    if (e.removed)
      printf("task %s has ended; its running-task entry was removed\n", Show(e.task.name).c_str());
  NotRunning(g, down);
}

}  // namespace

void RegisterStatusCommand(CLI::App& app) {
  auto o = std::make_shared<StatusOptions>();
  CLI::App* cmd = app.add_subcommand(
      "status",
      "Show a group's tasks: pid, state (stopped, starting, running, backoff, stopping, "
      "exited, gave up), start time and uptime, restarts, processor binding, subsystem, last "
      "exit, executable; with a supervisor its table, unchanged; without one, entries of tasks "
      "that have ended are removed (and said so); exit status 3 when a registered, enabled "
      "external task is not running");
  AddGroupArguments(cmd, &o->target);
  cmd->add_flag("--json", o->json, "Print JSON");
  cmd->callback([o] { RunStatus(*o); });
}

}  // namespace vyrctl
