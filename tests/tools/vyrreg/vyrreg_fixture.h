// vyrreg_fixture.h: the real vyrreg program on a fresh machine, and reads of the registry to
// check what it did.
#ifndef VYR_TESTS_TOOLS_VYRREG_FIXTURE_H
#define VYR_TESTS_TOOLS_VYRREG_FIXTURE_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include <string>
#include <vector>

#include "support/temp_machine.h"

namespace vyrtest {

// Runs vyrreg as a child process and collects its exit status and output, while Dump and SetValue
// reach the registry directly from the test process. Run writes the input file, hands it to Start,
// waits through Wait and reads both output files back into a VyrregResult. Those files have fixed
// names in the scratch folder, so each call of Run overwrites the files of the last one, and only
// the returned result keeps the earlier text.
struct VyrregResult {
  int status = -1;  // the exit status; -1 when killed by a signal
  std::string out, err;
};

class Vyrreg : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so no test sees the keys or scratch
  // files of another.
  TempMachine m;

  // Starts vyrreg with args; env holds NAME=VALUE settings for it alone. Its standard input is
  // the file in, its output and errors go to the files out and err.
  pid_t Start(const std::vector<std::string>& args, const std::string& in, const std::string& out,
              const std::string& err, const std::vector<std::string>& env = {}) {
    pid_t pid = fork();
    if (pid == 0) {
      // O_CREAT on the input makes an absent file read as empty, and O_TRUNC on the outputs
      // removes what a longer earlier run wrote.
      int i = open(in.c_str(), O_RDONLY | O_CREAT, 0644),
          o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644),
          e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(i, 0);
      dup2(o, 1);
      dup2(e, 2);
      // putenv keeps the pointer instead of copying the text. That holds here because env outlives
      // the loop and execv replaces the process right after. Only the child's environment changes.
      for (const std::string& setting : env) putenv(const_cast<char*>(setting.c_str()));
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(VYRREG_PATH));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(VYRREG_PATH, argv.data());
      // Reached only if execv fails. _exit skips exit handlers and the flushing of buffers copied
      // from the parent, which would otherwise print test output twice.
      _exit(127);
    }
    return pid;
  }

  // An exit with 2 gives 2; death by a signal gives -1, which no exit status can equal.
  static int Wait(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  VyrregResult Run(const std::vector<std::string>& args, const std::string& input = std::string(),
                   const std::vector<std::string>& env = {}) {
    const std::string out = m.scratch() + "/out", err = m.scratch() + "/err",
                      in = m.scratch() + "/in";
    // Written even when input is empty, so that a run never reads the input of the one before.
    WriteFileText(in, input);
    VyrregResult r;
    r.status = Wait(Start(args, in, out, err, env));
    r.out = ReadFileText(out);
    r.err = ReadFileText(err);
    return r;
  }

  std::string File(const std::string& name, const std::string& bytes) {
    std::string path = m.scratch() + "/" + name;
    WriteFileText(path, bytes);
    return path;
  }

  // Every key below path with its values, as text that compares byte for byte.
  static std::string Dump(HKEY root, const std::string& path) {
    HKEY key = nullptr;
    // The marker sets an absent key apart from an empty one, which gives just its [path] line.
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return "<missing>";
    std::string out = "[" + path + "]\n";
    for (DWORD i = 0;; ++i) {
      char name[16384];
      DWORD len = sizeof name, type = 0, cb = 0;
      // The first call passes no data buffer and only learns the type and size, so data of any
      // length can then be read whole.
      if (RegEnumValueA(key, i, name, &len, nullptr, &type, nullptr, &cb) != ERROR_SUCCESS) break;
      std::string data(cb, '\0');
      // The first call replaced len with the length of the name, without room for its terminator,
      // so the full buffer size must be restored.
      len = sizeof name;
      RegEnumValueA(key, i, name, &len, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &cb);
      // The form is name, type, size, then raw bytes: a REG_DWORD Dw of 42 gives "Dw 4 4:" and the
      // bytes 2a 00 00 00. The size makes a lost or added terminator show.
      out += std::string(name, len) + " " + std::to_string(type) + " " + std::to_string(cb) + ":" +
             data + "\n";
    }
    // All names are gathered and the key is closed before going deeper, so a deep tree never holds
    // more than one open handle.
    std::vector<std::string> subkeys;
    for (DWORD i = 0;; ++i) {
      // A key name has at most 255 characters, and one more is needed for the terminator.
      char name[256];
      DWORD len = sizeof name;
      if (RegEnumKeyExA(key, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
        break;
      subkeys.emplace_back(name, len);
    }
    RegCloseKey(key);
    for (const std::string& s : subkeys) out += Dump(root, path + "\\" + s);
    return out;
  }

  // Stores exactly the bytes of data and adds no terminator, so callers count it themselves:
  // std::string("x", 2) is x and its NUL. It returns void because ASSERT_EQ needs that.
  static void SetValue(HKEY root, const std::string& path, const std::string& name, DWORD type,
                       const std::string& data) {
    HKEY key = nullptr;
    ASSERT_EQ(
        RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    ASSERT_EQ(
        RegSetValueExA(key, name.empty() ? nullptr : name.c_str(), 0, type,
                       reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size())),
        ERROR_SUCCESS);
    RegCloseKey(key);
  }
};

}  // namespace vyrtest

#endif
