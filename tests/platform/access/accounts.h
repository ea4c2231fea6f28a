// accounts.h: real accounts for the tests of a machine shared by several accounts.
//
// TestAccounts makes, for one test, a group and accounts with unique names (useradd/groupadd;
// the test must run as root) and removes them afterwards. RunAs runs a function in a child
// process that has become one of those accounts (its groups, group id and user id, and its own
// HOME), and gives the function's result; a child that does not end within its time is killed
// and reported as hung, so that a call that would block for ever fails the test instead.
#ifndef VYR_TESTS_PLATFORM_ACCESS_ACCOUNTS_H
#define VYR_TESTS_PLATFORM_ACCESS_ACCOUNTS_H

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace vyrtest {

struct TestAccount {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
};

// RunAs's result for a child that did not end in time.
constexpr int kHung = -2;

class TestAccounts {
 public:
  // Why the accounts cannot be made here (not root, no useradd); empty when they can.
  static std::string Unavailable() {
    if (geteuid() != 0) return "needs root to make accounts (useradd)";
    if (system("command -v useradd >/dev/null 2>&1 && command -v groupadd >/dev/null 2>&1") != 0)
      return "useradd/groupadd are not installed";
    return std::string();
  }

  TestAccounts() : prefix_("vyra" + std::to_string(getpid() % 100000)) {}
  ~TestAccounts() {
    for (const TestAccount& a : accounts_) Run("userdel -r -f " + a.name + " >/dev/null 2>&1");
    for (const std::string& g : groups_) Run("groupdel " + g + " >/dev/null 2>&1");
  }
  TestAccounts(const TestAccounts&) = delete;
  TestAccounts& operator=(const TestAccounts&) = delete;

  // A new group; its name.
  std::string AddGroup(const std::string& suffix) {
    std::string name = prefix_ + suffix;
    if (!Run("groupadd " + name)) return std::string();
    groups_.push_back(name);
    return name;
  }

  // A new account with a home folder, in the given supplementary group (none when empty).
  TestAccount AddAccount(const std::string& suffix, const std::string& group = std::string()) {
    TestAccount a;
    a.name = prefix_ + suffix;
    std::string cmd = "useradd -m -s /bin/sh ";
    if (!group.empty()) cmd += "-G " + group + " ";
    if (!Run(cmd + a.name)) return TestAccount();
    accounts_.push_back(a);
    struct passwd* pw = getpwnam(a.name.c_str());
    if (pw == nullptr) return TestAccount();
    a.uid = pw->pw_uid;
    a.gid = pw->pw_gid;
    a.home = pw->pw_dir;
    return a;
  }

 private:
  // Tests run side by side: while another one changes the account files they are locked, and
  // the tools ask to try again later.
  // (Exit statuses 1 and 10 of useradd, userdel, groupadd and groupdel: the password or group
  // file could not be changed.)
  static bool Run(const std::string& cmd) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      int status = system(cmd.c_str());
      if (status == 0) return true;
      if (!WIFEXITED(status) || (WEXITSTATUS(status) != 1 && WEXITSTATUS(status) != 10))
        return false;
      usleep(100 * 1000);
    }
    return false;
  }

  std::string prefix_;
  std::vector<TestAccount> accounts_;
  std::vector<std::string> groups_;
};

// Starts fn in a child process that is the account (or, for a null account, this process's
// own account); the child's stdout and stderr stay the test's unless stderr_file is given.
inline pid_t StartAs(const TestAccount* account, const std::function<int()>& fn,
                     const std::string& stderr_file = std::string()) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (!stderr_file.empty() && freopen(stderr_file.c_str(), "w", stderr) == nullptr) _exit(120);
  if (account != nullptr) {
    if (initgroups(account->name.c_str(), account->gid) != 0 || setgid(account->gid) != 0 ||
        setuid(account->uid) != 0)
      _exit(121);
    setenv("HOME", account->home.c_str(), 1);
    unsetenv("XDG_STATE_HOME");
  }
  int rc = fn();
  fflush(nullptr);
  _exit(rc);
}

// Waits for a child: its exit status, 128 + signal for a killed one, kHung past the time.
inline int WaitFor(pid_t pid, int seconds = 60) {
  struct timespec nap = {0, 10 * 1000 * 1000};
  for (long waited = 0; waited < seconds * 100L; ++waited) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return -1;
    nanosleep(&nap, nullptr);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return kHung;
}

inline int RunAs(const TestAccount* account, const std::function<int()>& fn, int seconds = 60,
                 const std::string& stderr_file = std::string()) {
  return WaitFor(StartAs(account, fn, stderr_file), seconds);
}

}  // namespace vyrtest

#endif
