// vyrreg: query, add, delete, export and import registry keys and values of the emulated
// machine (VYRWIN32_ROOT), for the people who keep the product's configuration.
//
// The command line is parsed here rather than by vyrtools::RunCommandLine, which converts every
// argument to ANSI text: vyrreg's FILE arguments are paths that reach the file system as typed,
// while its keys, names and data are converted where each command reads them (arguments.cpp).
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cli_reference.h"
#include "command_groups.h"
#include "commands.h"
#include "error_text.h"
#include "exit_status.h"
#include "nearest_word.h"
#include "regfile.h"
#include "terminal_text.h"

namespace {

// The commands in the order --help lists them.
const std::vector<vyrtools::CommandGroup> kCommandGroups = {
    {{"query"}, vyrreg::RegisterQueryCommand},   {{"add"}, vyrreg::RegisterAddCommand},
    {{"delete"}, vyrreg::RegisterDeleteCommand}, {{"export"}, vyrreg::RegisterExportCommand},
    {{"import"}, vyrreg::RegisterImportCommand},
};

std::vector<std::string> CommandWords() {
  std::vector<std::string> words;
  for (const vyrtools::CommandGroup& group : kCommandGroups)
    for (const char* word : group.words) words.push_back(word);
  return words;
}

int Fail(const std::string& message, int status) {
  std::cout.flush();
  std::cerr << "vyrreg: " << message << "\n";
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"vyrreg: query and change the registry of the emulated machine (VYRWIN32_ROOT).",
               "vyrreg"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "vyrreg " VYRTOOLS_VERSION);
  app.footer(vyrreg::kLineBreakEscapes);
  vyrtools::AddCommandGroups(app, argc, argv, kCommandGroups);
  // The man page and completion words the build makes (cli_reference.h).
  if (int status = 0; vyrtools::PrintCliReference(app, argc, argv, &status)) return status;

  // An unusable VYRWIN32_ROOT is refused before anything can make a folder from it.
  if (argc > 1 && argv[1][0] != '-') {
    if (const std::string problem = vyrtools::MachineRootSettingProblem(); !problem.empty())
      return Fail(problem, vyrtools::kExitMisuse);
  }
  // A first word that is no command and no option: name the nearest command.
  if (argc > 1 && argv[1][0] != '-') {
    const std::string word = argv[1];
    const std::vector<std::string> commands = CommandWords();
    bool known = false;
    for (const std::string& c : commands) known = known || c == word;
    if (!known) {
      std::string message = "unknown command '" + vyrtools::EscapeControls(word, false) + "'";
      const std::string nearest = vyrtools::NearestWord(word, commands);
      if (!nearest.empty()) message += " (did you mean " + nearest + "?)";
      return Fail(message + "; see 'vyrreg --help'", vyrtools::kExitMisuse);
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    return Fail(vyrtools::EscapeControls(e.what(), false) + "; see 'vyrreg --help'",
                vyrtools::kExitMisuse);
  } catch (const vyrtools::ToolError& e) {
    return Fail(e.what(), e.status());
  } catch (const std::bad_alloc&) {
    return Fail("out of memory", vyrtools::kExitFailure);
  }
  return vyrtools::kExitSuccess;
}
