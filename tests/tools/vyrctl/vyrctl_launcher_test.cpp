// vyrctl as one launcher with one state a task, end to end with real processes, the real
// supervisor and real accounts: names typed in any case reach the one stored task; while a
// supervisor runs it launches what start asks for (a manual start takes the place of a pending
// restart and counts the restarts afresh); the restart policies; "gave up" stays until a start
// or reset-failed; status changes nothing; a group made later is followed; a stop never ends a
// tool; the group folder is the group's; a member of a shared machine is refused; metrics
// parse as Prometheus text.
#include <windows.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <ctype.h>
#include <dirent.h>
#include <set>
#include <string>
#include <vector>

#include "platform/access/accounts.h"
#include "support/temp_machine.h"
#include "vyrctl_run.h"

using namespace vyrtest;

namespace {

// The running processes whose command line holds word (a task's own sleep figure, unique a
// test).
std::vector<pid_t> ProcessesWith(const std::string& word) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  while (struct dirent* de = proc ? readdir(proc) : nullptr) {
    if (de->d_name[0] < '1' || de->d_name[0] > '9') continue;
    std::string cmd = ReadFileText(std::string("/proc/") + de->d_name + "/cmdline");
    for (char& c : cmd)
      if (c == '\0') c = ' ';
    if (cmd.find(word) != std::string::npos && ProcessRuns(atol(de->d_name)))
      found.push_back(static_cast<pid_t>(atol(de->d_name)));
  }
  if (proc) closedir(proc);
  return found;
}

int CountProcesses(const std::string& word) { return static_cast<int>(ProcessesWith(word).size()); }

// A field of the named task's object in a status --json text: the text after "field":.
std::string TaskField(const std::string& json, const std::string& task, const std::string& field) {
  const size_t at = json.find("{\"name\":\"" + task + "\"");
  if (at == std::string::npos) return "<no task>";
  const size_t f = json.find("\"" + field + "\":", at);
  if (f == std::string::npos) return "<no field>";
  const size_t from = f + field.size() + 3;
  size_t end = from;
  if (json[from] == '"') {
    end = json.find('"', from + 1) + 1;
  } else {
    while (end < json.size() && json[end] != ',' && json[end] != '}') ++end;
  }
  return json.substr(from, end - from);
}

class VyrctlLauncher : public VyrctlGroupTest {
 protected:
  void TearDown() override {
    for (pid_t s : supervisors_) {
      kill(s, SIGKILL);
      waitpid(s, nullptr, 0);
    }
    for (const std::string& g : groups_) Ctl({"stop", g, "--timeout", "0"});
  }

