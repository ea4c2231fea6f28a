// temp_machine.cpp: a fresh emulated machine for one test.
#include "support/temp_machine.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vyrtest {

TempMachine::TempMachine() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/vyrtest.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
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
