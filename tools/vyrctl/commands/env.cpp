// env.cpp: `vyrctl env`: the variables that the registry's environment keys set, and a command
// run with them.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "VyrWin32Functions.h"
#include "commands.h"
#include "common.h"

extern char** environ;

namespace vyrctl {
namespace {

const char kMachineEnvironment[] =
    "System\\CurrentControlSet\\Control\\Session Manager\\Environment";

struct EnvOptions {
  bool apply = false;
  bool json = false;
  std::vector<std::string> command;
};

std::map<std::string, std::string> Snapshot() {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const char* eq = strchr(*e + 1, '=');  // a leading '=' belongs to the name
    if (eq == nullptr) continue;
    vars[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
  return vars;
}

bool UserKeyExists(const char* path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

void RunEnv(const EnvOptions& o) {
  if (o.apply && o.command.empty())
    throw CommandFailed("--apply needs a command to run: vyrctl env --apply -- COMMAND [ARG...]",
                        2);
  if (!o.apply && !o.command.empty()) throw CommandFailed("a command is only run with --apply", 2);
  const bool machineKey = KeyExists(kMachineEnvironment);
  const bool userKey = UserKeyExists("Environment");

  const std::map<std::string, std::string> before = Snapshot();
  const int scanned = ScanEnvironmentFromRegistry(nullptr);
  const std::map<std::string, std::string> after = Snapshot();

  if (!machineKey)
    fprintf(stderr, "vyrctl: note: no key HKEY_LOCAL_MACHINE\\%s: nothing set from it\n",
            kMachineEnvironment);
  else if (!userKey)
    fprintf(stderr, "vyrctl: note: no key HKEY_CURRENT_USER\\Environment: nothing set from it\n");
  else if (!scanned)
    fprintf(stderr,
            "vyrctl: warning: an environment key could not be read (see `vyrctl events`)\n");

  if (o.apply) {
    fflush(stdout);
    std::vector<char*> argv;
    std::vector<std::string> args = o.command;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    throw CommandFailed("cannot run " + Show(o.command[0]) + ": " + strerror(errno), 127);
  }

  std::vector<std::pair<std::string, std::string>> changed;
  for (const auto& [name, value] : after) {
    auto old = before.find(name);
    if (old == before.end() || old->second != value) changed.emplace_back(name, value);
  }
  if (o.json) {
    printf("{");
    for (size_t i = 0; i < changed.size(); ++i)
      printf("%s%s:%s", i ? "," : "", Json(changed[i].first).c_str(),
             Json(changed[i].second).c_str());
    printf("}\n");
    return;
  }
  for (const auto& [name, value] : changed)
    printf("%s=%s\n", Show(name).c_str(), Show(value).c_str());
}

}  // namespace

void RegisterEnvCommand(CLI::App& app) {
  auto o = std::make_shared<EnvOptions>();
  CLI::App* cmd = app.add_subcommand(
      "env",
      "Show the variables that the machine's and the user's environment keys in the "
      "registry set or change (NAME=value), or run a command with them (--apply)");
  cmd->add_flag("--apply", o->apply,
                "Set them and run COMMAND with them: vyrctl env --apply -- COMMAND [ARG...]");
  cmd->add_option("COMMAND", o->command, "The command that --apply runs");
  cmd->add_flag("--json", o->json, "Print one JSON object: name to value");
  cmd->callback([o] { RunEnv(*o); });
}

}  // namespace vyrctl
