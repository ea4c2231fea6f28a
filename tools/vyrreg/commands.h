// commands.h: vyrreg's commands, one file each, and what they share.
//
// Every command reports what went wrong by throwing CommandFailed; main prints it after
// "vyrreg: " and exits with its status. Registry names are ANSI text (text.h); messages are
// terminal text.
#ifndef VYRREG_COMMANDS_H
#define VYRREG_COMMANDS_H

#include <CLI/CLI.hpp>
#include <stdexcept>
#include <string>

#include "keypath.h"

namespace vyrreg {

// Exit statuses: 0 success, 1 the command failed, 2 it was used wrongly.
constexpr int kExitFailed = 1;
constexpr int kExitMisuse = 2;

class CommandFailed : public std::runtime_error {
 public:
  explicit CommandFailed(const std::string& message, int status = kExitFailed)
      : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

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
