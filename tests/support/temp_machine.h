// temp_machine.h: a fresh emulated machine for one test.
//
// TempMachine points VYRWIN32_ROOT at a new temporary folder for its lifetime and removes the
// folder afterwards; tests run against the real store, event log and named objects there.
#ifndef VYR_TESTS_SUPPORT_TEMP_MACHINE_H
#define VYR_TESTS_SUPPORT_TEMP_MACHINE_H

#include <string>

namespace vyrtest {

class TempMachine {
 public:
  TempMachine();
  ~TempMachine();
  TempMachine(const TempMachine&) = delete;
  TempMachine& operator=(const TempMachine&) = delete;

  // The machine's folder (VYRWIN32_ROOT while this object lives).
  const std::string& root() const { return root_; }
  // A scratch folder for the test's own files, inside root().
  std::string scratch() const { return root_ + "/scratch"; }

 private:
  std::string root_;
  std::string saved_root_;
  bool had_root_ = false;
};

// Removes a folder tree; used by TempMachine and by tests with folders of their own.
void RemoveTree(const std::string& path);

// Reads a whole file into a string (empty when it cannot be read).
std::string ReadFileText(const std::string& path);

// Writes a whole file; true on success.
bool WriteFileText(const std::string& path, const std::string& text);

}  // namespace vyrtest

#endif
