// temp_machine.h: a fresh machine for one test, and the process environment, files and
// sleeping through calls that mean the same on Linux and on Windows.
//
// On Linux TempMachine points VYRWIN32_ROOT at a new temporary folder for its lifetime and
// removes the folder afterwards; tests run against the real store, event log and named objects
// there. On Windows the machine is the real one: TempMachine makes a new folder under
// GetTempPathA, and saves, clears and afterwards restores the keys the library reads (the
// product's keys and the two "Environment" keys), so that each test starts from an empty
// product tree as it does on Linux; the event log is read through the recorder of
// support/event_log_reader.h.
#ifndef VYR_TESTS_SUPPORT_TEMP_MACHINE_H
#define VYR_TESTS_SUPPORT_TEMP_MACHINE_H

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vyrtest {

class TempMachine {
 public:
  TempMachine();
  ~TempMachine();
  TempMachine(const TempMachine&) = delete;
  TempMachine& operator=(const TempMachine&) = delete;

  // The machine's folder (VYRWIN32_ROOT while this object lives, on Linux).
  const std::string& root() const { return root_; }
  // A scratch folder for the test's own files, inside root().
  std::string scratch() const { return root_ + "/scratch"; }

 private:
  std::string root_;
  std::string saved_root_;
  bool had_root_ = false;
  std::string saved_keys_;  // on Windows: where the cleared keys wait to be restored
};

// Whether the tests run under Wine (Windows programs on a Wine prefix).
bool UnderWine();

// The process environment through Get/SetEnvironmentVariableA: the view the library and the
// programs it starts see (on Windows the C runtime's getenv keeps a copy of its own).
bool HasEnv(const char* name);
std::string GetEnv(const char* name);  // empty when unset
void SetEnv(const char* name, const std::string& value);
void UnsetEnv(const char* name);

// Sleeps the calling thread.
void SleepMs(unsigned milliseconds);

// Removes a folder tree; used by TempMachine and by tests with folders of their own.
void RemoveTree(const std::string& path);

// Reads a whole file into a string (empty when it cannot be read).
std::string ReadFileText(const std::string& path);

// Writes a whole file; true on success.
bool WriteFileText(const std::string& path, const std::string& text);

// The size of a file in bytes; -1 when it cannot be read.
int64_t FileSize(const std::string& path);

// Up to n bytes of a file from offset (an empty text when the file cannot be read there).
std::string ReadFileAt(const std::string& path, uint64_t offset, size_t n);

// A folder's absolute path as the system reports it (links resolved on Linux, the drive's
// form with backslashes on Windows): the path a program started there sees as its working
// folder.
std::string FullPath(const std::string& path);

// Whether a file or folder exists.
bool PathExists(const std::string& path);

// The name of a program file as the system spells it: ".exe" added on Windows.
std::string ProgramName(const std::string& path);

}  // namespace vyrtest

#endif
