// machine.h: the library tests' machine: a fresh machine for each test case (MachineTest), the
// product's key names, writers and readers of HKEY_LOCAL_MACHINE through the registry functions
// themselves, the event-log reports, and the test child as a program the library starts.
#ifndef VYR_TESTS_SUPPORT_MACHINE_H
#define VYR_TESTS_SUPPORT_MACHINE_H

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "registry/product_tree.h"
#include "support/event_log_reader.h"
#include "support/temp_machine.h"
#include "support/verdict.h"

namespace vyrtest {

// The product's tree and the group the tests use, named as the library names them
// (registry/product_tree.h).
inline const std::string kProduct = vyr_tree::kProductKey;
using vyr_tree::kProductKey;
inline const std::string kVersionKey = vyr_tree::VersionKeyPath("17.0");
const char kGroup[] = "G1";
inline const std::string kGroupKey = vyr_tree::GroupKeyPath("17.0", kGroup);

// A key below the group key.
inline std::string Path(const std::string& below) { return vyr_tree::SubkeyPath(kGroupKey, below); }
inline std::string GroupPath(const std::string& below) { return Path(below); }

// The group's lists, and one task's key in each.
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

inline std::string SubSystemPath(const std::string& name, const std::string& version = "17.0") {
  return vyr_tree::SubSystemPath(version, name);
}

inline std::string RldPath(const std::string& name, const std::string& version = "17.0") {
  return vyr_tree::RecloadFilePath(version, name);
}

// The key below HKEY_LOCAL_MACHINE, created (with its parents) when missing; null on failure.
// The caller closes it.
inline HKEY CreateMachineKey(const std::string& path) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return nullptr;
  }
  return key;
}
inline HKEY CreateKey(const std::string& path) { return CreateMachineKey(path); }

inline bool CreateKeyPath(const std::string& path) {
  HKEY key = CreateMachineKey(path);
  if (key == nullptr) return false;
  RegCloseKey(key);
  return true;
}
inline bool EnsureKey(const std::string& path) { return CreateKeyPath(path); }

inline bool KeyExists(const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(key);
  return true;
}

// Sets a value in the key, created when missing.
inline bool WriteBytes(const std::string& path, const char* name, DWORD type, const void* data,
                       size_t size) {
  HKEY key = CreateMachineKey(path);
  if (key == nullptr) return false;
  const LONG status =
      RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(size));
  RegCloseKey(key);
  return status == ERROR_SUCCESS;
}

// A text with its terminating zero.
inline bool WriteText(const std::string& path, const char* name, const std::string& text,
                      DWORD type = REG_SZ) {
  return WriteBytes(path, name, type, text.c_str(), text.size() + 1);
}
inline bool SetText(const std::string& path, const char* name, const std::string& text,
                    DWORD type = REG_SZ) {
  return WriteText(path, name, text, type);
}

inline bool WriteDword(const std::string& path, const char* name, DWORD value) {
  return WriteBytes(path, name, REG_DWORD, &value, sizeof value);
}
inline bool SetNumber(const std::string& path, const char* name, DWORD value) {
  return WriteDword(path, name, value);
}

// A REG_MULTI_SZ list: each text with its zero, then the closing zero.
inline bool WriteMulti(const std::string& path, const char* name,
                       const std::vector<std::string>& items) {
  std::string data;
  for (const std::string& item : items) data += item + '\0';
  data += '\0';
  return WriteBytes(path, name, REG_MULTI_SZ, data.data(), data.size());
}
inline bool SetMulti(const std::string& path, const char* name,
                     const std::vector<std::string>& items) {
  return WriteMulti(path, name, items);
}

// A value as stored: its type and bytes.
struct Value {
  bool found = false;
  DWORD type = 0;
  std::vector<BYTE> data;
  std::string Text() const {
    return std::string(reinterpret_cast<const char*>(data.data()),
                       strnlen(reinterpret_cast<const char*>(data.data()), data.size()));
  }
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
  if (RegQueryValueExA(key, name, nullptr, &value.type, buffer, &size) == ERROR_SUCCESS) {
    value.found = true;
    value.data.assign(buffer, buffer + size);
  }
  RegCloseKey(key);
  return value;
}

// The process environment (see temp_machine.h).
inline void SetVar(const char* name, const std::string& value) { SetEnv(name, value); }
inline void UnsetVar(const char* name) { UnsetEnv(name); }

// The event log's reports.
using Event = LoggedEvent;
inline std::vector<Event> ReadEvents() { return ReadLoggedEvents(); }
inline std::vector<Event> EventsWithId(DWORD id) { return ReadEventsWithId(id); }

// The system-error reports (0xC0001110: code, operation, detail; 0xC000110F: code, operation).
inline std::vector<std::vector<std::string>> SysErrorReports() {
  std::vector<std::vector<std::string>> reports;
  for (Event& e : ReadEvents()) {
    if (e.id == 0xC0001110UL || e.id == 0xC000110FUL) reports.push_back(std::move(e.strings));
  }
  return reports;
}

// Whether a system-error report with this operation and detail was made.
inline bool Reported(const std::string& operation, const std::string& detail) {
  for (const auto& r : SysErrorReports()) {
    if (r.size() == 3 && r[1] == operation && r[2] == detail) return true;
  }
  return false;
}

// Whether a system-error report with exactly these strings was made.
inline bool Reported(const std::vector<std::string>& strings) {
  for (const auto& r : SysErrorReports()) {
    if (r == strings) return true;
  }
  return false;
}

// The bytes of a block.
inline std::vector<BYTE> BlockBytes(const void* block, int size) {
  const BYTE* p = static_cast<const BYTE*>(block);
  return std::vector<BYTE>(p, p + size);
}

// Collects the lines a Dump hands to its callback.
inline std::vector<std::string>& DumpLines() {
  static std::vector<std::string> lines;
  return lines;
}
inline void CollectLine(const char* line) { DumpLines().emplace_back(line); }

#ifdef VYR_TEST_CHILD
// A program the library can start by its path alone: a copy of the test child at `path` (".exe"
// added on Windows) that runs `options` (see tests/support/test_child.cpp) when started without
// arguments. Returns the program's path; empty on failure.
inline std::string WriteProgram(const std::string& path, const std::vector<std::string>& options) {
  const std::string program = ProgramName(path);
  std::error_code ec;
  std::filesystem::copy_file(VYR_TEST_CHILD, program,
                             std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return std::string();
  std::string text;
  for (const std::string& option : options) text += option + "\n";
  if (!WriteFileText(program + ".args", text)) return std::string();
  return program;
}
#endif

// A fresh machine; the environment names no group, version, group folder or HARVELETC.
class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"HARVEL_GROUP_NAME", "QUILLMAR40_VERSION", "HARVEL_GROUP_FOLDER_NAME", "HARVELETC"})
      UnsetEnv(name);
    DumpLines().clear();
  }
  std::string Scratch(const std::string& name) const { return machine_.scratch() + "/" + name; }

  TempMachine machine_;
};

// A fresh machine whose environment names the group G1.
class GroupMachine : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    SetEnv("HARVEL_GROUP_NAME", kGroup);
  }
};

// A fresh machine with the group key and its RegisteredTasks and RunningTasks keys (no
// WatchList); the environment names no group.
class TaskMachine : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_TRUE(CreateKeyPath(Path("RegisteredTasks")));
    ASSERT_TRUE(CreateKeyPath(Path("RunningTasks")));
  }
};

}  // namespace vyrtest

#endif
