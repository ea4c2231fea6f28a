// exit_status.h: the exit statuses of the project's tools, the same for every tool: 0 success,
// 1 failure (the command ran and something did not work), 2 misuse (the command line was wrong;
// nothing was changed).
#ifndef VYRTOOLS_EXIT_STATUS_H
#define VYRTOOLS_EXIT_STATUS_H

#include <stdexcept>
#include <string>

namespace vyrtools {

enum ExitStatus : int { kExitSuccess = 0, kExitFailure = 1, kExitMisuse = 2 };

// A command that cannot go on: the tool's main prints "<tool>: <what()>" on standard error and
// exits with status(). The message is terminal text (already converted, see terminal_text.h).
class ToolError : public std::runtime_error {
 public:
  explicit ToolError(const std::string& message, int status = kExitFailure)
      : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// A ToolError with the misuse status.
class UsageError : public ToolError {
 public:
  explicit UsageError(const std::string& message) : ToolError(message, kExitMisuse) {}
};

}  // namespace vyrtools

#endif
