// vyrreg: query, add, delete, export and import registry keys and values of the emulated
// machine (VYRWIN32_ROOT), for the people who keep the product's configuration.
#include <clocale>
#include <cstdio>
#include <iostream>
#include <string_view>

#include "commands.h"

namespace {

constexpr const char* kCommands[] = {"query", "add", "delete", "export", "import"};

// The number of single-character edits that turn a into b.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1] ? 1 : 0)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

// "unknown command ..." with the nearest command when one is near enough.
std::string UnknownCommand(std::string_view word) {
  std::string message = "unknown command \"" + std::string(word) + "\"";
  std::string_view best;
  size_t best_distance = 3;  // more edits than this is no typing slip
  for (std::string_view c : kCommands) {
    size_t d = EditDistance(word, c);
    if (d < best_distance || (word.size() >= 2 && c.substr(0, word.size()) == word)) {
      best_distance = std::min(d, best_distance);
      best = c;
    }
  }
  if (!best.empty()) message += "; did you mean " + std::string(best) + "?";
  return message + " (see vyrreg --help)";
}

int Fail(const std::string& message, int status) {
  std::cout.flush();
  std::cerr << "vyrreg: " << message << "\n";
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  setlocale(LC_ALL, "");
  CLI::App app{"vyrreg: query and change the registry of the emulated machine (VYRWIN32_ROOT).",
               "vyrreg"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "vyrreg " VYRREG_VERSION);
  vyrreg::RegisterQueryCommand(app);
  vyrreg::RegisterAddCommand(app);
  vyrreg::RegisterDeleteCommand(app);
  vyrreg::RegisterExportCommand(app);
  vyrreg::RegisterImportCommand(app);

  // A first word that is no command and no option: name the nearest command.
  if (argc > 1 && argv[1][0] != '-') {
    std::string_view word = argv[1];
    bool known = false;
    for (std::string_view c : kCommands) known = known || c == word;
    if (!known) return Fail(UnknownCommand(word), vyrreg::kExitMisuse);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return Fail(e.what() + std::string(" (see vyrreg --help)"), vyrreg::kExitMisuse);
  } catch (const vyrreg::CommandFailed& e) {
    return Fail(e.what(), e.status());
  } catch (const std::bad_alloc&) {
    return Fail("out of memory", vyrreg::kExitFailed);
  }
  return 0;
}
