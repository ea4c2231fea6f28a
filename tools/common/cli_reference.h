// cli_reference.h: a tool's reference made from its CLI11 command line, so that the man page
// and the shell completion cannot drift from `--help`. The build runs `<tool> --cli-reference
// man` and `<tool> --cli-reference completion` (RunCommandLine, command_line.h, answers them
// before parsing; they are not listed in --help) and installs what they print.
#ifndef VYRTOOLS_CLI_REFERENCE_H
#define VYRTOOLS_CLI_REFERENCE_H

#include <CLI/CLI.hpp>

#include <string>

namespace vyrtools {

// The man page's first sections in roff (man macros): NAME and SYNOPSIS from the app's name
// and description ("<tool>: <what it does>"), DESCRIPTION, the tool's options, and a COMMANDS
// section with every command and subcommand: its synopsis, description, arguments and options
// (with their value types, defaults, and whether required). The build appends the sections
// written by hand (ENVIRONMENT, FILES, EXIT STATUS, EXAMPLES, SEE ALSO).
std::string ManPage(const CLI::App& app, const std::string& version);

// Bash declarations for packaging/completion/vyr-complete.bash, one per command path
// ("" for the tool itself, "task add", ...):
//   _vyr_words[<tool> <path>]="<subcommands> <options>"
//   _vyr_values[<tool> <path>]="<options that take a value>"
//   _vyr_args[<tool> <path>]="<names of the positional arguments in order>"
std::string CompletionWords(const CLI::App& app);

// Answers `<tool> --cli-reference WHAT`: true when argv asks for it, with *status the exit
// status (0 when printed, 2 for a WHAT other than man or completion).
bool PrintCliReference(const CLI::App& app, int argc, char** argv, int* status);

}  // namespace vyrtools

#endif
