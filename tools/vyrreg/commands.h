// commands.h: vyrreg's commands, one file each, and what they share.
//
// Every command reports what went wrong by throwing vyrtools::ToolError (vyrtools::UsageError for
// a misuse); main prints it after "vyrreg: " and exits with its status. Registry names are ANSI
// text; messages are terminal text.
#ifndef VYRREG_COMMANDS_H
#define VYRREG_COMMANDS_H

#include <CLI/CLI.hpp>
#include <string>

#include "exit_status.h"
#include "keypath.h"

namespace vyrreg {

void RegisterQueryCommand(CLI::App& app);
void RegisterAddCommand(CLI::App& app);
void RegisterDeleteCommand(CLI::App& app);
void RegisterExportCommand(CLI::App& app);
void RegisterImportCommand(CLI::App& app);

// A key typed on the command line; a misuse when it names no key.
KeyPath KeyArgument(const std::string& text);
// A value name typed on the command line, as ANSI; a misuse when it cannot be one.
std::string ValueNameArgument(const std::string& text);
// Other command-line text (data) as ANSI; a misuse when the code page cannot hold it.
std::string TextArgument(const std::string& text);

// Changes reach the disk lazily; an operator's change is flushed before the command ends.
void FlushChanges();

}  // namespace vyrreg

#endif
