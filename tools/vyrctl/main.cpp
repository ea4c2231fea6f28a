// vyrctl: the product's control tool.
#include "command_line.h"
#include "commands.h"

int main(int argc, char** argv) {
  CLI::App app{"vyrctl: the control tool of the product on this machine (VYRWIN32_ROOT)", "vyrctl"};
  app.require_subcommand(1);
  // The tool's version; a command's --version V (kept for old scripts) is the product version.
  app.set_version_flag("--version", "vyrctl " VYRTOOLS_VERSION, "Print the tool's version");
  vyrctl::RegisterStartCommand(app);
  vyrctl::RegisterStatusCommand(app);
  vyrctl::RegisterStopCommand(app);
  vyrctl::RegisterSuperviseCommand(app);
  vyrctl::RegisterRestartCommand(app);
  vyrctl::RegisterLogsCommand(app);
  vyrctl::RegisterTaskCommand(app);
  vyrctl::RegisterGroupCommand(app);
  vyrctl::RegisterSubsystemsCommands(app);
  vyrctl::RegisterRldCommand(app);
  vyrctl::RegisterGroupsCommand(app);
  vyrctl::RegisterEnvCommand(app);
  vyrctl::RegisterResetFailedCommand(app);
  vyrctl::RegisterMetricsCommand(app);
  vyrctl::RegisterEventsCommand(app);
  // Paths and parameters reach the operating system as they are typed; names and values are
  // the machine's ANSI text.
  return vyrtools::RunCommandLine(
      app, argc, argv,
      {"--exe", "--params", "--stdout", "--stderr", "--stdin", "--cwd", "--folder"});
}
