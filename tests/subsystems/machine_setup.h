// machine_setup.h: registry entries, programs and event-log reading for the subsystem,
// record-load file and ordered-list tests.
#ifndef VYR_TESTS_LIBRARY_SUBSYSTEMS_MACHINE_SETUP_H
#define VYR_TESTS_LIBRARY_SUBSYSTEMS_MACHINE_SETUP_H

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/event_log_reader.h"
#include "registry/product_tree.h"
#include "support/machine_registry.h"
#include "support/temp_machine.h"

namespace subtest {

inline const std::string kProduct = vyr_tree::kProductKey;

inline HKEY CreateKey(const std::string& path) { return vyrtest::CreateMachineKey(path); }
inline bool EnsureKey(const std::string& path) { return vyrtest::CreateKeyPath(path); }
inline bool SetMulti(const std::string& path, const char* name,
                     const std::vector<std::string>& items) {
  return vyrtest::WriteMulti(path, name, items);
}
inline bool SetText(const std::string& path, const char* name, const std::string& text,
                    DWORD type = REG_SZ) {
  return vyrtest::WriteText(path, name, text, type);
}
inline bool SetNumber(const std::string& path, const char* name, DWORD value) {
  return vyrtest::WriteDword(path, name, value);
}
using vyrtest::KeyExists;

inline std::string SubSystemPath(const std::string& name, const std::string& version = "17.0") {
  return vyr_tree::SubSystemPath(version, name);
}

inline std::string RldPath(const std::string& name, const std::string& version = "17.0") {
  return vyr_tree::RecloadFilePath(version, name);
}

// A shell script that can be started as a program.
inline std::string WriteScript(const std::string& path, const std::string& body,
                               bool executable = true) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  vyrtest::WriteFileText(path, "#!/bin/sh\n" + body + "\n");
  namespace fs = std::filesystem;
  fs::permissions(
      path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write,
      fs::perm_options::replace);
  return path;
}

// Sets a variable for both the C runtime and the Win32 view of the environment.
inline void SetVar(const char* name, const std::string& value) {
  setenv(name, value.c_str(), 1);
  SetEnvironmentVariableA(name, value.c_str());
}
inline void UnsetVar(const char* name) {
  unsetenv(name);
  SetEnvironmentVariableA(name, nullptr);
}

using Event = vyrtest::LoggedEvent;

// Every record of the machine's application log, oldest first.
inline std::vector<Event> ReadEvents() { return vyrtest::ReadEventLog(); }

inline std::vector<Event> EventsWithId(DWORD id) {
  std::vector<Event> found;
  for (const Event& event : ReadEvents()) {
    if (event.id == id) found.push_back(event);
  }
  return found;
}

// Collects the lines a Dump hands to its callback.
inline std::vector<std::string>& DumpLines() {
  static std::vector<std::string> lines;
  return lines;
}
inline void CollectLine(const char* line) { DumpLines().emplace_back(line); }

// A fresh machine with the group and version from the environment unset.
class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UnsetVar("QUILLMAR40_VERSION");
    SetVar("HARVEL_GROUP_NAME", "G1");
    UnsetVar("HARVELETC");
    DumpLines().clear();
    std::filesystem::create_directories(m.scratch());
  }

  vyrtest::TempMachine m;
};

}  // namespace subtest

#endif
