// lists_machine.h: a fresh machine for the list tests, with small writers and readers of the
// registry and of the event log's system-error reports there.
#ifndef VYR_TESTS_LIBRARY_LISTS_LISTS_MACHINE_H
#define VYR_TESTS_LIBRARY_LISTS_LISTS_MACHINE_H

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "registry/product_tree.h"
#include "support/event_log_reader.h"
#include "support/machine_registry.h"
#include "support/temp_machine.h"

namespace vyrlists {

using vyr_tree::kProductKey;
inline const std::string kVersionKey = vyr_tree::VersionKeyPath("17.0");
const char kGroup[] = "G1";
inline const std::string kGroupKey = vyr_tree::GroupKeyPath("17.0", kGroup);

// Keys below the group: any path, the group's lists, and one task's key in each list.
inline std::string GroupPath(const std::string& below) {
  return vyr_tree::SubkeyPath(kGroupKey, below);
}
inline std::string RegisteredTasksKey() { return vyr_tree::RegisteredTasksPath(kGroupKey); }
inline std::string RunningTasksKey() { return vyr_tree::RunningTasksPath(kGroupKey); }
inline std::string Registered(const std::string& task) {
  return vyr_tree::RegisteredTaskPath(kGroupKey, task);
}
inline std::string Running(const std::string& task) {
  return vyr_tree::RunningTaskPath(kGroupKey, task);
}

using vyrtest::CreateKeyPath;
using vyrtest::KeyExists;
using vyrtest::WriteText;

inline std::vector<std::vector<std::string>> SysErrorReports() {
  std::vector<std::vector<std::string>> reports;
  for (vyrtest::LoggedEvent& event : vyrtest::ReadEventLog()) {
    if (event.id == 0xC0001110UL || event.id == 0xC000110FUL)
      reports.push_back(std::move(event.strings));
  }
  return reports;
}

// Whether a report with these strings was made.
inline bool Reported(const std::vector<std::string>& strings) {
  for (const auto& r : SysErrorReports()) {
    if (r == strings) return true;
  }
  return false;
}

// The bytes of a block.
inline std::vector<BYTE> Bytes(const void* block, int size) {
  const BYTE* p = static_cast<const BYTE*>(block);
  return std::vector<BYTE>(p, p + size);
}

// A fresh machine; the environment names no group or version.
class ListsMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("HARVEL_GROUP_NAME");
    unsetenv("QUILLMAR40_VERSION");
    unsetenv("HARVEL_GROUP_FOLDER_NAME");
  }
  std::string Scratch(const std::string& name) const { return machine_.scratch() + "/" + name; }

  vyrtest::TempMachine machine_;
};

// Collects dump lines.
inline std::vector<std::string>& DumpLines() {
  static std::vector<std::string> lines;
  return lines;
}
inline void CollectLine(const char* line) { DumpLines().push_back(line); }

}  // namespace vyrlists

#endif