  // `vyrctl supervise` (every group) in the background; ready once it listens.
  pid_t Supervise() {
    out_ = machine.scratch() + "/supervisor" + std::to_string(supervisors_.size()) + ".out";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const char* argv[] = {VYRCTL_PATH, "supervise", nullptr};
    pid_t pid = -1;
    posix_spawn(&pid, VYRCTL_PATH, &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    supervisors_.push_back(pid);
    Eventually([&] { return SupervisorSaid("supervising"); });
    return pid;
  }
  bool SupervisorSaid(const std::string& text) {
    return ReadFileText(out_).find(text) != std::string::npos;
  }
  size_t SupervisorSays(const std::string& text) {
    const std::string all = ReadFileText(out_);
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  // `vyrctl task add GROUP TASK ARGS...`, which must succeed; the group is stopped afterwards.
  void AddTo(const std::string& group, const std::string& task,
             const std::vector<std::string>& args) {
    std::vector<std::string> all = {"task", "add", group, task};
    all.insert(all.end(), args.begin(), args.end());
    ToolRun r = Ctl(all);
    ASSERT_EQ(r.status, 0) << r.err;
    groups_.insert(group);
  }
  std::string Status(const std::string& group = "G") {
    return Ctl({"status", group, "--json"}).out;
  }
  DWORD RetryCount(const std::string& task) {
    HKEY k;
    DWORD value = 0xFFFFFFFF, size = sizeof value;
    const std::string key = kVersionKey + "\\G\\RegisteredTasks\\" + task;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != 0) return value;
    RegQueryValueExA(k, "RetryCount", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(k);
    return value;
  }

  std::vector<pid_t> supervisors_;
  std::set<std::string> groups_;
  std::string out_;
};

// One spelling of every name: whatever case the operator types, one task runs once.
class VyrctlNames : public VyrctlLauncher, public ::testing::WithParamInterface<bool> {};

TEST_P(VyrctlNames, EveryCaseReachesTheOneStoredTask) {
  if (GetParam()) Supervise();
  // Each instance its own figure: the instances run side by side.
  const std::string figure = GetParam() ? "60111" : "60101";
  AddTo("App", "Web", {"--exe", Script("web", "exec sleep " + figure), "--external"});
  struct Step {
    std::vector<std::string> args;
    int status;
    int processes;
  };
  const Step steps[] = {
      {{"start", "app", "WEB"}, 0, 1},    {{"start", "APP"}, 0, 1},
      {{"start", "aPp", "web"}, 0, 1},    {{"status", "APP"}, 0, 1},
      {{"restart", "app", "wEB"}, 0, 1},  {{"stop", "APP", "web"}, 0, 0},
      {{"start", "app", "nosuch"}, 1, 0}, {{"status", "nosuch"}, 1, 0},
      {{"restart", "APP", "web"}, 0, 1},  {{"stop", "app"}, 0, 0},
  };
  for (const Step& s : steps) {
    ToolRun r = Ctl(s.args);
    std::string line;
    for (const std::string& a : s.args) line += a + " ";
    EXPECT_EQ(r.status, s.status) << line << r.out << r.err;
    EXPECT_EQ(CountProcesses(figure), s.processes) << line << r.out;
    if (s.status == 0 && s.args[0] != "stop") {
      EXPECT_EQ(r.out.find("app"), std::string::npos) << "names shown as stored: " << r.out;
    }
  }
  const std::string json = Status("APP");
  EXPECT_NE(json.find("\"group\":\"App\""), std::string::npos) << json;
  EXPECT_EQ(TaskField(json, "Web", "state"), "\"stopped\"") << json;
}

INSTANTIATE_TEST_SUITE_P(AloneAndSupervised, VyrctlNames, ::testing::Bool());

TEST_F(VyrctlLauncher, AManualStartTakesThePlaceOfAPendingRestartAndCountsAfresh) {
  Supervise();
  AddTo("G", "T",
        {"--exe", Script("t", "exec sleep 60102"), "--external", "--auto-restart",
         "--restart-interval", "2", "--max-retries", "5"});
  ASSERT_EQ(Ctl({"start", "G"}).status, 0);
  const long first = JsonNumber(Status(), "pid");
  ASSERT_GT(first, 0);
  ASSERT_EQ(kill(static_cast<pid_t>(first), SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return TaskField(Status(), "T", "state") == "\"backoff\""; }));
  ToolRun start = Ctl({"start", "G", "T"});
  ASSERT_EQ(start.status, 0) << start.out << start.err;
  const long second = JsonNumber(Status(), "pid");
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(RetryCount("T"), 0u);
  // The restart that was due never comes: the started process stays the one.
  SleepMs(2600);
  EXPECT_EQ(JsonNumber(Status(), "pid"), second);
  EXPECT_EQ(CountProcesses("60102"), 1);
  EXPECT_EQ(SupervisorSays("restarted as"), 0u) << ReadFileText(out_);
  EXPECT_EQ(TaskField(Status(), "T", "last_exit"), "\"SIGKILL\"");
}

TEST_F(VyrctlLauncher, GaveUpStaysUntilAStartOrResetFailed) {
  Supervise();
  AddTo("G", "T",
        {"--exe", Script("t", "sleep 0.1; exit 4"), "--external", "--restart", "on-failure",
         "--max-retries", "1"});
  ASSERT_EQ(Ctl({"start", "G"}).status, 0);
  ASSERT_TRUE(Eventually([&] { return TaskField(Status(), "T", "state") == "\"gave up\""; }));
  EXPECT_EQ(SupervisorSays("restarted as"), 1u) << ReadFileText(out_);
  // Status changes nothing: asked again, it still says so, with the last exit's code.
  for (int i = 0; i < 3; ++i) {
    const std::string json = Status();
    EXPECT_EQ(TaskField(json, "T", "state"), "\"gave up\"") << json;
    EXPECT_EQ(TaskField(json, "T", "last_exit"), "\"4\"") << json;
  }
  ToolRun text = Ctl({"status", "G"});
  EXPECT_NE(text.out.find("gave up"), std::string::npos) << text.out;
  EXPECT_EQ(text.status, 3);
  // A start counts the restarts afresh: the supervisor restarts it again before giving up.
  ASSERT_EQ(Ctl({"start", "G", "T"}).status, 0);
  ASSERT_TRUE(Eventually([&] { return SupervisorSays("gave up") == 2; }));
  EXPECT_EQ(SupervisorSays("restarted as"), 2u) << ReadFileText(out_);
  ToolRun reset = Ctl({"reset-failed", "G"});
  EXPECT_EQ(reset.status, 0) << reset.err;
  EXPECT_EQ(TaskField(Status(), "T", "state"), "\"stopped\"");
}

TEST_F(VyrctlLauncher, ResetFailedWithoutASupervisorClearsTheRecordedState) {
  AddTo("G", "T",
        {"--exe", Script("t", "sleep 0.2; exit 4"), "--external", "--restart", "on-failure",
         "--max-retries", "1"});
  Supervise();
  ASSERT_EQ(Ctl({"start", "G"}).status, 0);
  ASSERT_TRUE(Eventually([&] { return SupervisorSays("gave up") == 1; }));
  kill(supervisors_[0], SIGTERM);
  waitpid(supervisors_[0], nullptr, 0);
  supervisors_.clear();
  // The row outlives the supervisor: the tools read it.
  EXPECT_EQ(TaskField(Status(), "T", "state"), "\"gave up\"");
  EXPECT_EQ(Ctl({"reset-failed", "G", "t"}).status, 0);
  EXPECT_EQ(TaskField(Status(), "T", "state"), "\"stopped\"");
}

// The restart policies against how the task ends.
struct PolicyCase {
  const char* policy;
  int code;
  bool restarted;
};

class VyrctlPolicy : public VyrctlLauncher, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(VyrctlPolicy, AnEndIsRestartedAsThePolicySays) {
  const PolicyCase c = GetParam();
  Supervise();
  AddTo("G", "T",
        {"--exe", Script("t", "sleep 0.3; exit " + std::to_string(c.code)), "--external",
         "--restart", c.policy, "--max-retries", "3"});
  ToolRun show = Ctl({"task", "show", "G", "T", "--json"});
  EXPECT_NE(show.out.find(std::string("\"restart_policy\":\"") + c.policy + "\""),
            std::string::npos)
      << show.out;
  ASSERT_EQ(Ctl({"start", "G"}).status, 0);
  if (c.restarted) {
    EXPECT_TRUE(Eventually([&] { return SupervisorSaid("restarted as"); })) << ReadFileText(out_);
  } else {
    ASSERT_TRUE(Eventually([&] { return SupervisorSaid("not restarted"); })) << ReadFileText(out_);
    const std::string json = Status();
    EXPECT_EQ(TaskField(json, "T", "state"), "\"exited\"") << json;
    EXPECT_EQ(TaskField(json, "T", "last_exit"), "\"" + std::to_string(c.code) + "\"") << json;
    SleepMs(500);
    EXPECT_FALSE(SupervisorSaid("restarted as")) << ReadFileText(out_);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, VyrctlPolicy,
                         ::testing::Values(PolicyCase{"always", 0, true},
                                           PolicyCase{"on-failure", 0, false},
                                           PolicyCase{"on-failure", 3, true},
                                           PolicyCase{"never", 3, false}));

TEST_F(VyrctlLauncher, TaskSetChangesThePolicyAndOldOptionsStillWork) {
  AddTo("G", "T", {"--exe", Script("t", "exit 0"), "--external", "--auto-restart"});
  EXPECT_NE(Ctl({"task", "show", "G", "T"}).out.find("Restart policy   = always"),
            std::string::npos);
  ToolRun set = Ctl({"task", "set", "G", "t", "--restart", "on-failure", "--max-retries", "2"});
  EXPECT_EQ(set.status, 0) << set.err;
  const std::string json = Ctl({"task", "show", "G", "T", "--json"}).out;
  EXPECT_NE(json.find("\"restart_policy\":\"on-failure\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"max_retries\":2"), std::string::npos) << json;
  EXPECT_EQ(Ctl({"task", "set", "G", "T", "--restart", "sometimes"}).status, 2);
  EXPECT_EQ(Ctl({"task", "set", "G", "T"}).status, 2);
  EXPECT_EQ(Ctl({"task", "set", "G", "T", "--restart", "never"}).status, 0);
  EXPECT_NE(Ctl({"task", "show", "G", "T", "--json"}).out.find("\"auto_restart\":0"),
            std::string::npos);
}

TEST_F(VyrctlLauncher, StatusWithASupervisorIsAnsweredFromItsTableAndChangesNothing) {
  Supervise();
  AddTo("G", "T", {"--exe", Script("t", "exec sleep 60103"), "--external"});
  ASSERT_EQ(Ctl({"start", "G"}).status, 0);
  const long pid = JsonNumber(Status(), "pid");
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return TaskField(Status(), "T", "state") == "\"exited\""; }));
  for (int i = 0; i < 2; ++i) {
    const std::string json = Status();
    EXPECT_EQ(TaskField(json, "T", "last_exit"), "\"SIGKILL\"") << json;
    // Its running-task entry is the library's to tidy, not status's.
    EXPECT_TRUE(KeyExists(kVersionKey + "\\G\\RunningTasks\\T"));
  }
  EXPECT_TRUE(SupervisorSaid("G/T: pid " + std::to_string(pid) + " exited (SIGKILL)"))
      << ReadFileText(out_);
}

