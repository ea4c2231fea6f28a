// supervisor_requests.cpp: the supervisor's launches and what the tools ask of it over the
// control channel (control_channel.h): start, status, a stop's grant and its end, reset-failed,
// metrics.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "VyrWin32Util.h"
#include "cgroup.h"
#include "launch_failure.h"
#include "layout.h"
#include "leftovers.h"
#include "metrics_text.h"
#include "supervisor.h"

namespace vyrctl {
namespace {

// A request line longer than this is not one of ours: the connection is dropped.
constexpr size_t kMaxRequest = 1 << 20;

std::string Out(const std::string& text) { return "o " + EscapeField(text) + "\n"; }
std::string Err(const std::string& text) { return "e " + EscapeField(text) + "\n"; }
std::string Exit(int status) { return "x " + std::to_string(status) + "\n"; }

std::string Denied(const Group& g, const char* what) {
  return Err(std::string("access denied: only the owner of this machine folder may ") + what +
             " the tasks of group " + Show(g.name) + "; nothing was changed") +
         Exit(1);
}

}  // namespace

bool Supervisor::Launch(Task& t, CVyrTaskReg& reg, CVyrTaskRun& entry, std::string* failure) {
  const Group& g = t.group;
  auto fail = [&](const std::string& why) {
    *failure = why;
    TaskState next;
    if (Move(t.row.state, TaskEvent::kLaunchFailed, &next)) t.row.state = next;
    t.row.pid = 0;
    Publish(t);
    return false;
  };
  // Whatever an earlier run left holding the task's event would make the launch fail.
  EndLeftovers(g, t.name);
  std::string folder = t.row.folder;
  if (folder.empty()) folder = RecordedGroupFolder(g);
  if (folder.empty()) folder = folder_;
  // The task learns its group and folder from the environment it inherits.
  SetEnvironmentVariableA(layout::kGroupNameVariable, g.name.c_str());
  SetEnvironmentVariableA(layout::kGroupFolderVariable, folder.empty() ? nullptr : folder.c_str());
  t.row.folder = folder;
  bool ran = false;
  {
    const TaskCgroupPlacement placement(g.name, t.name);  // where a subtree is delegated
    ran = reg.RunEx(1) != 0;
  }
  if (!ran) return fail(DescribeLaunchFailure(reg));
  // The entry the launch wrote gives the process id. The process is this process's child: its
  // id is not another's until it is collected, so its pidfd is its own even when it has ended
  // already (its death is read next), and whether it runs need not be asked.
  DWORD pid = 0;
  if (entry.UseTaskName(t.name.c_str(), 1, 0)) {
    entry.ReadReg(0);
    pid = entry.GetPid();
  }
  const int fd =
      pid == 0 ? -1 : static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  t.exec = entry.GetExecPath();
  t.subsystem = entry.SubSystemType();
  t.affinity = entry.GetProcessorAffinityA();
  if (fd < 0) return fail("started, but not recorded among the running tasks");
  t.child = true;
  Watch(t, static_cast<pid_t>(pid), fd);
  TaskState next;
  if (Move(t.row.state, TaskEvent::kLaunched, &next)) t.row.state = next;
  Publish(t);
  return true;
}

void Supervisor::Accept() {
  for (;;) {
    Descriptor accepted(accept4(server_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!accepted.valid()) return;
    const int fd = accepted.get();
    Peer peer;
    if (!PeerOf(fd, &peer)) continue;
    // A reply is written whole; a caller that stops reading is dropped after a while.
    struct timeval limit = {0, 500 * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    Connection& c = connections_[fd];
    c.socket = std::move(accepted);
    c.owner = peer.uid == geteuid();
    struct epoll_event ev = {};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = kConnectionTag | (static_cast<uint64_t>(fd) << 8);
    epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev);
    // The listening socket is non-blocking: accept until nothing is waiting.
  }
}

void Supervisor::Read(int fd) {
  auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  char buffer[65536];
  const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return Drop(fd);
  if (n > 0) it->second.in.append(buffer, static_cast<size_t>(n));
  for (size_t end; connections_.count(fd) != 0 &&
                   (end = connections_[fd].in.find('\n')) != std::string::npos;) {
    const std::string line = connections_[fd].in.substr(0, end);
    connections_[fd].in.erase(0, end + 1);
    ++requests_;
    Handle(fd, SplitFields(line));
  }
  if (connections_.count(fd) != 0 && connections_[fd].in.size() > kMaxRequest) Drop(fd);
}

// A connection closed: a stop it was granted and did not finish leaves its tasks as they are
// found (running when something of them still runs, else stopped).
void Supervisor::Drop(int fd) {
  for (auto& [key, t] : tasks_) {
    if (t->claimedBy != fd) continue;
    ReadEndedNow(*t);
    t->claimedBy = -1;
    TaskState next;
    if (t->watched ? Move(t->row.state, TaskEvent::kLaunched, &next)
                   : Move(t->row.state, TaskEvent::kStopped, &next))
      t->row.state = next;
    Publish(*t);
  }
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  connections_.erase(fd);  // closes it
}

void Supervisor::Reply(int fd, const std::string& lines) {
  for (size_t sent = 0; sent < lines.size();) {
    const ssize_t n = send(fd, lines.data() + sent, lines.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Drop(fd);
    sent += static_cast<size_t>(n);
  }
}

bool Supervisor::RequestGroup(const std::vector<std::string>& request, Group* g,
                              std::string* error) {
  // request: verb, version, group, ...
  if (request.size() < 3) {
    *error = Err("malformed request") + Exit(2);
    return false;
  }
  // Another version's groups, and groups it was not asked to follow, are not this
  // supervisor's: the tools act alone on them.
  if (request[1] != version_ || (!only_.empty() && only_.count(request[2]) == 0)) {
    *error = Exit(kNotSupervised);
    return false;
  }
  // A name is one key's name: a backslash would reach another key than the group's or task's.
  for (size_t i = 2; i < request.size(); ++i) {
    if ((i == 2 && request[i].empty()) || request[i].find('\\') != std::string::npos) {
      *error = Err("malformed name in the request") + Exit(2);
      return false;
    }
  }
  g->name = request[2];
  g->version = version_;
  g->keyPath = layout::GroupKeyPath(version_, g->name);
  auto known = groups_.find(g->name);
  if (known != groups_.end()) *g = known->second;
  return true;
}

void Supervisor::Handle(int fd, const std::vector<std::string>& request) {
  const std::string& verb = request[0];
  const bool owner = connections_[fd].owner;
  if (verb == "metrics") return Reply(fd, Metrics());
  Group g;
  std::string error;
  if (!RequestGroup(request, &g, &error)) return Reply(fd, error);
  const std::vector<std::string> tasks(request.begin() + 3, request.end());
  if (verb == "status") return Reply(fd, Status(g));
  const bool changes = verb == "start" || verb == "claim" || verb == "release" || verb == "reset";
  if (changes && !owner) {
    const char* what = verb == "start" ? "start" : verb == "reset" ? "reset" : "stop";
    return Reply(fd, Denied(g, what));
  }
  // A group made a moment ago, before the next look at the version, is followed from now on.
  if (groups_.count(g.name) == 0 && KeyExists(g.keyPath)) groups_[g.name] = g;
  if (verb == "start" && !tasks.empty())
    return Reply(fd, Start(g, tasks[0], std::vector<std::string>(tasks.begin() + 1, tasks.end())));
  if (verb == "claim") return Reply(fd, Claim(fd, g, tasks));
  if (verb == "release") return Reply(fd, Release(fd, g, tasks));
  if (verb == "reset") return Reply(fd, Reset(g, tasks));
  Reply(fd, Err("unknown request " + verb) + Exit(2));
}

// One task's start: its reply text, and in status 0 (started), kAlreadyRunning or 1 (failed).
std::string Supervisor::StartOne(const Group& g, const std::string& task, const std::string& folder,
                                 int* status) {
  *status = 1;
  Task& t = Entry(g, task);
  if (t.claimedBy >= 0) return "FAILED: it is being stopped; start it when the stop is done";
  if (t.watched) {
    *status = kAlreadyRunning;
    return "already running (pid " + std::to_string(t.row.pid) + ")";
  }
  // A manual start takes the place of a pending restart, and counts the restarts afresh.
  Schedule(t, -1);
  CVyrTaskReg reg(g.name, g.version);
  if (!reg.UseTaskName(task.c_str(), 1)) return "FAILED: the task's key cannot be opened";
  reg.ReadReg(1);
  if (!reg.IsExecPathValid())
    return "FAILED: the executable " + Show(reg.GetExecPath()) + " does not exist";
  if (reg.GetRetryCount() != 0) {
    reg.SetRetryCount(0);
    reg.UpdateAutoRestartSettings();
  }
  t.row.restarts = 0;
  if (!folder.empty()) t.row.folder = folder;
  TaskState next;
  if (Move(t.row.state, TaskEvent::kStart, &next)) t.row.state = next;
  std::string failure;
  CVyrTaskRun entry(g.name, g.version);
  if (!Launch(t, reg, entry, &failure)) return "FAILED: " + failure;
  entry.Dump2EventLog();
  Say(g, task, "started as pid " + std::to_string(t.row.pid));
  *status = 0;
  return "started, pid " + std::to_string(t.row.pid);
}

// Starts the tasks in the order given; a row each: the task, its status, what happened.
std::string Supervisor::Start(const Group& g, const std::string& folder,
                              const std::vector<std::string>& tasks) {
  std::string reply;
  for (const std::string& task : tasks) {
    int status = 1;
    const std::string text = StartOne(g, task, folder, &status);
    reply += "r " + JoinFields({task, std::to_string(status), text}) + "\n";
  }
  Absorb(g);
  return reply + Exit(0);
}

std::string Supervisor::Status(const Group& g) {
  FollowGroup(g);  // entries made since the last look count
  std::string reply;
  for (auto& [key, t] : tasks_) {
    if (t->group.name != g.name) continue;
    const TaskRow& r = t->row;
    reply += "r " +
             JoinFields({t->name, StateWord(r.state), std::to_string(t->watched ? r.pid : 0),
                         // A child's start is when it was launched (the kernel's figure is
                         // rounded to a second, and may read before its predecessor's end).
                         std::to_string(!t->watched ? 0
                                        : t->child  ? t->since
                                                    : t->started),
                         std::to_string(r.restarts), r.lastExit, std::to_string(r.lastExitTime),
                         t->exec, t->subsystem, t->affinity}) +
             "\n";
  }
  return reply + Exit(0);
}

std::string Supervisor::Claim(int fd, const Group& g, const std::vector<std::string>& tasks) {
  for (const std::string& name : tasks) {
    Task& t = Entry(g, name);
    if (t.claimedBy >= 0 && t.claimedBy != fd)
      return Err("task " + Show(name) + " is being stopped by another command") + Exit(1);
  }
  for (const std::string& name : tasks) {
    Task& t = Entry(g, name);
    t.claimedBy = fd;
    Schedule(t, -1);  // a stop takes the place of a pending restart
    TaskState next;
    if (Move(t.row.state, TaskEvent::kStop, &next)) t.row.state = next;
    Publish(t);
  }
  return Exit(0);
}

std::string Supervisor::Release(int fd, const Group& g, const std::vector<std::string>& tasks) {
  for (const std::string& name : tasks) {
    Task* t = Find(g, name);
    if (t == nullptr || t->claimedBy != fd) continue;
    // The tool releases once it saw the processes end: a death this loop has not read yet is
    // read first, so that the task is stopped rather than taken to run on.
    ReadEndedNow(*t);
    t->claimedBy = -1;
    if (t->watched) {
      // Its process outlived the stop: it runs on.
      TaskState next;
      if (Move(t->row.state, TaskEvent::kLaunched, &next)) t->row.state = next;
    } else {
      TaskState next;
      if (Move(t->row.state, TaskEvent::kStopped, &next)) t->row.state = next;
      t->row.pid = 0;
      Say(g, name,
          "stopped" + (t->row.lastExit.empty() ? std::string() : " (" + t->row.lastExit + ")"));
    }
    Publish(*t);
  }
  return Exit(0);
}

std::string Supervisor::Reset(const Group& g, const std::vector<std::string>& tasks) {
  std::string reply;
  for (auto& [key, t] : tasks_) {
    if (t->group.name != g.name) continue;
    if (!tasks.empty() && std::find(tasks.begin(), tasks.end(), t->name) == tasks.end()) continue;
    TaskState next;
    if (!Move(t->row.state, TaskEvent::kReset, &next)) continue;
    t->row.state = next;
    t->row.restarts = 0;
    Publish(*t);
    reply += Out("reset " + Show(t->name));
  }
  return reply + Exit(0);
}

std::string Supervisor::Metrics() {
  std::vector<MetricsRow> rows;
  for (auto& [key, t] : tasks_) {
    MetricsRow m;
    m.group = t->group.name;
    m.task = t->name;
    m.row = t->row;
    m.started = t->watched ? t->started : 0;
    rows.push_back(m);
  }
  SupervisorFigures f;
  f.running = true;
  f.startedAt = startedAt_;
  f.restarts = restarts_;
  f.gaveUp = gaveUp_;
  f.requests = requests_;
  f.tasks = tasks_.size();
  f.groups = groups_.size();
  std::string reply;
  std::string text = MetricsText(rows, f);
  for (size_t from = 0; from < text.size();) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    reply += Out(text.substr(from, end - from));
    from = end + 1;
  }
  return reply + Exit(0);
}

}  // namespace vyrctl
