// task.cpp: `vyrctl task add|show|list|remove|disable|enable`: a group's registered tasks.
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "VyrWin32Util.h"
#include "commands.h"
#include "common.h"
#include "group.h"
#include "layout.h"
#include "policy.h"
#include "task_input.h"
#include "terminal_text.h"

namespace vyrctl {
namespace {

struct AddOptions {
  Target target;
  std::string task;
  std::string exec;
  std::string params;
  long order = 0;
  std::string subsystem;
  std::string stdoutFile, stderrFile, stdinFile;
  std::string workDir;
  bool external = false;
  bool disabled = false;
  long waitInit = 0;
  bool autoRestart = false;
  std::string restart;  // --restart POLICY; empty: --auto-restart decides
  long maxRetries = 0;
  long restartInterval = 0;
  long cpu = -1;  // none
  long priority = 1;
  bool replace = false;
};

struct TaskOptions {
  Target target;
  std::string task;
  bool json = false;
};

// `task set`: the settings it changes; each left as it is when not given.
struct SetOptions {
  Target target;
  std::string task;
  std::string restart;
  long maxRetries = -1;
  long restartInterval = -1;
  long stopTimeout = -1;
};

// The --restart word as a policy (usage status 2 for another word).
RestartPolicy PolicyOption(const std::string& word) {
  RestartPolicy policy;
  if (!PolicyFromWord(word, &policy))
    throw CommandFailed("--restart takes " + PolicyWords() + ", not " + Show(word), 2);
  return policy;
}

void CheckTaskName(const std::string& name) { CheckObjectName(name, "task", kMaxTaskName); }

bool IsRegistered(const Group& g, const std::string& name) {
  CVyrTaskReg probe(g.name, g.version);
  return probe.UseTaskName(name.c_str(), 1) != 0;
}

void RequireRegistered(const Group& g, const std::string& name) {
  CheckTaskName(name);
  if (!IsRegistered(g, name))
    throw CommandFailed("no task " + Show(name) + " is registered in group " + Show(g.name));
}

// The texts of a new task, checked; relative files and folders are taken against the directory
// `task add` runs in.
void CheckTexts(AddOptions* o) {
  CheckStoredText(o->exec, "--exe");
  CheckStoredText(o->params, "--params");
  CheckStoredText(o->subsystem, "--subsystem");
  o->stdoutFile = AbsolutePath(o->stdoutFile);
  o->stderrFile = AbsolutePath(o->stderrFile);
  o->stdinFile = AbsolutePath(o->stdinFile);
  o->workDir = AbsolutePath(o->workDir);
  CheckStoredText(o->stdoutFile, "--stdout");
  CheckStoredText(o->stderrFile, "--stderr");
  CheckStoredText(o->stdinFile, "--stdin");
  CheckStoredText(o->workDir, "--cwd");
}

// Everything is checked before the first key is written: a refused task leaves the registry as
// it was.
void RunAdd(const AddOptions& given) {
  AddOptions o = given;
  // --restart always and on-failure put the task on the watch list, as --auto-restart does.
  const RestartPolicy policy =
      o.restart.empty() ? (o.autoRestart ? RestartPolicy::kAlways : RestartPolicy::kNever)
                        : PolicyOption(o.restart);
  o.autoRestart = policy != RestartPolicy::kNever;
  Group g = UseGroup(o.target, true, false);
  const bool newGroup = !KeyExists(g.keyPath);
  if (newGroup) CheckObjectName(g.name, "group", kMaxGroupName);
  const std::string registered = g.keyPath + "\\RegisteredTasks";

  CheckTexts(&o);

  CVyrTaskReg reg(g.name, g.version);
  if (!reg.SetTaskParams3(o.exec, o.task, o.subsystem, o.stdoutFile, o.stdinFile, o.stderrFile,
                          o.params, o.workDir, o.external ? 1 : 0, 1, o.disabled ? 1 : 0,
                          o.waitInit, o.autoRestart ? 1 : 0, o.maxRetries, o.restartInterval, o.cpu,
                          o.priority))
    throw CommandFailed("the task needs an executable (--exe)", 2);
  const std::string name = reg.GetTaskName();
  CheckTaskName(name);
  const bool exists = !newGroup && IsRegistered(g, name);
  if (!o.replace && exists)
    throw CommandFailed("task " + Show(name) + " is already registered in group " + Show(g.name) +
                        " (--replace overwrites it)");
  if (!exists) {
    const TaskKeyCensus census = CountTaskKeys(registered);
    if (census.count >= kMaxGroupTasks)
      throw CommandFailed("group " + Show(g.name) + " already holds " +
                              std::to_string(census.count) + " tasks, the most its task list holds",
                          2);
  }

  // A replaced task keeps its place unless --order moves it.
  long order = o.order;
  if (order == 0 && exists) order = StartupOrderOf(registered, name);
  if (order < 1 || order > kMaxStartupOrder) {
    order = NextStartupOrder(registered);
    if (order > kMaxStartupOrder)
      throw CommandFailed("the group's startup orders are used up to " +
                          std::to_string(kMaxStartupOrder) + "; give --order");
  }
  reg.SetTaskParams3(o.exec, o.task, o.subsystem, o.stdoutFile, o.stdinFile, o.stderrFile, o.params,
                     o.workDir, o.external ? 1 : 0, order, o.disabled ? 1 : 0, o.waitInit,
                     o.autoRestart ? 1 : 0, o.maxRetries, o.restartInterval, o.cpu, o.priority);

  // A group made here is a group like one from `group add`: it gets its number.
  const long groupId = newGroup ? NextGroupId(g.version) : 0;
  if (newGroup) WriteGroupId(g, groupId);
  const std::string membershipFolder = newGroup ? RecordMembershipFolder() : std::string();
  EnsureKey(registered);
  EnsureKey(g.keyPath + "\\RunningTasks");
  if (!reg.UpdateTask() || !WritePolicy(g, name, policy))
    throw CommandFailed("cannot write task " + Show(name) + " to HKEY_LOCAL_MACHINE\\" +
                        Show(registered) + " (see `vyrctl events`)");

  // UpdateTask stops silently at a value it cannot write: read the task back.
  CVyrTaskReg check(g.name, g.version);
  const bool opened = check.UseTaskName(name.c_str(), 1) != 0;
  if (opened) check.ReadReg(0);
  if (!opened || check.GetExecPath() != o.exec || check.GetTaskParam() != o.params ||
      check.GetStartupOrder() != static_cast<DWORD>(order) ||
      check.GetProcessPriority() != o.priority)
    throw CommandFailed("task " + Show(name) + " was not written completely");

  if (newGroup)
    printf("created group %s in version %s (GroupID %ld)\n", Show(g.name).c_str(),
           Show(g.version).c_str(), groupId);
  if (!membershipFolder.empty())
    printf("recorded the membership library's folder %s in HKEY_LOCAL_MACHINE\\%s\n",
           Show(membershipFolder).c_str(), kSetupKeyPath);
  printf("registered task %s in group %s (startup order %ld%s)\n", Show(name).c_str(),
         Show(g.name).c_str(), order, o.disabled ? ", disabled" : "");
  if (!reg.IsExecPathValid())
    fprintf(stderr, "vyrctl: warning: the executable %s does not exist\n",
            ShowPath(o.exec).c_str());
}

void RunShow(const TaskOptions& o) {
  Group g = UseGroup(o.target, false, false);
  RequireRegistered(g, o.task);
  const std::string name = StoredTaskName(g, o.task);
  CVyrTaskReg reg(g.name, g.version);
  reg.UseTaskName(name.c_str(), 1);
  reg.ReadReg(0);
  const char* policy = PolicyWord(ReadPolicy(g, name, reg.GetAutoRestart() == 1));
  if (!o.json) {
    reg.Dump(DumpLine);
    printf("Restart policy   = %s\n", policy);
    return;
  }
  printf(
      "{\"group\":%s,\"version\":%s,\"name\":%s,\"executable\":%s,\"parameters\":%s,"
      "\"stdout\":%s,\"stderr\":%s,\"stdin\":%s,\"workdir\":%s,\"external\":%s,"
      "\"subsystem\":%s,\"order\":%lu,\"disabled\":%s,\"wait_for_init\":%lu,"
      "\"auto_restart\":%d,\"max_retries\":%ld,\"restart_interval\":%ld,\"retry_count\":%ld,"
      "\"processor_affinity\":%ld,\"process_priority\":%ld,\"restart_policy\":\"%s\"}\n",
      Json(g.name).c_str(), Json(g.version).c_str(), Json(reg.GetTaskName()).c_str(),
      JsonPath(reg.GetExecPath()).c_str(), JsonPath(reg.GetTaskParam()).c_str(),
      JsonPath(reg.GetStdoutFile()).c_str(), JsonPath(reg.GetStderrFile()).c_str(),
      JsonPath(reg.GetStdinFile()).c_str(), JsonPath(reg.GetWorkDir()).c_str(),
      reg.IsExternalTask() ? "true" : "false", Json(reg.SubSystemType()).c_str(),
      static_cast<unsigned long>(reg.GetStartupOrder()), reg.IsDisabled() ? "true" : "false",
      static_cast<unsigned long>(reg.GetWaitForInitTime()), reg.GetAutoRestart(),
      static_cast<long>(reg.GetMaxRetries()), static_cast<long>(reg.GetRestartInterval()),
      static_cast<long>(reg.GetRetryCount()), static_cast<long>(reg.GetProcessorAffinity()),
      static_cast<long>(reg.GetProcessPriority()), policy);
}

// Changes a registered task's restart settings in place (the rest of its settings stay).
void RunSet(const SetOptions& o) {
  Group g = UseGroup(o.target, false, false);
  RequireRegistered(g, o.task);
  const std::string name = StoredTaskName(g, o.task);
  RequireOwner(g, "change");
  if (o.restart.empty() && o.maxRetries < 0 && o.restartInterval < 0 && o.stopTimeout < 0)
    throw CommandFailed(
        "nothing to set: give --restart, --max-retries, --restart-interval or "
        "--stop-timeout",
        2);
  const bool hasPolicy = !o.restart.empty();
  const RestartPolicy policy = hasPolicy ? PolicyOption(o.restart) : RestartPolicy::kNever;
  CVyrTaskReg reg(g.name, g.version);
  reg.UseTaskName(name.c_str(), 1);
  reg.ReadReg(1);
  if (o.maxRetries >= 0) reg.SetMaxRetries(o.maxRetries);
  if (o.restartInterval >= 0) reg.SetRestartInterval(o.restartInterval);
  if (o.maxRetries >= 0 || o.restartInterval >= 0) reg.UpdateAutoRestartSettings();
  bool ok = !hasPolicy || WritePolicy(g, name, policy);
  if (o.stopTimeout >= 0) {
    const DWORD seconds = static_cast<DWORD>(o.stopTimeout);
    ok = ok && CVyrRegistry::OpenKeyAndWriteValue(
                   HKEY_LOCAL_MACHINE, (g.keyPath + "\\RegisteredTasks\\" + name).c_str(),
                   layout::kStopTimeoutValue, seconds, 1) != 0;
  }
  if (!ok) throw CommandFailed("cannot change task " + Show(name) + " (see `vyrctl events`)");
  printf("changed task %s of group %s\n", Show(name).c_str(), Show(g.name).c_str());
}

void RunList(const TaskOptions& o) {
  Group g = UseGroup(o.target);
  std::vector<RegisteredTask> tasks;
  ListRegisteredTasks(g, &tasks);
  if (o.json) {
    printf("{\"group\":%s,\"version\":%s,\"tasks\":[", Json(g.name).c_str(),
           Json(g.version).c_str());
    for (size_t i = 0; i < tasks.size(); ++i) {
      const RegisteredTask& t = tasks[i];
      printf(
          "%s{\"name\":%s,\"order\":%lu,\"disabled\":%s,\"external\":%s,\"subsystem\":%s,"
          "\"executable\":%s}",
          i ? "," : "", Json(t.name).c_str(), static_cast<unsigned long>(t.order),
          t.disabled ? "true" : "false", t.external ? "true" : "false", Json(t.subsystem).c_str(),
          JsonPath(t.exec).c_str());
    }
    printf("]}\n");
    return;
  }
  if (tasks.empty()) {
    printf("group %s has no registered tasks\n", Show(g.name).c_str());
    return;
  }
  printf("%-5s  %-24s  %-8s  %-8s  %-12s  %s\n", "ORDER", "TASK", "STATE", "KIND", "SUBSYSTEM",
         "EXECUTABLE");
  for (const RegisteredTask& t : tasks)
    printf("%5lu  %s  %-8s  %-8s  %s  %s\n", static_cast<unsigned long>(t.order),
           vyrtools::PadToWidth(Show(t.name), 24).c_str(), t.disabled ? "disabled" : "enabled",
           t.external ? "external" : "waited", vyrtools::PadToWidth(Show(t.subsystem), 12).c_str(),
           ShowPath(t.exec).c_str());
}

void RunRemove(const TaskOptions& o) {
  Group g = UseGroup(o.target, false, false);
  RequireRegistered(g, o.task);
  RunningTask running;
  if (ReadRunningTask(g, o.task, &running) && running.running)
    throw CommandFailed("task " + Show(o.task) + " is running (pid " + std::to_string(running.pid) +
                        "); stop it first");
  CVyrTaskReg reg(g.name, g.version);
  reg.UseTaskName(o.task.c_str(), 1);
  if (!reg.RemoveTask())
    throw CommandFailed("cannot remove task " + Show(o.task) + " (see `vyrctl events`)");
  printf("removed task %s from group %s\n", Show(o.task).c_str(), Show(g.name).c_str());
}

void RunSkip(const TaskOptions& o, int skip) {
  Group g = UseGroup(o.target, false, false);
  RequireRegistered(g, o.task);
  CVyrTaskReg reg(g.name, g.version);
  reg.UseTaskName(o.task.c_str(), 1);
  if (!reg.SetSkipDuringStartup(skip))
    throw CommandFailed("cannot change task " + Show(o.task) + " (see `vyrctl events`)");
  printf("%s task %s of group %s\n", skip ? "disabled" : "enabled", Show(o.task).c_str(),
         Show(g.name).c_str());
}

CLI::App* AddTaskSubcommand(CLI::App* task, const char* name, const char* help,
                            std::shared_ptr<TaskOptions> o, bool json) {
  CLI::App* cmd = task->add_subcommand(name, help);
  AddGroupArguments(cmd, &o->target);
  if (json) cmd->add_flag("--json", o->json, "Print JSON");
  return cmd;
}

// `task set`.
void RegisterTaskSet(CLI::App* task) {
  auto set = std::make_shared<SetOptions>();
  CLI::App* setCmd =
      task->add_subcommand("set", "Change a registered task's restart policy and limits");
  AddGroupArguments(setCmd, &set->target);
  setCmd->add_option("TASK", set->task, "Task name")->required();
  setCmd->add_option("--restart", set->restart, "Restart policy: always, on-failure, never");
  setCmd->add_option("--max-retries", set->maxRetries, "Restarts allowed (0: no limit)")
      ->check(WholeNumberIn(0, 2147483647));
  setCmd
      ->add_option("--restart-interval", set->restartInterval,
                   "Seconds between an end and its restart")
      ->check(WholeNumberIn(0, 2147483647));
  setCmd
      ->add_option("--stop-timeout", set->stopTimeout,
                   "Seconds a stop waits after SIGTERM before SIGKILL")
      ->check(WholeNumberIn(0, 86400));
  setCmd->callback([set] { RunSet(*set); });
}

// `task add` and its options.
void RegisterTaskAdd(CLI::App* task) {
  auto a = std::make_shared<AddOptions>();
  CLI::App* add = task->add_subcommand(
      "add", "Register a task (creates the group's RegisteredTasks and RunningTasks keys)");
  AddGroupArguments(add, &a->target);
  add->add_option("TASK", a->task, "Task name (default: TSK_ and 4 characters of the executable)")
      ->check(NotEmpty("task"));
  add->add_option("--exe", a->exec, "Path of the program to start")->required();
  add->add_option("--params", a->params, "Command-line parameters after the program path");
  add->add_option("--order", a->order, "Startup order, 1 to 256 (default: after the last task)")
      ->check(WholeNumberIn(1, kMaxStartupOrder));
  add->add_option("--subsystem", a->subsystem, "Subsystem the task belongs to");
  add->add_option("--stdout", a->stdoutFile,
                  "Output file, appended to; a relative path is taken against the current "
                  "directory (default: <group folder>/<task>.OUT)");
  add->add_option("--stderr", a->stderrFile,
                  "Error file, appended to; relative: against the current directory (default: "
                  "<group folder>/<task>.ERR)");
  add->add_option("--stdin", a->stdinFile,
                  "Input file; relative: against the current directory (default: none)");
  add->add_option("--cwd", a->workDir,
                  "Working directory; relative: against the current directory (default: the "
                  "group folder)");
  add->add_flag("--external", a->external,
                "Start the task and leave it running (default: wait for it to end)");
  add->add_flag("--disabled", a->disabled, "Register it skipped during startup");
  add->add_option("--wait-init", a->waitInit,
                  "Milliseconds to wait after starting an external task")
      ->check(WholeNumberIn(0, 2147483647));
  add->add_flag("--auto-restart", a->autoRestart,
                "Put the started task on the watch list of the restart supervisor");
  add->add_option("--restart", a->restart,
                  "Restart policy: always (as --auto-restart), on-failure (not after exit code "
                  "0), never (default)");
  add->add_option("--max-retries", a->maxRetries, "Restarts allowed (restart supervisor)")
      ->check(WholeNumberIn(0, 2147483647));
  add->add_option("--restart-interval", a->restartInterval,
                  "Seconds between a task's end and its restart (restart supervisor)")
      ->check(WholeNumberIn(0, 2147483647));
  add->add_option("--cpu", a->cpu, "Bind the task to this processor, 0 to 31 (default: none)")
      ->check(WholeNumberIn(0, 31));
  add->add_option("--priority", a->priority,
                  "Process priority handed over in QM40_PROCESS_PRIORITY_ENV (default: 1)");
  add->add_flag("--replace", a->replace,
                "Overwrite a task registered under the same name (it keeps its startup order "
                "unless --order is given)");
  add->callback([a] { RunAdd(*a); });
}

}  // namespace

void RegisterTaskCommand(CLI::App& app) {
  CLI::App* task = app.add_subcommand("task",
                                      "Register, show, list, change, remove, disable or "
                                      "enable the registered tasks of a group");
  task->require_subcommand(1);
  RegisterTaskAdd(task);
  RegisterTaskSet(task);

  auto show = std::make_shared<TaskOptions>();
  AddTaskSubcommand(task, "show", "Show a registered task's settings", show, true)
      ->add_option("TASK", show->task, "Task name")
      ->required();
  task->get_subcommand("show")->callback([show] { RunShow(*show); });

  auto list = std::make_shared<TaskOptions>();
  AddTaskSubcommand(task, "list", "List the group's registered tasks in startup order", list, true)
      ->callback([list] { RunList(*list); });

  auto remove = std::make_shared<TaskOptions>();
  AddTaskSubcommand(task, "remove", "Remove a registered task (not while it runs)", remove, false)
      ->add_option("TASK", remove->task, "Task name")
      ->required();
  task->get_subcommand("remove")->callback([remove] { RunRemove(*remove); });

  auto disable = std::make_shared<TaskOptions>();
  AddTaskSubcommand(task, "disable", "Skip a task when the group is started", disable, false)
      ->add_option("TASK", disable->task, "Task name")
      ->required();
  task->get_subcommand("disable")->callback([disable] { RunSkip(*disable, 1); });

  auto enable = std::make_shared<TaskOptions>();
  AddTaskSubcommand(task, "enable", "Start a task again when the group is started", enable, false)
      ->add_option("TASK", enable->task, "Task name")
      ->required();
  task->get_subcommand("enable")->callback([enable] { RunSkip(*enable, 0); });
}

}  // namespace vyrctl
