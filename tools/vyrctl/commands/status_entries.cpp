// status_entries.cpp: the entries `vyrctl status` shows, from the supervisor or the registry.
#include "status_entries.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <set>

#include "VyrWin32Util.h"
#include "control_channel.h"
#include "descriptor.h"
#include "layout.h"
#include "process_tree.h"
#include "state_table.h"

namespace vyrctl {
namespace {

// The state shown without a supervisor: the library's view of the process, and the task's row
// for how it came to an end (a row that says it runs, of a process that does not, is out of
// date: the task exited while nothing watched it).
std::string StateText(const StatusEntry& e, const TaskRow* row) {
  if (e.task.running) return "running";
  if (row != nullptr && row->state != TaskState::kRunning && row->state != TaskState::kStarting &&
      row->state != TaskState::kStopping)
    return StateWord(row->state);
  return e.removed || row != nullptr ? "exited" : "stopped";
}

// Whether the recorded process runs as CVyrTaskRun::IsRunning sees it (the process has not
// ended, and the task's event exists, so that an id another program was given does not count),
// in one look: one pidfd, its start time read while the pidfd tells it is still that process,
// and one look at the event's file (the event is not opened: no folder lock, no hold).
bool LooksRunning(const Group& g, const RunningTask& task, time_t* started) {
  if (task.pid == 0 || task.pid > 0x7fffffff) return false;
  const pid_t pid = static_cast<pid_t>(task.pid);
  const Descriptor fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!fd.valid()) return false;
  time_t when = 0;
  const bool known = ProcessStarted(pid, &when);
  struct pollfd ended = {fd.get(), POLLIN, 0};
  if (poll(&ended, 1, 0) != 0 || !TaskEventHeld(g.name, task.name)) return false;
  *started = known ? when : 0;
  return true;
}

// One running-task entry: read, looked at, and removed when its task has ended.
StatusEntry RunningEntry(const Group& g, const std::string& name) {
  StatusEntry e;
  e.task.name = name;
  CVyrTaskRun run(g.name, g.version);
  // An entry the library cannot use drops out of its list, as the list check drops it.
  if (run.UseTaskName(name.c_str(), 1, 0) == 0) {
    e.removed = true;
    return e;
  }
  const int read = run.ReadReg(0);
  e.task.pid = run.GetPid();
  e.task.exec = run.GetExecPath();
  e.task.subsystem = run.SubSystemType();
  e.task.affinity = run.GetProcessorAffinityA();
  e.task.running = LooksRunning(g, e.task, &e.started);
  if (!e.task.running && read != 0) {
    // The library's own check has the last word before an entry goes.
    e.task.running = run.IsRunning() != 0;
    if (e.task.running)
      ProcessStarted(static_cast<pid_t>(e.task.pid), &e.started);
    else
      e.removed = run.RemoveTask() == 1;
  }
  return e;
}

// The task's restart count: from its registered record, read once already, else (a name
// spelled otherwise, a task outside the startup range) read now.
long Restarts(const Group& g, const std::map<std::string, long>& known, const std::string& name) {
  auto found = known.find(name);
  if (found != known.end()) return found->second;
  CVyrTaskReg reg(g.name, g.version);
  if (!reg.UseTaskName(name.c_str(), 1)) return 0;
  reg.ReadReg(1);
  return reg.GetRetryCount();
}

}  // namespace

bool SupervisedEntries(const Group& g, std::vector<StatusEntry>* entries) {
  ControlClient supervisor;
  std::vector<ControlClient::Line> lines;
  int status = 0;
  if (!supervisor.Connect() || !supervisor.Call({"status", g.version, g.name}, &lines, &status) ||
      status != 0)
    return false;
  entries->reserve(lines.size());
  for (const ControlClient::Line& l : lines) {
    const std::vector<std::string> f = SplitFields(l.text);
    if (l.kind != 'r' || f.size() < 10) continue;
    StatusEntry e;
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
    entries->push_back(std::move(e));
  }
  return true;
}

void RegistryEntries(const Group& g, const std::vector<RegisteredTask>& registered,
                     std::vector<StatusEntry>* entries) {
  // The running-task list as the library's list reads it (the same names, order and capacity).
  if (KeyExists(layout::RunningTasksPath(g.keyPath))) {
    CVyrRegList list(g.name, g.version);
    if (list.GetRunList()) {
      for (DWORD i = 1; i <= list.GetItemCount(); ++i)
        entries->push_back(RunningEntry(g, list.GetItem(i)));
    }
  }
  std::set<std::string> listed;
  for (const StatusEntry& e : *entries) listed.insert(e.task.name);
  for (const std::string& name : Subkeys(layout::TaskStatesPath(g.keyPath))) {
    if (listed.count(name) != 0) continue;
    StatusEntry e;
    e.task.name = name;
    entries->push_back(std::move(e));
  }
  std::vector<std::string> names;
  for (const StatusEntry& e : *entries) names.push_back(e.task.name);
  std::map<std::string, TaskRow> rows;
  for (auto& [name, row] : ReadTaskRows(g, names)) rows[name] = row;
  std::map<std::string, long> restarts;
  for (const RegisteredTask& t : registered) restarts.emplace(t.name, t.retries);
  for (StatusEntry& e : *entries) {
    auto found = rows.find(e.task.name);
    const bool hasRow = found != rows.end();
    const TaskRow row = hasRow ? found->second : TaskRow();
    e.state = StateText(e, hasRow ? &row : nullptr);
    e.lastExit = row.lastExit;
    e.lastExitTime = row.lastExitTime;
    e.restarts = Restarts(g, restarts, e.task.name);
  }
}

}  // namespace vyrctl
