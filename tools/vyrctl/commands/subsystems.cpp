// subsystems.cpp: `vyrctl subsystems` and `vyrctl shutdown`: the version's subsystems in shutdown
// order, and their shutdown commands run.
#include <stdio.h>
#include <strings.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "VyrWin32Util.h"
#include "commands.h"
#include "common.h"

namespace vyrctl {
namespace {

// Lists a version's subsystems in shutdown order, or runs their shutdown commands in that order.
// Both commands take their sequence from InShutdownOrder, then open each subsystem by name through
// a CVyrSubSystem of its own to read its details. The listing shows a subsystem that cannot be
// opened as not valid. The shutdown records such a failure, carries on with the rest and throws
// once at the end with all failures together.
struct SubsystemsOptions {
  std::string version;
  bool validOnly = false;
  bool json = false;
};

// An empty names list means every subsystem of the version.
struct ShutdownOptions {
  std::string version;
  std::vector<std::string> names;
};

// The place in the sequence and the order number are separate: the place is the index in the
// vector, while order is the number the list reports for it.
struct Ordered {
  std::string name;
  bool numbered = false;  // has a place in the shutdown order
  LONG order = -1;        // its order number (-1: none)
};

// The list's entries by ascending order position, then any entry the numbering left out.
std::vector<Ordered> InShutdownOrder(CVyrSubSysList& list) {
  std::vector<Ordered> out;
  const DWORD count = list.GetItemCount();
  // Places are asked for one at a time, from 1 up to the item count but not beyond 255. An empty
  // name skips that place without ending the search.
  for (DWORD n = 1; n <= count && n <= 255; ++n) {
    const std::string name = list.GetItemByOrder(static_cast<int>(n));
    if (name.empty()) continue;
    out.push_back({name, true, list.GetItemNumByOrder(static_cast<int>(n))});
  }
  // The second pass goes by plain list index and appends what the first did not return. If A, B
  // and C are listed and the places yield only C and A, the result is C, A, B, with B not
  // numbered. Numbered entries therefore come first, which lets callers print index + 1 as the
  // position.
  for (DWORD i = 1; i <= count; ++i) {
    const std::string name = list.GetItem(static_cast<int>(i));
    auto seen =
        std::find_if(out.begin(), out.end(), [&](const Ordered& o) { return o.name == name; });
    if (seen == out.end()) out.push_back({name, false, -1});
  }
  return out;
}

// The shutdown commands that do not name an existing program after expansion.
std::vector<std::string> MissingCommands(const CVyrSubSystem& s) {
  std::vector<std::string> missing;
  for (DWORD i = 1; i <= s.GetShutdownCount(); ++i) {
    const char* command = s.GetShutdownCommand(i);
    char expanded[1024];
    // The returned length includes the terminating null. Zero means failure, and a value above the
    // buffer size means the text did not fit; in both cases expanded must not be used, so the
    // command is reported unexpanded.
    DWORD n = ExpandEnvironmentStringsA(command, expanded, sizeof(expanded));
    if (n == 0 || n > sizeof(expanded) || GetFileAttributesA(expanded) == INVALID_FILE_ATTRIBUTES)
      missing.push_back(n > 0 && n <= sizeof(expanded) ? expanded : command);
  }
  return missing;
}

// Items are escaped by Json and joined with commas; no items give "[]".
std::string JsonList(const std::vector<std::string>& items) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) s += (i ? "," : "") + Json(items[i]);
  return s + "]";
}

void RunSubsystems(const SubsystemsOptions& o) {
  const std::string version = UseVersion(o.version);
  CVyrSubSysList list(version, "");
  std::vector<Ordered> entries;
  // The key is tested first, so a version without the key gives an empty listing rather than a
  // failed command.
  if (KeyExists(VersionKeyPath(version) + "\\SubSystems") && list.GetList()) {
    // Filtering has to come before InShutdownOrder, which copies the names out of the list.
    if (o.validOnly) list.FilterInvalidSubSystem();
    entries = InShutdownOrder(list);
  }
  if (o.json)
    printf("{\"version\":%s,\"subsystems\":[", Json(version).c_str());
  else if (entries.empty())
    printf("version %s has no subsystems\n", Show(version).c_str());
  else
    printf("%-3s  %-5s  %-20s  %-5s  %s\n", "POS", "ORDER", "SUBSYSTEM", "VALID",
           "SHUTDOWN COMMANDS");
  for (size_t i = 0; i < entries.size(); ++i) {
    const Ordered& e = entries[i];
    CVyrSubSystem s;
    std::vector<std::string> commands, rlds, tasks;
    // These defaults stand when the subsystem cannot be opened: its row is still printed, not
    // valid and with empty lists.
    bool valid = false;
    if (s.UseSubSystemName(e.name, 0)) {
      s.ReadReg();
      valid = s.IsSubSystemValid() != 0;
      for (DWORD k = 1; k <= s.GetShutdownCount(); ++k) commands.push_back(s.GetShutdownCommand(k));
      for (DWORD k = 1; k <= s.GetRecloadCount(); ++k) rlds.push_back(s.GetRecloadName(k));
      for (DWORD k = 1; k <= s.GetTaskCount(); ++k) tasks.push_back(s.GetTaskList(k));
    }
    if (o.json) {
      // An entry outside the numbering has a null position and the order -1; the table shows "-"
      // for both.
      printf(
          "%s{\"position\":%s,\"name\":%s,\"order\":%ld,\"valid\":%s,\"shutdown_commands\":%s,"
          "\"recload_files\":%s,\"tasks\":%s}",
          i ? "," : "", e.numbered ? std::to_string(i + 1).c_str() : "null", Json(e.name).c_str(),
          static_cast<long>(e.order), valid ? "true" : "false", JsonList(commands).c_str(),
          JsonList(rlds).c_str(), JsonList(tasks).c_str());
      continue;
    }
    std::string joined;
    for (const std::string& c : commands) joined += (joined.empty() ? "" : ", ") + Show(c);
    printf("%3s  %5s  %-20s  %-5s  %s\n", e.numbered ? std::to_string(i + 1).c_str() : "-",
           e.order < 0 ? "-" : std::to_string(e.order).c_str(), Show(e.name).c_str(),
           valid ? "yes" : "no", joined.empty() ? "(none)" : joined.c_str());
  }
  if (o.json) printf("]}\n");
}

