// commands.h: vyrctl's command groups.
//
// main.cpp builds the command line and calls one registration function per group; each group
// lives in a file of its own (events.cpp: `vyrctl events`). A command that fails throws
// CommandFailed (vyrtools::ToolError): the command-line runner prints "vyrctl: <message>" on
// standard error and exits with its status (2 for misuse).
#ifndef VYRCTL_COMMANDS_H
#define VYRCTL_COMMANDS_H

#include <CLI/CLI.hpp>

#include <string>

#include "exit_status.h"

namespace vyrctl {

// The tools' common failure: CommandFailed(message, status = 1).
using CommandFailed = vyrtools::ToolError;

// `vyrctl events`: the machine's event log.
void RegisterEventsCommand(CLI::App& app);
// `vyrctl task add|show|list|remove|disable|enable`: a group's registered tasks.
void RegisterTaskCommand(CLI::App& app);
// `vyrctl start`, `vyrctl status`, `vyrctl stop`: a group's tasks launched, listed, stopped.
void RegisterStartCommand(CLI::App& app);
void RegisterStatusCommand(CLI::App& app);
void RegisterStopCommand(CLI::App& app);
// `vyrctl stop-all`: every group stopped, in reverse startup order (stop_all.cpp).
void RegisterStopAllCommand(CLI::App& app);
// `vyrctl supervise`: the restart supervisor of the watch lists.
void RegisterSuperviseCommand(CLI::App& app);
// `vyrctl restart`, `vyrctl logs`: a group's tasks stopped and started again; a task's output.
void RegisterRestartCommand(CLI::App& app);
void RegisterLogsCommand(CLI::App& app);
// `vyrctl rotate-logs`: the tasks' files bounded without losing a line (rotate_logs.cpp).
void RegisterRotateLogsCommand(CLI::App& app);
// `vyrctl subsystems`, `vyrctl shutdown`: the version's subsystems in shutdown order.
void RegisterSubsystemsCommands(CLI::App& app);
// `vyrctl rld list|check`: the version's registered record-load files.
void RegisterRldCommand(CLI::App& app);
// `vyrctl groups`: the version's groups.
void RegisterGroupsCommand(CLI::App& app);
// `vyrctl group add|remove|list`: a version's groups made, removed and listed.
void RegisterGroupCommand(CLI::App& app);
// `vyrctl reset-failed`: tasks that gave up made stopped again; `vyrctl metrics`: the task
// table in the Prometheus text format.
void RegisterResetFailedCommand(CLI::App& app);
void RegisterMetricsCommand(CLI::App& app);
// `vyrctl env`: the environment the registry's environment keys give.
void RegisterEnvCommand(CLI::App& app);

}  // namespace vyrctl

#endif
