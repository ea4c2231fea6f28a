// command_line.h: running a tool's CLI11 command line with the project's conventions: every
// message starts with "<tool>: ", every misuse exits with 2 (never with CLI11's own codes), a
// mistyped command is answered with the nearest one, and command-line text is taken from the
// terminal's encoding into the machine's ANSI code page.
#ifndef VYRTOOLS_COMMAND_LINE_H
#define VYRTOOLS_COMMAND_LINE_H

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace vyrtools {

// Parses argv with app (whose callbacks run the commands) and returns the exit status:
// 0, a ToolError's status (its message printed as "<tool>: <message>"), or 2 for a command
// line CLI11 refuses or a word that is no command of a command group that needs one. --help
// and the app's version flag print to standard output and give 0. The arguments before the
// first "--" are converted to ANSI text first (terminal_text.h); those after it, and the values
// of the options named in osText ("--exe", or "--exe=V"), are handed on as they are: they are
// paths and command lines that reach the operating system, which the platform layer passes on
// byte for byte. `<tool> --cli-reference man|completion` prints the tool's man page or its
// completion words (cli_reference.h), which the build installs.
int RunCommandLine(CLI::App& app, int argc, char** argv,
                   const std::vector<std::string>& osText = {});

}  // namespace vyrtools

#endif