TEST_F(VyrctlLauncher, ASupervisorWithoutGroupNamesFollowsGroupsMadeLater) {
  Supervise();
  AddTo("Later", "T", {"--exe", Script("t", "exec sleep 60104"), "--external", "--auto-restart"});
  ASSERT_EQ(Ctl({"start", "Later"}).status, 0);
  const long first = JsonNumber(Status("Later"), "pid");
  ASSERT_GT(first, 0);
  SleepMs(1100);  // past the crash-loop guard of a task without a restart limit
  ASSERT_EQ(kill(static_cast<pid_t>(first), SIGKILL), 0);
  long second = -1;
  EXPECT_TRUE(Eventually([&] {
    second = JsonNumber(Status("Later"), "pid");
    return second > 0 && second != first;
  }));
  EXPECT_TRUE(SupervisorSaid("Later/T: restarted as pid " + std::to_string(second)))
      << ReadFileText(out_);
}

TEST_F(VyrctlLauncher, AStopNeverEndsATool) {
  // The task runs a long-lived vyrctl in its own session, holding the task's event: a stop ends
  // the task, and leaves every process of this program alone (a launcher holds the event too
  // while it starts a task; a cleanup racing it must not end it).
  AddTo("G", "T",
        {"--exe",
         Script("t",
                std::string(VYRCTL_PATH) + " events --follow >/dev/null 2>&1 &\nexec sleep 60105"),
         "--external"});
  ASSERT_EQ(Ctl({"start", "G"}).status, 0);
  ASSERT_TRUE(Eventually([&] { return CountProcesses("events --follow") == 1; }));
  ToolRun stop = Ctl({"stop", "G", "--timeout", "1"});
  EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
  EXPECT_EQ(CountProcesses("60105"), 0);
  EXPECT_EQ(CountProcesses("events --follow"), 1);
  for (pid_t pid : ProcessesWith("events --follow")) kill(pid, SIGKILL);
}

