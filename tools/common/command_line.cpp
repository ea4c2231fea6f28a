// command_line.cpp: running a tool's command line with the project's conventions.
#include "command_line.h"

#include <stdio.h>

#include <string>
#include <vector>

#include "cli_reference.h"
#include "exit_status.h"
#include "nearest_word.h"
#include "terminal_text.h"

namespace vyrtools {
namespace {

std::string CommandPath(const CLI::App* app) {
  std::string path;
  for (const CLI::App* a = app; a != nullptr; a = a->get_parent())
    path = a->get_name() + (path.empty() ? "" : " " + path);
  return path;
}

// Flushing stdout first keeps earlier output ahead of the error when both streams go to the same
// place. The status is returned, not acted on, so callers write `return Misuse(...)`.
int Misuse(const std::string& tool, const std::string& message, const std::string& command) {
  fflush(stdout);
  fprintf(stderr, "%s: %s\n%s: see '%s --help'\n", tool.c_str(), message.c_str(), tool.c_str(),
          command.c_str());
  return kExitMisuse;
}

// The first word that is no command of a command group requiring one, with the group; null
// when every command word is known.
const CLI::App* FindUnknownCommand(const CLI::App& app, const std::vector<std::string>& args,
                                   std::string* word) {
  // Goes one level down the command tree for each word that names a subcommand. For "tool task
  // ad", "task" moves current to that group, then "ad" matches nothing there and the group is
  // returned with word "ad".
  const CLI::App* current = &app;
  for (const std::string& arg : args) {
    if (arg == "--") return nullptr;
    if (!arg.empty() && arg[0] == '-') continue;
    // This filter accepts everything, so a hidden command still counts as known.
    std::vector<const CLI::App*> subs =
        current->get_subcommands([](const CLI::App*) { return true; });
    // A command without subcommands ends the search: the remaining words are its arguments.
    if (subs.empty()) return nullptr;
    const CLI::App* next = nullptr;
    for (const CLI::App* s : subs)
      if (s->check_name(arg)) next = s;
    if (next == nullptr) {
      // A group that can run without a subcommand may take the word as an argument, so CLI11
      // decides.
      if (current->get_require_subcommand_min() == 0) return nullptr;
      *word = arg;
      return current;
    }
    current = next;
  }
  return nullptr;
}

// True when arg is one of the options, alone (its value follows) or with "=value".
bool NamesOption(const std::string& arg, const std::vector<std::string>& options, bool* alone) {
  for (const std::string& o : options) {
    if (arg == o) {
      *alone = true;
      return true;
    }
    // The '=' must come right after the name: "--exe=V" matches "--exe", "--exefile" doesn't. The
    // size test keeps the index in range.
    if (arg.size() > o.size() && arg.compare(0, o.size(), o) == 0 && arg[o.size()] == '=') {
      *alone = false;
      return true;
    }
  }
  return false;
}

}  // namespace

int RunCommandLine(CLI::App& app, int argc, char** argv, const std::vector<std::string>& osText) {
  const std::string tool = app.get_name();
  if (int status = 0; PrintCliReference(app, argc, argv, &status)) return status;
  std::vector<std::string> args;
  bool raw = false;       // after "--"
  bool rawValue = false;  // the value of an option in osText
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") raw = true;
    bool keep = raw || rawValue;
    // Covers one argument only: in "--exe V W", V is kept as it is and W is converted again.
    rawValue = false;
    bool alone = false;
    // Skipped for a kept argument, so a value that looks like one of these options is not taken
    // for one.
    if (!keep && NamesOption(arg, osText, &alone)) {
      keep = !alone;  // "--exe=V"
      rawValue = alone;
    }
    if (!keep) {
      std::string ansi;
      if (!TerminalToAnsi(arg, &ansi))
        return Misuse(tool,
                      "the argument '" + EscapeControls(arg, false) +
                          "' is not text of the terminal's encoding or holds a character that "
                          "the machine's code page " +
                          std::to_string(GetACP()) + " (VYRWIN32_ACP) cannot hold",
                      tool);
      arg = ansi;
    }
    args.push_back(arg);
  }

  std::string word;
  // Checked before parsing, so a mistyped command gets a suggestion from its own group instead of
  // CLI11's message.
  if (const CLI::App* group = FindUnknownCommand(app, args, &word)) {
    std::vector<std::string> names;
    for (const CLI::App* s : group->get_subcommands([](const CLI::App*) { return true; }))
      names.push_back(s->get_name());
    const std::string nearest = NearestWord(word, names);
    // The word was converted to ANSI above and has to be turned back for display.
    std::string message = "unknown command '" + AnsiToTerminal(word) + "'";
    if (!nearest.empty()) message += " (did you mean " + nearest + "?)";
    return Misuse(tool, message, CommandPath(group));
  }

  // CLI11 reads the arguments from the back.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  // The commands' callbacks run inside parse, so their exceptions arrive here as well. ParseError
  // derives from std::exception and must be caught before it.
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, the version flag
    const CLI::App* command = &app;
    // Follows the parsed subcommands down to the deepest one, so an error in "tool task add"
    // points to that command's help.
    for (std::vector<CLI::App*> parsed = app.get_subcommands(); !parsed.empty();
         parsed = parsed.front()->get_subcommands())
      command = parsed.front();
    return Misuse(tool, AnsiToTerminal(e.what()), CommandPath(command));
  } catch (const ToolError& e) {
    fflush(stdout);
    fprintf(stderr, "%s: %s\n", tool.c_str(), e.what());
    return e.status();
  } catch (const std::exception& e) {
    fflush(stdout);
    fprintf(stderr, "%s: %s\n", tool.c_str(), EscapeControls(e.what(), false).c_str());
    return kExitFailure;
  }
  // Reached when parse returns without throwing; a callback therefore reports failure by an
  // exception.
  return kExitSuccess;
}

}  // namespace vyrtools
