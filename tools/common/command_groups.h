// command_groups.h: a tool's commands added to its CLI11 command line, only as many as the
// command line needs. Building every command's options is most of a tool's start-up, so a
// command line that runs one command builds that one alone.
#ifndef VYRTOOLS_COMMAND_GROUPS_H
#define VYRTOOLS_COMMAND_GROUPS_H

#include <CLI/CLI.hpp>

#include <vector>

namespace vyrtools {

// A function that adds one or more commands to the tool's command line, with the command
// words it adds.
struct CommandGroup {
  std::vector<const char*> words;
  void (*add)(CLI::App&);
};

// True when an argument before "--" is --help or -h.
bool AsksForHelp(int argc, char** argv);

// Adds to app the groups argv needs, from groups in the order --help lists them: none for
// `<tool> --version` alone; only the group that adds argv[1] when argv[1] is a command word
// and nothing asks for help; every group otherwise (no command, an option first, help, the
// man page and completion, or a word that is no command, answered with the nearest). Help,
// completion and every message therefore read as when all commands are built.
void AddCommandGroups(CLI::App& app, int argc, char** argv,
                      const std::vector<CommandGroup>& groups);

}  // namespace vyrtools

#endif
