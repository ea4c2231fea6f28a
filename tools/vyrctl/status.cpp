// status.cpp: `vyrctl status GROUP`: a group's running tasks.
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "VyrWin32Util.h"
#include "commands.h"
#include "common.h"

namespace vyrctl {
namespace {

struct StatusOptions {
  Target target;
  bool json = false;
};

struct Entry {
  RunningTask task;
  // Set only after CheckList has run, so it stays false for an entry that is still in the
  // registry.
  bool removed = false;  // the task had ended: its entry is gone
};

// Reads every entry's details first and lets CheckList drop the dead ones afterwards, so a task
// that has ended is still shown once with its pid and executable.
void RunStatus(const StatusOptions& o) {
  Group g = UseGroup(o.target);
  std::vector<Entry> entries;
  // Without the key the list stays empty and the command still succeeds, reporting 0 running.
  if (KeyExists(g.keyPath + "\\RunningTasks")) {
    CVyrRegList list(g.name, g.version);
    if (list.GetRunList()) {
      const DWORD count = list.GetItemCount();
      std::vector<std::string> names;
      // List positions count from 1, while entries counts from 0.
      for (DWORD i = 1; i <= count; ++i) names.push_back(list.GetItem(i));
      for (const std::string& name : names) {
        Entry e;
        // The result of the read is not checked, so the name is set first and an unreadable entry
        // still gets its row.
        e.task.name = name;
        ReadRunningTask(g, name, &e.task);
        entries.push_back(e);
      }
      // Drops the entries of tasks that have ended, in the registry too.
      list.CheckList();
      // A dropped task keeps its position but its name reads back empty, so position 3 still
      // belongs to entries[2].
      for (DWORD i = 1; i <= count; ++i)
        entries[i - 1].removed = std::string(list.GetItem(i)).empty();
    }
  }

  int running = 0;
  for (const Entry& e : entries) running += e.task.running ? 1 : 0;
  if (o.json) {
    printf("{\"group\":%s,\"version\":%s,\"running\":%d,\"tasks\":[", Json(g.name).c_str(),
           Json(g.version).c_str(), running);
    for (size_t i = 0; i < entries.size(); ++i) {
      const Entry& e = entries[i];
      printf(
          "%s{\"name\":%s,\"pid\":%lu,\"running\":%s,\"executable\":%s,\"subsystem\":%s,"
          "\"affinity\":%s,\"entry_removed\":%s}",
          i ? "," : "", Json(e.task.name).c_str(), static_cast<unsigned long>(e.task.pid),
          e.task.running ? "true" : "false", Json(e.task.exec).c_str(),
          Json(e.task.subsystem).c_str(), Json(e.task.affinity).c_str(),
          e.removed ? "true" : "false");
    }
    printf("]}\n");
    // Leaves before the table, so that standard output holds a single JSON document.
    return;
  }
  printf("group %s (version %s): %d task(s) running\n", Show(g.name).c_str(),
         Show(g.version).c_str(), running);
  if (entries.empty()) return;
  printf("%-24s  %7s  %-8s  %-14s  %-12s  %s\n", "TASK", "PID", "STATE", "PROCESSORS", "SUBSYSTEM",
         "EXECUTABLE");
  for (const Entry& e : entries) {
    // "inactive" is a task that was not running but whose entry CheckList kept.
    const char* state = e.task.running ? "running" : e.removed ? "ended" : "inactive";
    printf("%-24s  %7lu  %-8s  %-14s  %-12s  %s\n", Show(e.task.name).c_str(),
           static_cast<unsigned long>(e.task.pid), state, Show(e.task.affinity).c_str(),
           Show(e.task.subsystem).c_str(), Show(e.task.exec).c_str());
  }
  for (const Entry& e : entries)
    if (e.removed)
      printf("task %s has ended; its running-task entry was removed\n", Show(e.task.name).c_str());
}

}  // namespace

void RegisterStatusCommand(CLI::App& app) {
  // The callback's copy of this pointer keeps the options alive after this function returns, since
  // parsing fills them in later.
  auto o = std::make_shared<StatusOptions>();
  CLI::App* cmd = app.add_subcommand(
      "status",
      "Show a group's running tasks: pid, whether it runs, processor binding, subsystem, "
      "executable (entries of tasks that have ended are removed)");
  AddGroupArguments(cmd, &o->target);
  cmd->add_flag("--json", o->json, "Print JSON");
  cmd->callback([o] { RunStatus(*o); });
}

}  // namespace vyrctl
