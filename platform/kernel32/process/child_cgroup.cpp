// child_cgroup.cpp: the control group a thread's new processes are born in (vyrwin32_spawn.h).
//
// posix_spawn cannot place a child in a control group (glibc 2.36 has no such attribute), and
// moving the child after it has started leaves whatever it forks at once outside: a shell
// script's background child is forked within a millisecond. So a child with a group is started
// by clone3 with CLONE_INTO_CGROUP, which creates it inside, and then set up as posix_spawn
// would set it up before it runs the program. The clone is a fork (no shared memory): between
// it and the exec the child makes only async-signal-safe calls, and it reports a failed exec
// through a pipe that the exec closes.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "kernel32/process/process_internal.h"
#include "vyrwin32_spawn.h"

namespace vyrwin32::process {
namespace {

thread_local std::string childCgroup;  // the folder; empty: none
thread_local DWORD misses = 0;

// clone3's argument (linux/sched.h, version 2: with the control group).
struct CloneArgs {
  uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls, set_tid,
      set_tid_size, cgroup;
};
constexpr uint64_t kCloneIntoCgroup = 0x200000000ULL;

// What the child needs, made before the clone: it may not allocate.
struct ChildPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* cwd;  // null: the caller's
  const std::pair<int, int>* dups;
  size_t dupCount;
  int firstClosed;
  short flags;
  int reportFloor;  // the report pipe moves to this descriptor or above
};

[[noreturn]] void RunChild(const ChildPlan& c, int report) {
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int s = 1; s < NSIG; ++s)
    if (s != SIGKILL && s != SIGSTOP) sigaction(s, &dfl, nullptr);
  int error = 0;
  const int moved = fcntl(report, F_DUPFD_CLOEXEC, c.reportFloor);
  if (moved >= 0) report = moved;
  if ((c.flags & POSIX_SPAWN_SETSID) != 0 && setsid() < 0) error = errno;
  if (error == 0 && (c.flags & POSIX_SPAWN_SETPGROUP) != 0 && setpgid(0, 0) != 0) error = errno;
  for (size_t i = 0; error == 0 && i < c.dupCount; ++i) {
    const auto [from, to] = c.dups[i];
    // As posix_spawn's dup2 action: a descriptor given to itself loses close-on-exec.
    if ((from == to ? fcntl(to, F_SETFD, 0) : dup2(from, to)) < 0) error = errno;
  }
  if (error == 0 && c.cwd != nullptr && chdir(c.cwd) != 0) error = errno;
  if (error == 0) {
    if (report > c.firstClosed)
      close_range(static_cast<unsigned>(c.firstClosed), static_cast<unsigned>(report - 1), 0);
    close_range(static_cast<unsigned>(std::max(report + 1, c.firstClosed)), ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(c.program, c.argv, c.envp);
    error = errno;
  }
  while (write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  _exit(127);
}

}  // namespace

bool ChildCgroupSet() { return !childCgroup.empty(); }

int SpawnInChildCgroup(const SpawnPlan& plan, pid_t* pid) {
  std::vector<char*> argv, envp;
  for (const std::string& a : plan.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : plan.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  ChildPlan c = {plan.program.c_str(), argv.data(),
                 envp.data(),          plan.cwd.empty() ? nullptr : plan.cwd.c_str(),
                 plan.dups.data(),     plan.dups.size(),
                 plan.first_closed,    plan.attr_flags,
                 plan.first_closed};
  for (const auto& [from, to] : plan.dups)
    c.reportFloor = std::max({c.reportFloor, from + 1, to + 1});

  const int group = open(childCgroup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int report[2] = {-1, -1};
  if (group < 0 || pipe2(report, O_CLOEXEC) != 0) {
    if (group >= 0) close(group);
    ++misses;
    return -1;
  }
  // No handler of this process may run in the child before it has reset them all.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  CloneArgs args = {};
  args.flags = kCloneIntoCgroup;
  args.exit_signal = SIGCHLD;
  args.cgroup = static_cast<uint64_t>(group);
  const long child = syscall(SYS_clone3, &args, sizeof args);
  if (child == 0) RunChild(c, report[1]);
  const int cloneError = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(report[1]);
  close(group);
  if (child < 0) {
    close(report[0]);
    if (cloneError == EAGAIN || cloneError == ENOMEM) return cloneError;
    ++misses;  // no such group, no right to it, an old kernel: started where the caller runs
    return -1;
  }
  int error = 0;
  ssize_t n;
  do {
    n = read(report[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof error)) {
    waitpid(static_cast<pid_t>(child), nullptr, 0);
    return error;
  }
  *pid = static_cast<pid_t>(child);
  return 0;
}

}  // namespace vyrwin32::process

extern "C" {

VYRWIN32_API BOOL WINAPI VyrWin32SetChildControlGroup(LPCSTR lpFolder) {
  if (lpFolder != nullptr && lpFolder[0] != '\0' && lpFolder[0] != '/') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  vyrwin32::process::childCgroup = lpFolder != nullptr ? lpFolder : "";
  return TRUE;
}

VYRWIN32_API DWORD WINAPI VyrWin32ChildControlGroupMisses(void) {
  return vyrwin32::process::misses;
}

}  // extern "C"
