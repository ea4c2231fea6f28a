// command_groups.cpp: only the commands a command line needs.
#include "command_groups.h"

#include <string.h>

namespace vyrtools {

bool AsksForHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // Words after "--" are not the tool's own options: `tool run -- prog --help` doesn't ask for
    // this help.
    if (strcmp(argv[i], "--") == 0) return false;
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) return true;
  }
  return false;
}

void AddCommandGroups(CLI::App& app, int argc, char** argv,
                      const std::vector<CommandGroup>& groups) {
  if (argc == 2 && strcmp(argv[1], "--version") == 0) return;
  if (argc >= 2 && !AsksForHelp(argc, argv)) {
    for (const CommandGroup& group : groups)
      for (const char* word : group.words)
        if (strcmp(argv[1], word) == 0) {
          group.add(app);
          return;
        }
  }
  // `--cli-reference man` gets here too, as its first argument is no command word; the reference
  // walks the whole command tree and needs every group.
  for (const CommandGroup& group : groups) group.add(app);
}

}  // namespace vyrtools
