// supervisor.h: the supervisor: the one launcher of a machine folder's tasks while it runs.
//
// It follows every group of its version (groups and tasks made after it started too: it looks
// at the version's groups and at each group's running-task and watch-list keys every
// kFollowMs, reading a list again only when its key changed). It takes up every running task
// it finds (a process that holds the task's event: a reused process id is never adopted), and
// it launches every task that `vyrctl start` and `restart` ask it to, so it is the parent of
// them and knows how each ended: it learns their deaths from SIGCHLD (a pidfd watches only a
// process it took up), so that no launch copies a descriptor per task and the tasks it watches
// are not bounded by its descriptor limit. What it knows is its state table: one TaskRow each
// (state_table.h), written to the volatile registry at each change of state. All work on a
// task happens on its one thread, one request or event at a time, so actions on a task never
// overlap; a stop is granted to the asking tool (the task is "stopping" and nothing else may
// touch it) until the tool says it is done or goes away.
//
// One line on standard output per exit, restart and give-up (journalctl shows them under
// systemd), each also an event-log record.
#ifndef VYRCTL_SUPERVISOR_SUPERVISOR_H
#define VYRCTL_SUPERVISOR_SUPERVISOR_H

#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "VyrWin32Util.h"
#include "common.h"
#include "control_channel.h"
#include "descriptor.h"
#include "state_table.h"

namespace vyrctl {

// How often the registry is looked at for groups, tasks and entries made by others.
constexpr int kFollowMs = 20;
// How often every list is read whatever its key says (what a change of this supervisor's own
// hid is found then).
constexpr int kFullLookMs = 2000;

// One line of the supervisor's on standard output: "GROUP/TASK: text".
void Say(const Group& g, const std::string& task, const std::string& text);

class Supervisor {
 public:
  // version: the product version whose groups it follows; folder: the group folder of this
  // process's environment, for groups that recorded none.
  Supervisor(std::string version, std::string folder)
      : version_(std::move(version)), folder_(std::move(folder)) {}
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;
  // Follows only these groups (stored spellings); none: every group.
  void OnlyGroups(const std::vector<std::string>& names) {
    only_.insert(names.begin(), names.end());
  }
  // Starts these groups (`vyrctl start GROUP`, asking this supervisor), one after the other,
  // once it listens.
  void AutoStart(std::vector<std::string> groups) { autostart_ = std::move(groups); }
  // Runs until SIGTERM, SIGINT or SIGHUP; the tasks keep running.
  int Run();

 private:
  // epoll's tag of a connection: this | fd << 8.
  static constexpr uint64_t kConnectionTag = 5;
  struct Task {
    Group group;
    std::string name;
    TaskRow row;
    bool watched = false;      // its process is watched (Watch): its death will be read
    Descriptor pidfd;          // how, for a process not ours (or without childSignals_)
    bool child = false;        // launched by this supervisor: its exit status can be learnt
    long long restartAt = -1;  // monotonic ms of a restart due; -1: none (set by Schedule)
    int claimedBy = -1;        // the connection a stop was granted to; -1: none
    time_t started = 0;        // when the process started (as /proc tells it)
    time_t since = 0;          // when this supervisor launched or took it up: its run's length
    std::string exec, subsystem, affinity;
    bool dirty = false;  // its row waits for the next Flush
  };
  struct Connection {
    Descriptor socket;
    std::string in;
    bool owner = false;  // the caller is the machine's owner: it may change tasks
  };
  struct ListStamp {
    unsigned long subkeys = 0;
    unsigned long long written = 0;
  };

  // The state table.
  Task& Entry(const Group& g, const std::string& task);
  Task* Find(const Group& g, const std::string& task);
  // Marks the task's row to be written; Flush writes the marked rows.
  void Publish(Task& t);
  void Flush();
  void Watch(Task& t, pid_t pid, int pidfd);
  // Sets the monotonic ms of the task's restart due; at < 0: none.
  void Schedule(Task& t, long long at);
  void Unwatch(Task& t);
  // Following the machine.
  void Follow();
  void FollowGroup(const Group& g);
  void Absorb(const Group& g);
  void NextAutoStart();
  void Collect();
  bool Ending();
  bool Changed(const std::string& path);
  void TakeUp(const Group& g, const std::string& task, long pid);
  // A task's life.
  void Died(Task& t);
  // Reads the death of a watched task whose process has ended but whose end the loop has not
  // read yet (its SIGCHLD or pidfd still waiting in this turn's events), so that a request
  // about it sees it ended.
  void ReadEndedNow(Task& t);
  void Decide(Task& t, const std::string& pidText, bool known, bool signalled, int code);
  void Restart(Task& t);
  // Launches the task (reg: its settings, read) as this process's child and watches it; entry
  // is then the running-task entry the launch wrote, read.
  bool Launch(Task& t, CVyrTaskReg& reg, CVyrTaskRun& entry, std::string* failure);
  // Requests.
  void Accept();
  void Read(int fd);
  void Drop(int fd);
  void Handle(int fd, const std::vector<std::string>& request);
  void Reply(int fd, const std::string& lines);
  std::string Start(const Group& g, const std::string& folder,
                    const std::vector<std::string>& tasks);
  std::string StartOne(const Group& g, const std::string& task, const std::string& folder,
                       int* status);
  std::string Status(const Group& g);
  std::string Claim(int fd, const Group& g, const std::vector<std::string>& tasks);
  std::string Release(int fd, const Group& g, const std::vector<std::string>& tasks);
  std::string Reset(const Group& g, const std::vector<std::string>& tasks);
  std::string Metrics();
  bool RequestGroup(const std::vector<std::string>& request, Group* g, std::string* error);

  std::string version_;
  std::string folder_;
  std::set<std::string> only_;
  std::vector<std::string> autostart_;
  pid_t autostartChild_ = 0;
  std::map<std::string, std::unique_ptr<Task>> tasks_;  // by group \ task
  std::map<std::string, Group> groups_;                 // by name
  std::map<std::string, ListStamp> stamps_;             // by key path
  std::map<int, Connection> connections_;
  std::vector<Task*> dirty_;
  std::set<Task*> due_;  // the tasks with a restart due (restartAt >= 0)
  bool fullLook_ = false;
  bool childSignals_ = false;  // SIGCHLD reaches signals_ alone: children need no pidfd
  long long nextFullLook_ = 0;
  ControlServer server_;
  Descriptor epoll_;
  Descriptor signals_;
  // The supervisor's own figures, for `vyrctl metrics`.
  time_t startedAt_ = 0;
  unsigned long long restarts_ = 0, gaveUp_ = 0, requests_ = 0;
};

}  // namespace vyrctl

#endif
