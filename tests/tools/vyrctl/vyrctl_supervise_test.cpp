// vyrctl supervise end to end: real tasks killed and restarted with their bookkeeping, a crash
// loop that ends in "gave up", a supervisor restarted under running tasks, a reused process id
// never taken for the task, one supervisor a machine folder, stop winning over restart, the
// service manager told when the supervisor is ready and when it stops, and more tasks watched
// than the supervisor's descriptor limit.
#include <windows.h>
#include <gtest/gtest.h>
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fcntl.h>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_machine.h"
#include "vyrctl_run.h"

using namespace vyrtest;

namespace {

// Runs the real vyrctl binary against the registry keys of group G and real sleep processes, with
// the supervisor spawned in the background. Ctl changes the group and the tests then poll status
// output, registry values and event text, because a restart happens in another process at a time
// of its own. The fixture keeps the pids of its supervisors, and TearDown kills them before it
// stops the group. A test that ends and reaps a supervisor itself has to clear that list.
const std::string kGroupKey = kVersionKey + "\\G";

void SleepMs(long ms) {
  // The nanosecond field must stay below one billion, so whole seconds are split off: 1500 ms
  // becomes 1 s and 500,000,000 ns.
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

bool Alive(long pid) { return ProcessRuns(pid); }

DWORD ReadDword(const std::string& key, const char* name) {
  HKEY k;
  // 0xFFFFFFFF stands for both a missing key and a missing value, so a check for 0 also proves
  // that the value is there.
  DWORD value = 0, size = sizeof value, type = 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != 0) return 0xFFFFFFFF;
  if (RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != 0)
    value = 0xFFFFFFFF;
  RegCloseKey(k);
  return value;
}

class VyrctlSupervise : public VyrctlGroupTest {
 protected:
  void TearDown() override {
    // Supervisors go first, so none is left to react while the group is being stopped. SIGKILL
    // cannot be ignored, and waitpid then reaps the child.
    for (pid_t s : supervisors) {
      kill(s, SIGKILL);
      waitpid(s, nullptr, 0);
    }
    Ctl({"stop", "G", "--timeout", "0"});
  }

  // `vyrctl supervise G` in the background, its output in out.
  pid_t Supervise(const std::string& out, bool autostart = false) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child applies these in order: stdin from /dev/null, stdout into the file, then stderr as
    // a copy of stdout. The copy has to come last, or stderr would point at the stdout inherited
    // from the test.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // Without autostart the fourth element is null and ends the list there; with it, the last null
    // does.
    const char* argv[] = {VYRCTL_PATH, "supervise", "G", autostart ? "--autostart" : nullptr,
                          nullptr};
    pid_t pid = -1;
    // Passing environ lets the supervisor see variables a test has set, such as VYRWIN32_BOOT_ID.
    posix_spawn(&pid, VYRCTL_PATH, &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    // Recorded before the wait, so TearDown also ends a supervisor that was slow to report.
    supervisors.push_back(pid);
    // Ready once it has said what it watches.
    Eventually([&] { return vyrtest::ReadFileText(out).find("supervising") != std::string::npos; });
    return pid;
  }
  // Looks up the task's name in the JSON and reads the fields after it, so other tasks' entries
  // listed earlier don't matter. The 10 is the length of "running": with its quotes and colon.
  // Returns -1 both when the task is not listed and when it is listed as not running.
  long Pid(const std::string& task) {
    ToolRun s = Ctl({"status", "G", "--json"});
    const size_t at = s.out.find("\"name\":\"" + task + "\"");
    if (at == std::string::npos) return -1;
    if (s.out.compare(s.out.find("\"running\":", at) + 10, 4, "true") != 0) return -1;
    return JsonNumber(s.out, "pid", at);
  }
  std::string Events() { return Ctl({"events"}).out; }

