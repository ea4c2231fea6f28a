// task_machine.h: a fresh machine with one group (G1, version 17.0) for the task tests, and
// small readers of the registry and the event log there.
#ifndef VYR_TESTS_LIBRARY_TASKS_TASK_MACHINE_H
#define VYR_TESTS_LIBRARY_TASKS_TASK_MACHINE_H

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

namespace vyrtask {

const char kGroup[] = "G1";
inline const std::string kGroupKey = vyr_tree::GroupKeyPath("17.0", kGroup);

// Keys below the group: any path, the group's lists, and one task's key in each list.
inline std::string Path(const std::string& below) { return vyr_tree::SubkeyPath(kGroupKey, below); }
inline std::string RegisteredTasksKey() { return vyr_tree::RegisteredTasksPath(kGroupKey); }
inline std::string RunningTasksKey() { return vyr_tree::RunningTasksPath(kGroupKey); }
inline std::string WatchListKey() { return vyr_tree::WatchListPath(kGroupKey); }
inline std::string Registered(const std::string& task) {
  return vyr_tree::RegisteredTaskPath(kGroupKey, task);
}
inline std::string Running(const std::string& task) {
  return vyr_tree::RunningTaskPath(kGroupKey, task);
}
inline std::string Watched(const std::string& task) {
  return vyr_tree::WatchEntryPath(kGroupKey, task);
}

using vyrtest::CreateKeyPath;
using vyrtest::KeyExists;
using vyrtest::ReadValue;
using vyrtest::Value;
using vyrtest::WriteDword;
using vyrtest::WriteText;

using Event = vyrtest::LoggedEvent;

// Every record of the machine's application log, oldest first.
inline std::vector<Event> ReadEvents() { return vyrtest::ReadEventLog(); }

// The system-error reports (0xC0001110: code, operation, detail) in the log.
inline std::vector<std::vector<std::string>> SysErrorReports() {
  std::vector<std::vector<std::string>> reports;
  for (const Event& e : ReadEvents()) {
    if (e.id == 0xC0001110UL || e.id == 0xC000110FUL) reports.push_back(e.strings);
  }
  return reports;
}

inline bool Reported(const std::string& operation, const std::string& detail) {
  for (const auto& r : SysErrorReports()) {
    if (r.size() == 3 && r[1] == operation && r[2] == detail) return true;
  }
  return false;
}

// A machine with the group key and its RegisteredTasks and RunningTasks keys (no WatchList).
class TaskMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("HARVEL_GROUP_NAME");
    unsetenv("QUILLMAR40_VERSION");
    unsetenv("HARVEL_GROUP_FOLDER_NAME");
    ASSERT_TRUE(CreateKeyPath(RegisteredTasksKey()));
    ASSERT_TRUE(CreateKeyPath(RunningTasksKey()));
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

}  // namespace vyrtask

#endif
