// vyrctl: the product's control tool.
#include <stdio.h>

#include "commands.h"

int main(int argc, char** argv) {
  CLI::App app{"vyrctl: the control tool of the product on this machine (VYRWIN32_ROOT)", "vyrctl"};
  app.require_subcommand(1);
  vyrctl::RegisterStartCommand(app);
  vyrctl::RegisterStatusCommand(app);
  vyrctl::RegisterStopCommand(app);
  vyrctl::RegisterSuperviseCommand(app);
  vyrctl::RegisterRestartCommand(app);
  vyrctl::RegisterLogsCommand(app);
  vyrctl::RegisterTaskCommand(app);
  vyrctl::RegisterSubsystemsCommands(app);
  vyrctl::RegisterRldCommand(app);
  vyrctl::RegisterGroupsCommand(app);
  vyrctl::RegisterEnvCommand(app);
  vyrctl::RegisterEventsCommand(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  } catch (const vyrctl::CommandFailed& e) {
    fflush(stdout);
    fprintf(stderr, "vyrctl: %s\n", e.what());
    return e.status();
  }
  return 0;
}