TEST_F(VyrctlLauncher, TheGroupFolderIsTheGroupsWhoeverStartsIt) {
  const std::string a = machine.scratch() + "/a", b = machine.scratch() + "/b";
  mkdir(a.c_str(), 0755);
  mkdir(b.c_str(), 0755);
  unsetenv("HARVEL_GROUP_FOLDER_NAME");
  ASSERT_EQ(Ctl({"group", "add", "F", "--folder", a}).status, 0);
  AddTo("F", "T",
        {"--exe", Script("t", "echo written; exec sleep 60106"), "--external", "--auto-restart"});
  Supervise();
  ASSERT_EQ(Ctl({"start", "F"}).status, 0);
  ASSERT_TRUE(Eventually([&] { return ReadFileText(a + "/T.OUT") == "written\n"; }));
  EXPECT_NE(Ctl({"logs", "F", "T"}).out.find("written"), std::string::npos);
  // A restart by the supervisor writes where the start did.
  const long first = JsonNumber(Status("F"), "pid");
  SleepMs(1100);
  ASSERT_EQ(kill(static_cast<pid_t>(first), SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return ReadFileText(a + "/T.OUT") == "written\nwritten\n"; }));
  // HARVEL_GROUP_FOLDER_NAME, when set, overrides the recorded folder; logs follows the start.
  ASSERT_EQ(Ctl({"stop", "F"}).status, 0);
  setenv("HARVEL_GROUP_FOLDER_NAME", b.c_str(), 1);
  ASSERT_EQ(Ctl({"start", "F"}).status, 0);
  ASSERT_TRUE(Eventually([&] { return ReadFileText(b + "/T.OUT") == "written\n"; }));
  unsetenv("HARVEL_GROUP_FOLDER_NAME");
  EXPECT_NE(Ctl({"logs", "F", "T"}).out.find("written"), std::string::npos);
}

