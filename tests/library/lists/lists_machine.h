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

#include "support/event_log_reader.h"
#include "support/temp_machine.h"

namespace vyrlists {

const char kProductKey[] = "Software\\OrvekSoft\\Quillmar.40";
const char kVersionKey[] = "Software\\OrvekSoft\\Quillmar.40\\17.0";
const char kGroup[] = "G1";
const char kGroupKey[] = "Software\\OrvekSoft\\Quillmar.40\\17.0\\G1";

inline std::string GroupPath(const std::string& below) {
  return std::string(kGroupKey) + "\\" + below;
}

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

inline bool WriteText(const std::string& path, const char* name, const std::string& text) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const LONG status = RegSetValueExA(key, name, 0, REG_SZ,
                                     reinterpret_cast<const BYTE*>(text.c_str()),
                                     static_cast<DWORD>(text.size() + 1));
  RegCloseKey(key);
  return status == ERROR_SUCCESS;
}

// The strings of every system-error report (code, operation and, for the three-part form, the
// key, value or file) in the machine's application log, oldest first.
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
