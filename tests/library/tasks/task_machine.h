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

#include "support/event_log_reader.h"
#include "support/temp_machine.h"

namespace vyrtask {

// Gives the task tests a registry and an event log to work on. TaskMachine clears the environment
// and creates the group's two task keys, the writers put values below HKEY_LOCAL_MACHINE, and
// ReadValue and Reported check what the tested code left there. The registry helpers close their
// key before returning, so they can be called in any order. The list behind DumpLines outlives a
// single test, unlike the fixture's members.
const char kGroup[] = "G1";
const char kGroupKey[] = "Software\\OrvekSoft\\Quillmar.40\\17.0\\G1";

inline std::string Path(const std::string& below) { return std::string(kGroupKey) + "\\" + below; }

inline bool CreateKeyPath(const std::string& path) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(key);
  return true;
}

inline bool KeyExists(const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(key);
  return true;
}

// A value as read back; found tells a missing value from one stored with no bytes.
struct Value {
  bool found = false;
  DWORD type = 0;
  std::vector<BYTE> data;
  // Stops at the first null or at the end of the data, so an unterminated value is read within its
  // bounds and a multi-string value yields its first string.
  std::string Text() const {
    return std::string(reinterpret_cast<const char*>(data.data()),
                       strnlen(reinterpret_cast<const char*>(data.data()), data.size()));
  }
  // Gives 0 for data that is not four bytes long, so check found and type where a stored 0
  // matters.
  DWORD Dword() const {
    DWORD v = 0;
    if (data.size() == 4) std::memcpy(&v, data.data(), 4);
    return v;
  }
};

inline Value ReadValue(const std::string& path, const char* name) {
  Value value;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return value;
  }
  BYTE buffer[8192];
  DWORD size = sizeof buffer;
  // A value of more than 8192 bytes makes the query fail and so comes back as not found.
  if (RegQueryValueExA(key, name, nullptr, &value.type, buffer, &size) == ERROR_SUCCESS) {
    value.found = true;
    value.data.assign(buffer, buffer + size);
  }
  RegCloseKey(key);
  return value;
}

inline bool WriteText(const std::string& path, const char* name, const std::string& text,
                      DWORD type = REG_SZ) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  // The size counts the terminating null: "G1" is stored as 3 bytes. Nulls inside the text are
  // kept too, so a REG_MULTI_SZ can be passed with its strings separated by nulls.
  const LONG status = RegSetValueExA(key, name, 0, type,
                                     reinterpret_cast<const BYTE*>(text.c_str()),
                                     static_cast<DWORD>(text.size() + 1));
  RegCloseKey(key);
  return status == ERROR_SUCCESS;
}

inline bool WriteDword(const std::string& path, const char* name, DWORD value) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const LONG status =
      RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
  RegCloseKey(key);
  return status == ERROR_SUCCESS;
}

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
    // The size test comes first because two-string reports are in the list as well. The code in
    // r[0] is not compared.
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
    // Creating the subkey also creates the missing keys above it, the group key among them.
    ASSERT_TRUE(CreateKeyPath(Path("RegisteredTasks")));
    ASSERT_TRUE(CreateKeyPath(Path("RunningTasks")));
  }
  std::string Scratch(const std::string& name) const { return machine_.scratch() + "/" + name; }

  vyrtest::TempMachine machine_;
};

// Collects dump lines.
inline std::vector<std::string>& DumpLines() {
  // CollectLine is a plain callback with no object to write to, hence the static list. Clear it
  // before a dump, or lines from an earlier one stay in front.
  static std::vector<std::string> lines;
  return lines;
}
inline void CollectLine(const char* line) { DumpLines().push_back(line); }

}  // namespace vyrtask

#endif
