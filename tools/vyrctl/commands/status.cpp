// status.cpp: `vyrctl status GROUP`: a group's tasks, each with its state and last exit.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "commands.h"
#include "common.h"
#include "status_entries.h"

namespace vyrctl {
namespace {

// Prints one group's tasks, as a table or as JSON, and then fails with status 3 if a task that is
// expected to run does not. RunStatus reads the registered tasks first, then fills the entries
// from the supervisor's table or, when that cannot be had, from the registry. Comparing the two
// lists gives the tasks that are down. The report is printed before NotRunning throws, so a caller
// gets both the output and the exit status.
struct StatusOptions {
  Target target;
  bool json = false;
};

// "3d 04:05:06" or "04:05:06" for a number of seconds; "-" for none.
std::string Duration(long long seconds) {
  // RunStatus passes -1 for a task without a start time; a start later than the current clock also
  // ends up here.
  if (seconds < 0) return "-";
  char text[48];
  // For 273906 seconds, days is 3 and 14706 seconds remain, which print as "3d 04:05:06".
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
  // Zero means that no time is known. The result is then empty, so a caller that cuts a part out
  // of it must test for zero first.
  if (when == 0) return std::string();
  struct tm tm;
  localtime_r(&when, &tm);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// Exit status 3 (as `systemctl is-active` for an inactive unit) when registered, enabled
// external tasks do not run.
void NotRunning(const Group& g, const std::vector<std::string>& down) {
  if (down.empty()) return;
  std::string names;
  for (const std::string& n : down) names += (names.empty() ? "" : ", ") + Show(n);
  // Pushes the buffered report out before the exception leaves, so that it comes ahead of anything
  // printed about the failure.
  fflush(stdout);
  throw CommandFailed(std::to_string(down.size()) + " registered task(s) of group " + Show(g.name) +
                          " not running: " + names,
                      3);
}

void RunStatus(const StatusOptions& o) {
  Group g = UseGroup(o.target);
  std::vector<RegisteredTask> registered;
  ListRegisteredTasks(g, &registered);
  std::vector<StatusEntry> entries;
  // SupervisedEntries adds nothing when it returns false, so RegistryEntries starts from an empty
  // list. The fallback is not purely a read: it can remove the entries of tasks that have ended.
  if (!SupervisedEntries(g, &entries)) RegistryEntries(g, registered, &entries);

  // Registered, enabled external tasks that do not run (tasks that are not external run to
  // completion, so they are not expected to be running).
  std::set<std::string> up;
  // With a supervisor, running means the state "running" and a nonzero pid, so a task in
  // "starting" or "backoff" counts as down.
  for (const StatusEntry& e : entries)
    if (e.task.running) up.insert(e.task.name);
  std::vector<std::string> down;
  for (const RegisteredTask& t : registered)
    if (!t.disabled && t.external && up.count(t.name) == 0) down.push_back(t.name);
  // Taken once, so that all uptimes in a report refer to the same moment.
  const time_t now = time(nullptr);

  int running = 0;
  for (const StatusEntry& e : entries) running += e.task.running ? 1 : 0;
  if (o.json) {
    printf("{\"group\":%s,\"version\":%s,\"running\":%d,\"tasks\":[", Json(g.name).c_str(),
           Json(g.version).c_str(), running);
    for (size_t i = 0; i < entries.size(); ++i) {
      const StatusEntry& e = entries[i];
      // The pid is printed as recorded even for a task that does not run, where the table shows 0.
      // An unknown uptime is -1.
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
    // Called after the closing brace, so the JSON is complete even when the command fails.
    NotRunning(g, down);
    return;
  }
  printf("group %s (version %s): %d task(s) running\n", Show(g.name).c_str(),
         Show(g.version).c_str(), running);
  // Without entries there is no table, but registered tasks can still be down and must still give
  // status 3.
  if (entries.empty()) {
    NotRunning(g, down);
    return;
  }
  printf("%-24s  %7s  %-10s  %-19s  %11s  %8s  %-14s  %-12s  %-20s  %s\n", "TASK", "PID", "STATE",
         "STARTED", "UPTIME", "RESTARTS", "PROCESSORS", "SUBSYSTEM", "LAST EXIT", "EXECUTABLE");
  for (const StatusEntry& e : entries) {
    std::string lastExit = e.lastExit;
    // The time check protects substr: TimeText returns an empty string for 0, and substr(11) would
    // throw on it. Otherwise offset 11 skips the date, so "2024-03-05 14:07:09" adds "14:07:09".
    if (!lastExit.empty() && e.lastExitTime != 0)
      lastExit += " " + TimeText(e.lastExitTime).substr(11);
    printf("%-24s  %7lu  %-10s  %-19s  %11s  %8ld  %-14s  %-12s  %-20s  %s\n",
           Show(e.task.name).c_str(), static_cast<unsigned long>(e.task.running ? e.task.pid : 0),
           e.state.c_str(), e.started != 0 ? TimeText(e.started).c_str() : "-",
           Duration(e.started != 0 ? now - e.started : -1).c_str(), e.restarts,
           Show(e.task.affinity).c_str(), Show(e.task.subsystem).c_str(),
           lastExit.empty() ? "-" : Show(lastExit).c_str(), Show(e.task.exec).c_str());
  }
  for (const StatusEntry& e : entries)
    if (e.removed)
      printf("task %s has ended; its running-task entry was removed\n", Show(e.task.name).c_str());
  NotRunning(g, down);
}

}  // namespace

void RegisterStatusCommand(CLI::App& app) {
  // The callback runs after this function has returned; its copy of the pointer keeps alive the
  // options that the parser writes into.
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