  std::vector<pid_t> supervisors;
};

TEST_F(VyrctlSupervise, KilledTaskIsRestartedWithItsBookkeeping) {
  // Started before the task is even added, so the supervisor has to notice the new watch list
  // entry while it runs.
  Supervise(machine.scratch() + "/sup.out");
  Add({"K", "--exe", Script("k", "exec sleep 600"), "--external", "--auto-restart", "--max-retries",
       "5"});
  ASSERT_EQ(Ctl({"start", "G"}).status, 0);
  // Running as soon as start is done: a supervisor that looked at the watch list while the
  // launch was writing the entry must not have taken the task for dead.
  const long first = Pid("K");
  ASSERT_GT(first, 0);
  const time_t before = time(nullptr);
  // The supervisor watches the task within its polling interval of the watch list.
  SleepMs(150);
  ASSERT_EQ(kill(static_cast<pid_t>(first), SIGKILL), 0);
  long second = -1;
  ASSERT_TRUE(Eventually([&] {
    second = Pid("K");
    // A new pid is required, because status may still report the old one just after the kill.
    return second > 0 && second != first;
  }));
  const std::string key = kGroupKey + "\\RegisteredTasks\\K";
  // The count and the two times are written one after the other.
  EXPECT_TRUE(Eventually([&] {
    return ReadDword(key, "RetryCount") == 1 && ReadDword(key, "FirstRestart") != 0 &&
           ReadDword(key, "LastRestart") != 0;
  }));
  // The registry holds whole seconds, hence one second of slack against the clock read above.
  EXPECT_GE(static_cast<time_t>(ReadDword(key, "FirstRestart")), before - 1);
  // After a single restart, the first and the last one are the same event.
  EXPECT_EQ(ReadDword(key, "FirstRestart"), ReadDword(key, "LastRestart"));
  EXPECT_TRUE(KeyExists(kGroupKey + "\\WatchList\\K"));
  const std::string events = Events();
  EXPECT_NE(events.find("0x40001080"), std::string::npos) << events;
  // And again: the count goes on.
  ASSERT_EQ(kill(static_cast<pid_t>(second), SIGKILL), 0);
  EXPECT_TRUE(Eventually([&] { return ReadDword(key, "RetryCount") == 2; }));
  // Polled on its own, since the raised count does not yet prove that the new process is running.
  EXPECT_TRUE(Eventually([&] { return Pid("K") > 0; }));
}

// The supervisor holds no descriptor for each task it launched: it watches more of them than
// its descriptor limit would allow, and still learns how each one ended.
TEST_F(VyrctlSupervise, ItsOwnTasksAreWatchedBeyondItsDescriptorLimit) {
  const pid_t supervisor = Supervise(machine.scratch() + "/sup.out");
  const struct rlimit few = {32, 32};
  ASSERT_EQ(prlimit(supervisor, RLIMIT_NOFILE, &few, nullptr), 0) << strerror(errno);
  const int n = 40;
  for (int i = 0; i < n; ++i)
    Add({"T" + std::to_string(i), "--exe", Script("t", "exec sleep 600"), "--external",
         "--auto-restart"});
  ToolRun start = Ctl({"start", "G"});
  ASSERT_EQ(start.status, 0) << start.out << start.err;
  for (int i = 0; i < n; ++i) ASSERT_GT(Pid("T" + std::to_string(i)), 0) << i;
  const long first = Pid("T39");
  ASSERT_EQ(kill(static_cast<pid_t>(first), SIGKILL), 0);
  EXPECT_TRUE(Eventually([&] {
    const long next = Pid("T39");
    return next > 0 && next != first;
  }));
  const std::string out = Ctl({"status", "G", "--json"}).out;
  EXPECT_NE(out.find("\"last_exit\":\"SIGKILL\""), std::string::npos) << out;
}

TEST_F(VyrctlSupervise, CrashLoopGivesUpAfterMaxRetries) {
  Supervise(machine.scratch() + "/sup.out");
  // Each run lives 0.2 s and exits with 3. Two retries mean three runs in all: the launch by start
  // and two restarts, after which RetryCount stays at 2.
  Add({"C", "--exe", Script("c", "sleep 0.2\nexit 3"), "--external", "--auto-restart",
       "--max-retries", "2"});
  ASSERT_EQ(Ctl({"start", "G"}).status, 0);
  ASSERT_TRUE(Eventually([&] { return !KeyExists(kGroupKey + "\\WatchList\\C"); }, 8000));
  const std::string key = kGroupKey + "\\RegisteredTasks\\C";
  EXPECT_EQ(ReadDword(key, "RetryCount"), 2u);
  // The task leaves the watch list first; the record and the state follow.
  std::string events;
  EXPECT_TRUE(Eventually([&] {
    events = Events();
    return events.find("0xC0001082") != std::string::npos;
  })) << events;
  ToolRun s;
  EXPECT_TRUE(Eventually([&] {
    s = Ctl({"status", "G", "--json"});
    return s.out.find("\"state\":\"gave up\"") != std::string::npos;
  })) << s.out;
  // With a task that was given up, status exits with 3, so scripts can tell without reading the
  // text.
  EXPECT_EQ(s.status, 3) << s.out << s.err;
  // Nothing spins: it stays down.
  SleepMs(500);
  // The wait is more than twice the script's lifetime.
  EXPECT_EQ(Pid("C"), -1);
}

TEST_F(VyrctlSupervise, RestartedSupervisorTakesUpRunningTasks) {
  Add({"K", "--exe", Script("k", "exec sleep 600"), "--external", "--auto-restart"});
  const pid_t first = Supervise(machine.scratch() + "/sup1.out");
  ASSERT_EQ(Ctl({"start", "G"}).status, 0);
  const long task = Pid("K");
  SleepMs(100);
  // SIGTERM ends the supervisor cleanly, and the task keeps running.
  kill(first, SIGTERM);
  int st = 0;
  waitpid(first, &st, 0);
  supervisors.clear();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_TRUE(Alive(task));
  const std::string out = machine.scratch() + "/sup2.out";
  Supervise(out);
  EXPECT_NE(vyrtest::ReadFileText(out).find("1 task(s) running"), std::string::npos)
      << vyrtest::ReadFileText(out);
  ASSERT_EQ(kill(static_cast<pid_t>(task), SIGKILL), 0);
  EXPECT_TRUE(Eventually([&] {
    const long now = Pid("K");
    return now > 0 && now != task;
  }));
}

TEST_F(VyrctlSupervise, AReusedProcessIdIsNeverTakenForTheTask) {
  Add({"K", "--exe", Script("k", "exec sleep 600"), "--external", "--auto-restart"});
  ASSERT_EQ(Ctl({"start", "G"}).status, 0);
  const long task = Pid("K");
  // No supervisor runs yet, so nobody restarts the task and its watch list entry stays behind.
  ASSERT_EQ(kill(static_cast<pid_t>(task), SIGKILL), 0);
  SleepMs(50);
  // A stranger now has the id the watch list names.
  pid_t stranger = fork();
  if (stranger == 0) {
    execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    // If exec fails, the forked child must leave at once, without running the rest of the tests or
    // the parent's exit handlers.
    _exit(127);
  }
  // A test cannot make the system hand out a chosen pid, so the entry is rewritten to name the
  // stranger instead. The stored text carries its own "PID=" prefix.
  ASSERT_TRUE(SetString(kGroupKey + "\\WatchList\\K", "\\PID", "PID=" + std::to_string(stranger)));
  Supervise(machine.scratch() + "/sup.out");
  long restarted = -1;
  EXPECT_TRUE(Eventually([&] {
    restarted = Pid("K");
    return restarted > 0;
  }));
  EXPECT_NE(restarted, static_cast<long>(stranger));
  // The stranger must be neither adopted as the task nor killed.
  EXPECT_TRUE(Alive(stranger));
  kill(stranger, SIGKILL);
  waitpid(stranger, nullptr, 0);
}

TEST_F(VyrctlSupervise, EntriesWithoutAProcessIdAreRemoved) {
  // What a launcher without registry transactions leaves when it dies between its writes.
  Add({"K", "--exe", Script("k", "exec sleep 600"), "--external"});
  ASSERT_TRUE(SetString(kGroupKey + "\\RunningTasks\\K", "\\EXE", "k"));
  ASSERT_TRUE(SetString(kGroupKey + "\\WatchList\\K", "\\EXE", "k"));
  Supervise(machine.scratch() + "/sup.out");
  EXPECT_TRUE(Eventually([&] {
    return !KeyExists(kGroupKey + "\\RunningTasks\\K") && !KeyExists(kGroupKey + "\\WatchList\\K");
  }));
}

TEST_F(VyrctlSupervise, ASecondSupervisorRefusesNamingTheFirst) {
  Add({"K", "--exe", Script("k", "exec sleep 600"), "--external"});
  const pid_t first = Supervise(machine.scratch() + "/sup.out");
  // Ctl waits for the command to end, which it does here only because the second supervisor
  // refuses to run.
  ToolRun r = Ctl({"supervise", "G"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("another supervisor runs on this machine folder (pid " +
                       std::to_string(first) + ")"),
            std::string::npos)
      << r.err;
}

TEST_F(VyrctlSupervise, StoppedTaskIsNotRestarted) {
  Supervise(machine.scratch() + "/sup.out");
  Add({"K", "--exe", Script("k", "exec sleep 600"), "--external", "--auto-restart"});
  ASSERT_EQ(Ctl({"start", "G"}).status, 0);
  SleepMs(100);
  ASSERT_EQ(Ctl({"stop", "G"}).status, 0);
  // That nothing happens cannot be polled for, so a fixed time is given in which a wrong restart
  // would show.
  SleepMs(300);
  EXPECT_EQ(Pid("K"), -1);
  // 0 also shows that the value exists, as ReadDword gives 0xFFFFFFFF for a missing one.
  EXPECT_EQ(ReadDword(kGroupKey + "\\RegisteredTasks\\K", "RetryCount"), 0u);
}

TEST_F(VyrctlSupervise, RestartStopsAndStartsTheNamedTask) {
  Add({"K", "--exe", Script("k", "exec sleep 600"), "--external"});
  Add({"L", "--exe", Script("l", "exec sleep 600"), "--external"});
  ASSERT_EQ(Ctl({"start", "G"}).status, 0);
  const long k = Pid("K"), l = Pid("L");
  // Registered as K and named as k: task names match without regard to case.
  ToolRun r = Ctl({"restart", "G", "k"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(Alive(k));
  EXPECT_GT(Pid("K"), 0);
  EXPECT_NE(Pid("K"), k);
  EXPECT_EQ(Pid("L"), l);
}

TEST_F(VyrctlSupervise, LogsShowsTheLastLinesOfEitherRedirectFile) {
  const std::string err = machine.scratch() + "/elsewhere.err";
  // Without --external, start waits for the script to end, so both files are complete when logs
  // reads them. The "\\n" reaches the shell's printf as an escape, while the plain "\n" separates
  // the two script lines.
  Add({"W", "--exe", Script("w", "printf 'a\\nb\\nc\\n'\nprintf 'x\\ny' >&2"), "--stderr", err});
  ASSERT_EQ(Ctl({"start", "G"}).status, 0);
  struct Case {
    std::vector<std::string> options;
    std::string shown;
  };
  // The last line of the error file has no newline but still counts as one, so -n 1 shows "y".
  for (const Case& c : {Case{{}, "a\nb\nc\n"}, Case{{"-n", "2"}, "b\nc\n"}, Case{{"-n", "0"}, ""},
                        Case{{"--stderr"}, "x\ny"}, Case{{"--stderr", "-n", "1"}, "y"}}) {
    std::vector<std::string> args = {"logs", "G", "w"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ToolRun r = Ctl(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.shown) << c.options.size();
  }
}

TEST_F(VyrctlSupervise, AutostartStartsAutoStartGroupsOnceABoot) {
  Add({"K", "--exe", Script("k", "exec sleep 600"), "--external"});
  ASSERT_TRUE(SetString(kGroupKey, "AUTO_START", "TRUE"));
  struct Case {
    const char* boot;
    bool starts;
  };
  int serial = 0;
  // The second round repeats boot-1 and must start nothing; boot-2 counts as a new boot and starts
  // the group again.
  for (const Case& c : {Case{"boot-1", true}, Case{"boot-1", false}, Case{"boot-2", true}}) {
    setenv("VYRWIN32_BOOT_ID", c.boot, 1);
    const pid_t s = Supervise(machine.scratch() + "/auto" + std::to_string(++serial), true);
    SleepMs(200);
    EXPECT_EQ(Pid("K") > 0, c.starts) << c.boot;
    kill(s, SIGTERM);
    waitpid(s, nullptr, 0);
    supervisors.clear();
    // Ends the task, so a running K in the next round can only come from that round's autostart.
    Ctl({"stop", "G"});
  }
  // The environment belongs to the whole test process and would carry over into later tests.
  unsetenv("VYRWIN32_BOOT_ID");
}

}  // namespace

// Under a unit of Type=notify the service manager hears READY=1 once the supervisor watches,
// and STOPPING=1 when it ends (libsystemd's sd_notify, to the datagram socket NOTIFY_SOCKET
// names).
TEST_F(VyrctlSupervise, TellsTheServiceManagerWhenReadyAndWhenStopping) {
  const std::string path = machine.scratch() + "/notify";
  const int listener = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  const auto next = [&] {
    struct pollfd p = {listener, POLLIN, 0};
    char message[256] = {};
    if (poll(&p, 1, 8000) != 1) return std::string("(nothing)");
    const ssize_t n = recv(listener, message, sizeof message - 1, 0);
    return std::string(message, n > 0 ? static_cast<size_t>(n) : 0);
  };
  setenv("NOTIFY_SOCKET", path.c_str(), 1);
  const pid_t supervisor = Supervise(machine.scratch() + "/sup.out");
  unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(next(), "READY=1");
  kill(supervisor, SIGTERM);
  EXPECT_EQ(next(), "STOPPING=1");
  int st = 0;
  waitpid(supervisor, &st, 0);
  supervisors.clear();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  close(listener);
}
