// rld.cpp: `vyrctl rld list|check`: the version's registered record-load files and their
// dependencies in the HARVELETC folder.
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "VyrWin32Util.h"
#include "commands.h"
#include "common.h"

namespace vyrctl {
namespace {

struct RldOptions {
  std::string version;
  std::string name;
  bool json = false;
};

const char kRldKey[] = "Default\\Registered recload files";

std::string Etc() {
  char buffer[4096];
  DWORD n = GetEnvironmentVariableA("HARVELETC", buffer, sizeof(buffer));
  return n > 0 && n < sizeof(buffer) ? std::string(buffer, n) : std::string();
}

std::string Trim(const std::string& s) {
  const char* blanks = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

struct Dependency {
  std::string name;  // as stored
  std::string file;  // <HARVELETC>/<name>.rld
  bool present = false;
};

struct RldInfo {
  std::string name, description;
  bool recommended = false;
  std::vector<Dependency> deps;
};

RldInfo ReadRld(const std::string& name, const std::string& etc) {
  RldInfo info;
  info.name = name;
  CVyrRld rld;
  if (!rld.UseRldName(name)) return info;
  rld.ReadReg();
  info.description = rld.GetDescription();
  info.recommended = rld.IsRecommended() != 0;
  for (DWORD i = 1; i <= rld.GetDependendRldCount(); ++i) {
    Dependency d;
    d.name = rld.GetDependendRldName(i);
    const std::string trimmed = Trim(d.name);
    if (trimmed.empty()) continue;
    if (!etc.empty()) {
      d.file = etc + "/" + trimmed + ".rld";
      d.present = GetFileAttributesA(d.file.c_str()) != INVALID_FILE_ATTRIBUTES;
    }
    info.deps.push_back(d);
  }
  return info;
}

std::string DepsJson(const RldInfo& info, bool haveEtc) {
  std::string s = "[";
  for (size_t i = 0; i < info.deps.size(); ++i) {
    const Dependency& d = info.deps[i];
    s += std::string(i ? "," : "") + "{\"name\":" + Json(d.name) +
         ",\"present\":" + (haveEtc ? (d.present ? "true" : "false") : "null") + "}";
  }
  return s + "]";
}

void RunList(const RldOptions& o) {
  const std::string version = UseVersion(o.version);
  const std::string etc = Etc();
  std::vector<RldInfo> files;
  if (KeyExists(VersionKeyPath(version) + "\\" + kRldKey)) {
    CVyrKnownRldList list(version, "");
    if (list.GetList()) {
      for (DWORD i = 1; i <= list.GetItemCount(); ++i)
        files.push_back(ReadRld(list.GetItem(static_cast<int>(i)), etc));
    }
  }
  if (o.json) {
    printf("{\"version\":%s,\"harveletc\":%s,\"files\":[", Json(version).c_str(),
           etc.empty() ? "null" : Json(etc).c_str());
    for (size_t i = 0; i < files.size(); ++i) {
      const RldInfo& f = files[i];
      printf("%s{\"name\":%s,\"description\":%s,\"recommended\":%s,\"dependencies\":%s}",
             i ? "," : "", Json(f.name).c_str(), Json(f.description).c_str(),
             f.recommended ? "true" : "false", DepsJson(f, !etc.empty()).c_str());
    }
    printf("]}\n");
    return;
  }
  if (files.empty()) {
    printf("version %s has no registered record-load files\n", Show(version).c_str());
    return;
  }
  printf("%-20s  %-11s  %-30s  %s\n", "RECLOAD FILE", "RECOMMENDED", "DEPENDS ON", "DESCRIPTION");
  for (const RldInfo& f : files) {
    std::string deps;
    for (const Dependency& d : f.deps) {
      deps += (deps.empty() ? "" : ", ") + Show(d.name);
      if (!etc.empty() && !d.present) deps += " (missing)";
    }
    printf("%-20s  %-11s  %-30s  %s\n", Show(f.name).c_str(), f.recommended ? "yes" : "no",
           deps.empty() ? "-" : deps.c_str(), Show(f.description).c_str());
  }
  if (etc.empty()) printf("(HARVELETC is not set: dependency files not checked)\n");
}

void RunCheck(const RldOptions& o) {
  const std::string version = UseVersion(o.version);
  if (o.name.empty() || o.name.find('\\') != std::string::npos)
    throw CommandFailed("not a record-load file name: " + Show(o.name), 2);
  if (!KeyExists(VersionKeyPath(version) + "\\" + kRldKey + "\\" + o.name))
    throw CommandFailed("no record-load file " + Show(o.name) + " is registered in version " +
                        Show(version));
  const std::string etc = Etc();
  if (etc.empty())
    throw CommandFailed("HARVELETC is not set (the folder of the record-load files)");
  CVyrRld rld;
  const bool ok = rld.CheckDependentRld(o.name) != 0;
  const RldInfo info = ReadRld(o.name, etc);
  if (o.json) {
    printf("{\"version\":%s,\"name\":%s,\"harveletc\":%s,\"ok\":%s,\"dependencies\":%s}\n",
           Json(version).c_str(), Json(o.name).c_str(), Json(etc).c_str(), ok ? "true" : "false",
           DepsJson(info, true).c_str());
  } else {
    for (const Dependency& d : info.deps)
      printf("%-8s %s\n", d.present ? "present" : "MISSING", Show(d.file).c_str());
  }
  if (!ok) {
    std::string missing;
    for (const Dependency& d : info.deps)
      if (!d.present) missing += (missing.empty() ? "" : ", ") + Show(d.file);
    throw CommandFailed("record-load file " + Show(o.name) + " lacks dependencies" +
                        (missing.empty() ? std::string() : ": " + missing));
  }
  if (!o.json)
    printf("record-load file %s: all %zu dependencies present in %s\n", Show(o.name).c_str(),
           info.deps.size(), Show(etc).c_str());
}

}  // namespace

void RegisterRldCommand(CLI::App& app) {
  CLI::App* rld = app.add_subcommand("rld", "The version's registered record-load files");
  rld->require_subcommand(1);

  auto l = std::make_shared<RldOptions>();
  CLI::App* list = rld->add_subcommand(
      "list", "List the registered record-load files with their descriptions and dependencies");
  AddVersionOption(list, &l->version);
  list->add_flag("--json", l->json, "Print JSON");
  list->callback([l] { RunList(*l); });

  auto c = std::make_shared<RldOptions>();
  CLI::App* check = rld->add_subcommand(
      "check", "Check that every record-load file NAME depends on is in the HARVELETC folder");
  AddVersionOption(check, &c->version);
  check->add_option("NAME", c->name, "The record-load file, as registered")->required();
  check->add_flag("--json", c->json, "Print JSON");
  check->callback([c] { RunCheck(*c); });
}

}  // namespace vyrctl
