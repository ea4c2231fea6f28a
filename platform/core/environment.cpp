// environment.cpp: the process environment's lock, and reading environ under it.
//
// libc's setenv may move or free the environ array while another thread walks it, so every
// reader and writer of environ inside the platform layer goes through EnvironmentLock().
#include <pthread.h>
#include <string.h>

#include <atomic>

#include "core/core.h"

extern char** environ;

namespace vyrwin32 {

namespace {

std::atomic<uint64_t> g_generation{1};

// A forked child starts a generation of its own: what its parent's threads read is not its.
[[maybe_unused]] const int g_at_fork = pthread_atfork(nullptr, nullptr, EnvironmentChanged);

}  // namespace

uint64_t EnvironmentGeneration() { return g_generation.load(std::memory_order_acquire); }

void EnvironmentChanged() { g_generation.fetch_add(1, std::memory_order_acq_rel); }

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
