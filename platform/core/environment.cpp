// environment.cpp: the process environment's lock, and reading environ under it.
//
// libc's setenv may move or free the environ array while another thread walks it, so every
// reader and writer of environ inside the platform layer goes through EnvironmentLock().
#include <string.h>

#include "core/core.h"

extern char** environ;

namespace vyrwin32 {

std::mutex& EnvironmentLock() {
  static std::mutex* m = new std::mutex;  // never destroyed: threads may outlive exit's order
  return *m;
}

std::vector<std::string> EnvironmentSnapshot() {
  std::lock_guard<std::mutex> lock(EnvironmentLock());
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

bool EnvironmentValue(const char* name, std::string* value) {
  const size_t len = strlen(name);
  std::lock_guard<std::mutex> lock(EnvironmentLock());
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    if (strncmp(*e, name, len) == 0 && (*e)[len] == '=') {
      *value = *e + len + 1;
      return true;
    }
  return false;
}

std::string Setting(const char* name) {
  std::string value;
  EnvironmentValue(name, &value);
  return value;
}

}  // namespace vyrwin32
