// temp_machine.cpp: a fresh emulated machine for one test.
#include "support/temp_machine.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace vyrtest {
namespace {

// The machine folders alive in this process, with the process that made each. A test that
// ends its process with exit() (a death test's child, which builds its own fixture) never
// runs the destructor: the folders it made are removed when it exits. A forked child leaves
// its parent's folders alone.
struct LiveRoots {
  std::mutex mutex;
  std::map<std::string, pid_t> roots;
};
LiveRoots& Live() {
  static LiveRoots* live = new LiveRoots;
  return *live;
}

void RemoveOwnRootsAtExit() {
  if (getenv("VYRTEST_KEEP") != nullptr) return;
  LiveRoots& live = Live();
  std::lock_guard<std::mutex> lock(live.mutex);
  for (const auto& [root, pid] : live.roots)
    if (pid == getpid()) RemoveTree(root);
}

void Track(const std::string& root) {
  static std::once_flag registered;
  std::call_once(registered, [] { atexit(RemoveOwnRootsAtExit); });
  LiveRoots& live = Live();
  std::lock_guard<std::mutex> lock(live.mutex);
  live.roots[root] = getpid();
}

void Untrack(const std::string& root) {
  LiveRoots& live = Live();
  std::lock_guard<std::mutex> lock(live.mutex);
  live.roots.erase(root);
}

}  // namespace

TempMachine::TempMachine() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/vyrtest.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  Track(root_);
  if (const char* old = getenv("VYRWIN32_ROOT")) {
    had_root_ = true;
    saved_root_ = old;
  }
  setenv("VYRWIN32_ROOT", root_.c_str(), 1);
  mkdir(scratch().c_str(), 0755);
}

TempMachine::~TempMachine() {
  if (had_root_)
    setenv("VYRWIN32_ROOT", saved_root_.c_str(), 1);
  else
    unsetenv("VYRWIN32_ROOT");
  Untrack(root_);
  if (getenv("VYRTEST_KEEP") == nullptr) RemoveTree(root_);
}

void RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool WriteFileText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace vyrtest
