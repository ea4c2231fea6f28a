// vyrctl: the product's control tool.
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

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

bool AsksForHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--") == 0) return false;
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) return true;
  }
  return false;
}

void RequireMachineFolder(CLI::App& app, const std::vector<std::string>& path) {
  CLI::App* command = &app;
  for (const std::string& word : path) command = command->get_subcommand(word);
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
  vyrctl::RegisterStartCommand(app);
  vyrctl::RegisterStatusCommand(app);
  vyrctl::RegisterStopCommand(app);
  vyrctl::RegisterStopAllCommand(app);
  vyrctl::RegisterSuperviseCommand(app);
  vyrctl::RegisterRestartCommand(app);
  vyrctl::RegisterLogsCommand(app);
  vyrctl::RegisterRotateLogsCommand(app);
  vyrctl::RegisterTaskCommand(app);
  vyrctl::RegisterGroupCommand(app);
  vyrctl::RegisterSubsystemsCommands(app);
  vyrctl::RegisterRldCommand(app);
  vyrctl::RegisterGroupsCommand(app);
  vyrctl::RegisterEnvCommand(app);
  vyrctl::RegisterResetFailedCommand(app);
  vyrctl::RegisterMetricsCommand(app);
  vyrctl::RegisterEventsCommand(app);
  // An unusable VYRWIN32_ROOT is refused before anything can make a folder from it; help and
  // the tool's own options need no machine.
  if (argc > 1 && argv[1][0] != '-' && !AsksForHelp(argc, argv)) {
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