// A strict reading of the Prometheus text format: every line a comment (# HELP / # TYPE with a
// known type) or a sample "name{label="value",...} number", each family's TYPE before its
// samples, names and labels as the format allows.
bool NameAt(const std::string& line, size_t* at, bool colons, std::string* name) {
  const size_t from = *at;
  auto first = [&](char c) {
    return isalpha(static_cast<unsigned char>(c)) || c == '_' || (colons && c == ':');
  };
  if (*at >= line.size() || !first(line[*at])) return false;
  while (*at < line.size() && (first(line[*at]) || isdigit(static_cast<unsigned char>(line[*at]))))
    ++*at;
  *name = line.substr(from, *at - from);
  return true;
}

bool LabelsAt(const std::string& line, size_t* at) {
  if (*at >= line.size() || line[*at] != '{') return true;  // none
  ++*at;
  while (*at < line.size() && line[*at] != '}') {
    std::string label;
    if (!NameAt(line, at, false, &label) || line.compare(*at, 2, "=\"") != 0) return false;
    for (*at += 2; *at < line.size() && line[*at] != '"'; ++*at) {
      if (line[*at] == '\\') {
        if (++*at >= line.size() || std::string("\\\"n").find(line[*at]) == std::string::npos)
          return false;
      }
    }
    if (*at >= line.size()) return false;
    ++*at;  // the closing quote
    if (*at < line.size() && line[*at] == ',') ++*at;
  }
  if (*at >= line.size()) return false;
  ++*at;
  return true;
}

bool NumberAt(const std::string& line, size_t at) {
  if (at < line.size() && line[at] == '-') ++at;
  const size_t digits = at;
  while (at < line.size() && isdigit(static_cast<unsigned char>(line[at]))) ++at;
  if (at == digits) return false;
  if (at < line.size() && line[at] == '.') {
    const size_t fraction = ++at;
    while (at < line.size() && isdigit(static_cast<unsigned char>(line[at]))) ++at;
    if (at == fraction) return false;
  }
  return at == line.size();
}