void RunShutdown(const ShutdownOptions& o) {
  const std::string version = UseVersion(o.version);
  CVyrSubSysList list(version, "");
  std::vector<Ordered> entries;
  if (KeyExists(VersionKeyPath(version) + "\\SubSystems") && list.GetList())
    entries = InShutdownOrder(list);
  if (!o.names.empty()) {
    std::vector<Ordered> chosen;
    // Every name is checked before anything runs, so a misspelt one stops the command with no
    // subsystem shut down.
    for (const std::string& name : o.names) {
      bool known = std::any_of(entries.begin(), entries.end(), [&](const Ordered& e) {
        return strcasecmp(e.name.c_str(), name.c_str()) == 0;
      });
      if (!known)
        throw CommandFailed("no subsystem " + Show(name) + " in version " + Show(version));
    }
    // Walks the entries rather than the given names, which keeps the shutdown order and runs a
    // name given twice only once. With the order a, b, the arguments "b a" still run a first.
    for (const Ordered& e : entries) {
      bool wanted = std::any_of(o.names.begin(), o.names.end(), [&](const std::string& n) {
        return strcasecmp(e.name.c_str(), n.c_str()) == 0;
      });
      if (wanted) chosen.push_back(e);
    }
    entries = chosen;
  }
  if (entries.empty()) {
    printf("version %s has no subsystems\n", Show(version).c_str());
    return;
  }
  std::vector<std::string> failures;
  int done = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& name = entries[i].name;
    printf("[%zu/%zu] %s: ", i + 1, entries.size(), Show(name).c_str());
    // Shows the unfinished line before work that may take long, and before any output of the
    // commands themselves.
    fflush(stdout);
    CVyrSubSystem s;
    if (!s.UseSubSystemName(name, 0)) {
      printf("FAILED: its key cannot be opened\n");
      failures.push_back(Show(name) + ": its key cannot be opened");
      continue;
    }
    s.ReadReg();
    // Having nothing to run counts as success and is included in the final count.
    if (s.GetShutdownCount() == 0) {
      printf("no shutdown commands\n");
      ++done;
      continue;
    }
    printf("running %lu shutdown command(s)... ", static_cast<unsigned long>(s.GetShutdownCount()));
    fflush(stdout);
    // Looked up before the commands run, so the warnings describe the files as they were at the
    // start. A missing program adds only a warning here; the result below decides whether the
    // subsystem failed.
    const std::vector<std::string> missing = MissingCommands(s);
    const int ok = s.ShutdownSubSystem();
    const std::string message = TrimMessage(s.GetErrorMessage());
    std::string failure;
    // A nonzero result alone is not success: an error message left by the call also makes the
    // subsystem count as failed.
    if (!ok)
      failure = "a shutdown command could not be run (see `vyrctl events`)";
    else if (!message.empty())
      failure = Show(message);
    if (!failure.empty()) {
      printf("FAILED: %s\n", failure.c_str());
      failures.push_back(Show(name) + ": " + failure);
    } else {
      printf("done\n");
      ++done;
    }
    for (const std::string& m : missing)
      printf("    warning: shutdown command not found: %s\n", Show(m).c_str());
    fflush(stdout);
  }
  printf("%d of %zu subsystem(s) shut down\n", done, entries.size());
  // Thrown only after every chosen subsystem has had its turn, so one failure does not keep later
  // ones from being shut down.
  if (!failures.empty()) {
    std::string text = std::to_string(failures.size()) + " subsystem(s) failed to shut down:";
    for (const std::string& f : failures) text += "\n  " + f;
    throw CommandFailed(text);
  }
}

}  // namespace

void RegisterSubsystemsCommands(CLI::App& app) {
  auto o = std::make_shared<SubsystemsOptions>();
  CLI::App* cmd =
      app.add_subcommand("subsystems",
                         "List the version's subsystems in shutdown order, with their shutdown "
                         "commands and whether every one of them exists");
  AddVersionOption(cmd, &o->version);
  cmd->add_flag("--valid", o->validOnly,
                "Only the usable subsystems (at least one shutdown command, all of them present)");
  cmd->add_flag("--json", o->json, "Print JSON");
  cmd->callback([o] { RunSubsystems(*o); });

  // A separate options object, so that the two subcommands share no parsed values; the callback's
  // copy of the pointer keeps it alive until the command runs.
  auto s = std::make_shared<ShutdownOptions>();
  CLI::App* shutdown = app.add_subcommand(
      "shutdown",
      "Run the shutdown commands of the version's subsystems (or of the named ones) in shutdown "
      "order; a command that exits with a non-zero code counts as failed, a missing one as a "
      "warning");
  AddVersionOption(shutdown, &s->version);
  shutdown->add_option("SUBSYSTEM", s->names, "Shut down only these subsystems");
  shutdown->callback([s] { RunShutdown(*s); });
}

}  // namespace vyrctl
