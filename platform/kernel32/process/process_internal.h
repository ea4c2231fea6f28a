// process_internal.h: what the files of the process area share.
#ifndef VYRWIN32_KERNEL32_PROCESS_PROCESS_INTERNAL_H
#define VYRWIN32_KERNEL32_PROCESS_PROCESS_INTERNAL_H

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/core.h"
#include "core/text.h"

namespace vyrwin32::process {

// Splits a command line into arguments by the rules of Win32 programs' start-up code: the
// program name (first token) may be partly quoted and knows no escapes; the other arguments
// are separated by blanks and tabs, "..." groups, 2n backslashes before a quote give n
// backslashes and a delimiting quote, 2n+1 give n backslashes and a literal quote, and "" inside
// a quoted part gives a literal quote.
std::vector<std::string> SplitCommandLine(const char* line);

// The exit code a process ended by a signal reports: 128 plus the signal number, as shells
// show it (a process killed by SIGKILL reports 137).
constexpr DWORD kSignalExitBase = 128;

// One process as this process knows it: a child it started, or a process it opened by id. All
// handles of this process to that process share one state, so that an exit code learnt by one
// (or given to TerminateProcess through one) is seen by all.
class ProcessState {
 public:
  // start_time: the process's, or kStartUnknown to have it read when it is first asked for
  // (a process opened by id only to be looked at once never needs it).
  static constexpr unsigned long long kStartUnknown = ~0ULL;
  ProcessState(pid_t pid, int pidfd, bool child, unsigned long long start_time)
      : pid_(pid), pidfd_(pidfd), child_(child), start_time_(start_time) {}
  ~ProcessState();
  ProcessState(const ProcessState&) = delete;
  ProcessState& operator=(const ProcessState&) = delete;

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_; }
  bool child() const { return child_; }
  // The start time (clock ticks since boot); 0 for a process that ended before it was read.
  unsigned long long start_time();

  // Whether the process has ended; collects a child's status when it has (never blocks).
  bool Exited();
  // Waits up to ms milliseconds (INFINITE: without limit); WAIT_OBJECT_0 or WAIT_TIMEOUT.
  DWORD Wait(DWORD ms);
  // The exit code, or STILL_ACTIVE while the process runs.
  DWORD ExitCode();
  // Kills the process and waits for it to end; false with a Win32 error when it had ended
  // already or may not be signalled.
  bool Terminate(DWORD code, DWORD* error);
  // Sets the processor binding of every thread of the process.
  bool SetAffinity(unsigned long long mask, DWORD* error);

  // Counting the handles that refer to this state: a child whose last handle is closed while
  // it runs goes to the reaper (by its id and start time; the state and its pidfd go).
  void AddHandle() { handles_.fetch_add(1); }
  void ReleaseHandle();

 private:
  // Collects the status once the pidfd has reported the end; called with mutex_ held.
  bool CollectLocked();
  // Reads the start time when it is not known yet and the process runs; with mutex_ held.
  void KnowStartLocked();

  const pid_t pid_;
  const int pidfd_;
  const bool child_;
  unsigned long long start_time_;  // guarded by mutex_ while kStartUnknown
  std::atomic<int> handles_{0};
  std::mutex mutex_;
  bool exited_ = false;
  DWORD exit_code_ = 0;
  bool terminated_ = false;
  DWORD terminate_code_ = 0;
};

// Process and thread handles: each holds the state of its process. The main thread of a
// process ends with it, so its handle waits and reports like the process's.
class ProcessObject : public KernelObject {
 public:
  ProcessObject(std::shared_ptr<ProcessState> state, DWORD access, bool thread);
  ~ProcessObject() override;
  int InheritableFd() const override { return state_->pidfd(); }
  std::string InheritInfo() const override;
  const char* KindName() const override { return thread_ ? "Thread" : "Process"; }

  const std::shared_ptr<ProcessState>& state() const { return state_; }
  DWORD access() const { return access_; }

 private:
  std::shared_ptr<ProcessState> state_;
  DWORD access_;
  bool thread_;
};

// The state of a process opened by id (shared with this process's other handles to it), or
// null with a Win32 error.
std::shared_ptr<ProcessState> OpenProcessState(pid_t pid, DWORD* error);
// Registers a child this process has just started (its start time is read when first needed).
std::shared_ptr<ProcessState> AddChild(pid_t pid, int pidfd);
// Rebuilds a process handle inherited from the parent (fd: a pidfd, info: the process id).
std::shared_ptr<KernelObject> RebuildInheritedProcess(int fd, const std::string& info, bool thread);

// What CreateProcessA starts: the program (a path, not looked up), its arguments and
// environment, and what the child gets.
struct SpawnPlan {
  std::string program;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string cwd;                        // empty: the caller's
  std::vector<std::pair<int, int>> dups;  // (descriptor here, descriptor in the child)
  int first_closed = 3;                   // descriptors from here on are closed
  short attr_flags = 0;                   // POSIX_SPAWN_SETSID or POSIX_SPAWN_SETPGROUP
};

// Whether the calling thread has a control group for its new processes (vyrwin32_spawn.h).
bool ChildCgroupSet();
// Starts plan as posix_spawn would (every signal at its default and none blocked, the
// descriptors dup'ed, the working folder, the rest closed, a session or process group of its
// own), born in the thread's control group (clone3 with CLONE_INTO_CGROUP): an error number as
// posix_spawn gives, 0 with *pid.
int SpawnInChildCgroup(const SpawnPlan& plan, pid_t* pid);

// The pidfd system calls (glibc's wrappers are not declared for C++ everywhere).
int PidfdOpen(pid_t pid, unsigned flags);
int PidfdSendSignal(int pidfd, int sig, siginfo_t* info, unsigned flags);

// The process start time (in clock ticks since boot) from /proc, 0 when it cannot be read.
unsigned long long ProcessStartTime(pid_t pid);

// Waits on obj when it is an event (result in *result) and gives true; false for other kinds.
bool WaitEvent(const std::shared_ptr<KernelObject>& obj, DWORD ms, DWORD* result);

// The environment variable through which a parent hands its inherited handles to a child
// started by CreateProcessA: "<parent pid>;<handle>,<fd>,<kind>,<hex info>;...". The child's
// platform layer consumes and removes it when it is loaded.
constexpr const char kInheritVariable[] = "VYRWIN32_INHERITED";

// An inherited object's info text goes in hex (core/text.h), so it cannot break the syntax.

// The SHA-256 digest of data, as 64 lowercase hex digits.
std::string Sha256Hex(const std::string& data);

}  // namespace vyrwin32::process

#endif