bool StrictlyPrometheus(const std::string& text, std::string* why) {
  const std::set<std::string> types = {"counter", "gauge", "untyped", "summary", "histogram"};
  std::set<std::string> typed;
  size_t from = 0;
  while (from < text.size()) {
    const size_t end = text.find('\n', from);
    if (end == std::string::npos) return *why = "no line feed after the last line", false;
    const std::string line = text.substr(from, end - from);
    from = end + 1;
    std::string name;
    size_t at = 0;
    if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
      at = 7;
      if (!NameAt(line, &at, true, &name) || at >= line.size() || line[at] != ' ')
        return *why = "a comment without a metric name: " + line, false;
      if (line[2] == 'T') {
        if (types.count(line.substr(at + 1)) == 0) return *why = "an unknown type: " + line, false;
        if (!typed.insert(name).second) return *why = "TYPE twice: " + line, false;
      }
      continue;
    }
    if (!NameAt(line, &at, true, &name) || !LabelsAt(line, &at) || at >= line.size() ||
        line[at] != ' ' || !NumberAt(line, at + 1))
      return *why = "not a line of the format: " + line, false;
    if (typed.count(name) == 0) return *why = "a sample before its TYPE: " + line, false;
  }
  return true;
}

// The reader above refuses what the format does not allow (so that its yes means something).
TEST(PrometheusReader, RefusesMalformedText) {
  const std::string head = "# TYPE m gauge\n";
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {head + "m 1\n", true},
      {head + "m{a=\"x\",b=\"y\\\"z\"} -2.5\n", true},
      {head + "m 1", false},               // no final line feed
      {"m 1\n", false},                    // no TYPE first
      {head + "m{a=\"x} 1\n", false},      // open quote
      {head + "m{a=x} 1\n", false},        // unquoted value
      {head + "m{a=\"\\t\"} 1\n", false},  // an escape the format has not
      {head + "m one\n", false},           // not a number
      {head + "# TYPE m gauge\n", false},  // TYPE twice
      {"# TYPE m sometimes\n", false},     // unknown type
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(StrictlyPrometheus(c.text, &why), c.ok) << c.text << why;
  }
}

