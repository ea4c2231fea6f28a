// child.h: starting vyr_test_child from the process tests.
#ifndef VYR_TESTS_PLATFORM_PROCESS_CHILD_H
#define VYR_TESTS_PLATFORM_PROCESS_CHILD_H

#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/child_report.h"
#include "support/temp_machine.h"

namespace vyrtest {

inline std::string ChildPath() { return VYR_TEST_CHILD; }

// The child's path in quotes, then the rest of a command line.
inline std::string ChildLine(const std::string& rest) {
  return "\"" + ChildPath() + "\"" + (rest.empty() ? "" : " " + rest);
}

struct Started {
  BOOL ok = FALSE;
  DWORD error = 0;
  PROCESS_INFORMATION pi = {};

  ~Started() {
    if (pi.hProcess != nullptr) CloseHandle(pi.hProcess);
    if (pi.hThread != nullptr) CloseHandle(pi.hThread);
  }
  DWORD Wait(DWORD ms = INFINITE) const { return WaitForSingleObject(pi.hProcess, ms); }
  DWORD ExitCode() const {
    DWORD code = 0xDEADBEEF;
    GetExitCodeProcess(pi.hProcess, &code);
    return code;
  }
};

struct Options {
  const char* app = nullptr;
  BOOL inherit = FALSE;
  DWORD flags = 0;
  void* env = nullptr;
  const char* cwd = nullptr;
  STARTUPINFOA si = {};
};

// Starts a program; the command line is copied, as CreateProcessA may write to it.
inline void Start(Started* s, const std::string* line, Options o = Options()) {
  o.si.cb = sizeof o.si;
  std::string copy = line != nullptr ? *line : std::string();
  s->ok = CreateProcessA(o.app, line != nullptr ? copy.data() : nullptr, nullptr, nullptr,
                         o.inherit, o.flags, o.env, o.cwd, &o.si, &s->pi);
  s->error = s->ok ? 0 : GetLastError();
}

// Runs vyr_test_child with the given options and a report; waits for it and gives the report.
inline vyrtest::ChildReport RunReport(const vyrtest::TempMachine& m, const std::string& before,
                                      const std::string& after = std::string(),
                                      Options o = Options(), DWORD* exit_code = nullptr) {
  std::string report = m.scratch() + "/report.txt";
  std::remove(report.c_str());
  std::string line = ChildLine(before + (before.empty() ? "" : " ") + "--report \"" + report +
                               "\"" + (after.empty() ? "" : " " + after));
  Started s;
  Start(&s, &line, o);
  if (!s.ok) return vyrtest::ChildReport();
  s.Wait();
  if (exit_code != nullptr) *exit_code = s.ExitCode();
  return vyrtest::ParseChildReport(vyrtest::ReadFileText(report));
}

// Waits until pred() holds, up to ms milliseconds.
template <class Pred>
bool WaitUntil(Pred pred, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace vyrtest

#endif
