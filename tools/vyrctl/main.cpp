// vyrctl: the product's control tool.
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "command_groups.h"
#include "command_line.h"
#include "commands.h"
#include "error_text.h"
#include "exit_status.h"

namespace {

// The commands that only read: on a machine folder that does not exist they fail and make
// none (any registry access would make it).
const std::vector<std::vector<std::string>> kReadOnlyCommands = {
    {"status"},       {"logs"},         {"groups"},        {"env"},
    {"events"},       {"subsystems"},   {"rld", "list"},   {"rld", "check"},
    {"task", "list"}, {"task", "show"}, {"group", "list"}, {"metrics"},
};

// The command groups in the order --help lists them.
const std::vector<vyrtools::CommandGroup> kCommandGroups = {
    {{"start"}, vyrctl::RegisterStartCommand},
    {{"status"}, vyrctl::RegisterStatusCommand},
    {{"stop"}, vyrctl::RegisterStopCommand},
    {{"stop-all"}, vyrctl::RegisterStopAllCommand},
    {{"supervise"}, vyrctl::RegisterSuperviseCommand},
    {{"restart"}, vyrctl::RegisterRestartCommand},
    {{"logs"}, vyrctl::RegisterLogsCommand},
    {{"rotate-logs"}, vyrctl::RegisterRotateLogsCommand},
    {{"task"}, vyrctl::RegisterTaskCommand},
    {{"group"}, vyrctl::RegisterGroupCommand},
    {{"subsystems", "shutdown"}, vyrctl::RegisterSubsystemsCommands},
    {{"rld"}, vyrctl::RegisterRldCommand},
    {{"groups"}, vyrctl::RegisterGroupsCommand},
    {{"env"}, vyrctl::RegisterEnvCommand},
    {{"reset-failed"}, vyrctl::RegisterResetFailedCommand},
    {{"metrics"}, vyrctl::RegisterMetricsCommand},
    {{"events"}, vyrctl::RegisterEventsCommand},
};

void RequireMachineFolder(CLI::App& app, const std::vector<std::string>& path) {
  CLI::App* command = &app;
  for (const std::string& word : path) {
    // A command this command line did not build (command_groups.h) needs no check.
    const std::vector<CLI::App*> found =
        command->get_subcommands([&](CLI::App* sub) { return sub->get_name() == word; });
    if (found.empty()) return;
    command = found.front();
  }
  command->preparse_callback([](size_t) {
    struct stat st;
    if (stat(vyrtools::MachineFolder().c_str(), &st) != 0)
      throw vyrtools::ToolError("there is no machine folder " + vyrtools::MachineFolder() +
                                " (VYRWIN32_ROOT): nothing is set up there yet (`vyrctl group "
                                "add` or `vyrreg import` makes it)");
  });
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"vyrctl: the control tool of the product on this machine (VYRWIN32_ROOT)", "vyrctl"};
  app.require_subcommand(1);
  // The tool's version; a command's --version V (kept for old scripts) is the product version.
  app.set_version_flag("--version", "vyrctl " VYRTOOLS_VERSION, "Print the tool's version");
  vyrtools::AddCommandGroups(app, argc, argv, kCommandGroups);
  // An unusable VYRWIN32_ROOT is refused before anything can make a folder from it; help and
  // the tool's own options need no machine.
  if (argc > 1 && argv[1][0] != '-' && !vyrtools::AsksForHelp(argc, argv)) {
    if (const std::string problem = vyrtools::MachineRootSettingProblem(); !problem.empty()) {
      fprintf(stderr, "vyrctl: %s\n", problem.c_str());
      return vyrtools::kExitMisuse;
    }
    for (const std::vector<std::string>& path : kReadOnlyCommands) RequireMachineFolder(app, path);
  }
  // Paths and parameters reach the operating system as they are typed; names and values are
  // the machine's ANSI text.
  return vyrtools::RunCommandLine(
      app, argc, argv,
      {"--exe", "--params", "--stdout", "--stderr", "--stdin", "--cwd", "--folder"});
}