TEST_F(VyrctlLauncher, MetricsAreValidPrometheusTextWithAndWithoutASupervisor) {
  AddTo("G", "Up", {"--exe", Script("up", "exec sleep 60107"), "--external"});
  AddTo("G", "Fails",
        {"--exe", Script("fails", "sleep 0.2; exit 5"), "--external", "--restart", "on-failure",
         "--max-retries", "1"});
  for (bool supervised : {false, true}) {
    if (supervised) Supervise();
    Ctl({"start", "G"});
    if (supervised) {
      ASSERT_TRUE(Eventually([&] { return SupervisorSaid("gave up"); })) << ReadFileText(out_);
    }
    ToolRun r = Ctl({"metrics"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string why;
    EXPECT_TRUE(StrictlyPrometheus(r.out, &why)) << why << "\n" << r.out;
    const std::string file = machine.scratch() + "/metrics.txt";
    ASSERT_TRUE(WriteFileText(file, r.out));
    // Prometheus's own parser and linter (scripts/deps.sh installs it).
    EXPECT_EQ(system(("promtool check metrics < " + file + " >/dev/null 2>&1").c_str()), 0)
        << r.out;
    EXPECT_NE(r.out.find("vyrctl_task_state{group=\"G\",task=\"Up\",state=\"running\"} 1"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(std::string("vyrctl_supervisor_up ") + (supervised ? "1" : "0")),
              std::string::npos);
    if (supervised) {
      EXPECT_NE(r.out.find("vyrctl_task_state{group=\"G\",task=\"Fails\",state=\"gave up\"} 1"),
                std::string::npos)
          << r.out;
      EXPECT_NE(r.out.find("vyrctl_task_last_exit_code{group=\"G\",task=\"Fails\"} 5"),
                std::string::npos)
          << r.out;
      const std::string restarts = "\nvyrctl_supervisor_restarts_total ";
      const size_t at = r.out.find(restarts);
      ASSERT_NE(at, std::string::npos) << r.out;
      EXPECT_GT(atol(r.out.c_str() + at + restarts.size()), 0) << r.out;
    }
  }
}

// A machine shared with a member of its group: the member reads, and is refused every change.
class VyrctlSharedMachine : public VyrctlLauncher {
 protected:
  void SetUp() override {
    const std::string why = TestAccounts::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    VyrctlLauncher::SetUp();
    group_ = accounts_.AddGroup("g");
    ASSERT_FALSE(group_.empty());
    member_ = accounts_.AddAccount("m", group_);
    ASSERT_NE(member_.uid, 0u);
    setenv("VYRWIN32_GROUP", group_.c_str(), 1);
    AddTo("G", "T", {"--exe", Script("t", "exec sleep 60108"), "--external"});
    unsetenv("VYRWIN32_GROUP");
    // The member must reach the scripts and the group folder through the scratch folder.
    chmod(machine.scratch().c_str(), 0755);
  }
  // vyrctl as the member; its output in the member's home.
  ToolRun AsMember(const std::vector<std::string>& args) {
    ToolRun r;
    const std::string base = member_.home + "/run";
    const int status = RunAs(&member_, [&] {
      ToolRun inner = RunProgram(VYRCTL_PATH, args, member_.home);
      WriteFileText(base + ".out", inner.out);
      WriteFileText(base + ".err", inner.err);
      return inner.status;
    });
    r.status = status;
    r.out = ReadFileText(base + ".out");
    r.err = ReadFileText(base + ".err");
    return r;
  }
  TestAccounts accounts_;
  std::string group_;
  TestAccount member_;
};

TEST_F(VyrctlSharedMachine, AMembersStartStopAndRestartAreRefusedAndNothingIsDeleted) {
  for (bool supervised : {false, true}) {
    if (supervised) Supervise();
    ASSERT_EQ(Ctl({"start", "G"}).status, 0);
    const long pid = JsonNumber(Status(), "pid");
    ASSERT_GT(pid, 0);
    // The member sees the task running.
    ToolRun status = AsMember({"status", "G", "--json"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(JsonNumber(status.out, "pid"), pid) << status.out;
    for (const char* verb : {"stop", "restart", "start", "reset-failed"}) {
      ToolRun r = AsMember({verb, "G", "T"});
      EXPECT_EQ(r.status, 1) << verb << ": " << r.out << r.err;
      EXPECT_NE(r.err.find("access denied"), std::string::npos) << verb << ": " << r.err;
      EXPECT_TRUE(ProcessRuns(pid)) << verb;
      EXPECT_TRUE(KeyExists(kVersionKey + "\\G\\RunningTasks\\T")) << verb;
    }
    ASSERT_EQ(Ctl({"stop", "G"}).status, 0);
  }
}

TEST_F(VyrctlSharedMachine, TheSupervisorRefusesAMembersRequestOnItsChannel) {
  Supervise();
  // The member writes the request itself, past the tool's own check.
  const std::string socketPath = machine.root() + "/supervisor.sock";
  const std::string answer = member_.home + "/answer";
  const int status = RunAs(&member_, [&] {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) return 3;
    const std::string request = "start\t17.0\tG\t\tT\n";
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return 4;
    std::string reply;
    char buffer[4096];
    for (ssize_t n;
         reply.find("x ") == std::string::npos && (n = read(fd, buffer, sizeof buffer)) > 0;)
      reply.append(buffer, static_cast<size_t>(n));
    WriteFileText(answer, reply);
    return 0;
  });
  ASSERT_EQ(status, 0);
  const std::string reply = ReadFileText(answer);
  EXPECT_NE(reply.find("access denied"), std::string::npos) << reply;
  EXPECT_NE(reply.find("x 1"), std::string::npos) << reply;
  // Nothing was started (the other test of this fixture may run the same script meanwhile).
  EXPECT_EQ(JsonNumber(Status(), "running"), 0);
}

}  // namespace
