// vyrctl_run.h: runs the real vyrctl (or another program) as a child process for the tool's
// end-to-end tests, and sets up registry keys and small scripts for them.
#ifndef VYR_TESTS_TOOLS_VYRCTL_RUN_H
#define VYR_TESTS_TOOLS_VYRCTL_RUN_H

#include <windows.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_machine.h"

extern char** environ;

namespace vyrtest {

struct ToolRun {
  int status = -1;
  std::string out, err;
  std::vector<std::string> lines() const {
    std::vector<std::string> v;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  }
  bool Has(const std::string& text) const { return out.find(text) != std::string::npos; }
};

// Runs program with args; its output goes through files in folder (so that a started task that
// kept an inherited descriptor could not hold the test up).
inline ToolRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                          const std::string& folder) {
  static int serial = 0;
  const std::string base = folder + "/run" + std::to_string(++serial);
  ToolRun r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, (base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&fa, 2, (base + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<std::string> copy;
  copy.push_back(program);
  copy.insert(copy.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  if (pid < 0) return r;
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = vyrtest::ReadFileText(base + ".out");
  r.err = vyrtest::ReadFileText(base + ".err");
  return r;
}

// A shell script at path with this body; executable.
inline bool WriteScript(const std::string& path, const std::string& body) {
  if (!vyrtest::WriteFileText(path, "#!/bin/sh\n" + body + "\n")) return false;
  return chmod(path.c_str(), 0755) == 0;
}

// Registry helpers below HKEY_LOCAL_MACHINE (or the given root).
inline bool SetString(const std::string& key, const char* name, const std::string& value,
                      DWORD type = REG_SZ, HKEY root = HKEY_LOCAL_MACHINE) {
  HKEY k;
  if (RegCreateKeyExA(root, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr) != 0)
    return false;
  LONG s = RegSetValueExA(k, name, 0, type, reinterpret_cast<const BYTE*>(value.data()),
                          static_cast<DWORD>(value.size() + 1));
  RegCloseKey(k);
  return s == 0;
}

inline bool SetMulti(const std::string& key, const char* name, const std::vector<std::string>& v) {
  std::string data;
  for (const std::string& s : v) data += s + '\0';
  data += '\0';
  HKEY k;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k,
                      nullptr) != 0)
    return false;
  LONG s = RegSetValueExA(k, name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
                          static_cast<DWORD>(data.size()));
  RegCloseKey(k);
  return s == 0;
}

inline bool SetDword(const std::string& key, const char* name, DWORD value) {
  HKEY k;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k,
                      nullptr) != 0)
    return false;
  LONG s = RegSetValueExA(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
  RegCloseKey(k);
  return s == 0;
}

inline bool KeyExists(const std::string& key) {
  HKEY k;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != 0) return false;
  RegCloseKey(k);
  return true;
}

// The number after "key": in a JSON text, from the first occurrence after from; -1 if none.
inline long JsonNumber(const std::string& json, const std::string& key, size_t from = 0) {
  size_t at = json.find("\"" + key + "\":", from);
  if (at == std::string::npos) return -1;
  return std::strtol(json.c_str() + at + key.size() + 3, nullptr, 10);
}

// Whether the process runs: it exists and is not a zombie (ended, not yet collected by the
// parent it was given when its own ended).
inline bool ProcessRuns(long pid) {
  if (pid <= 0 || kill(static_cast<pid_t>(pid), 0) != 0) return false;
  std::string text = vyrtest::ReadFileText("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = text.rfind(')');
  return close == std::string::npos || text.compare(close + 2, 1, "Z") != 0;
}

// Waits up to ms for done() to hold, looking every 10 ms.
inline bool Eventually(const std::function<bool()>& done, long ms = 8000) {
  for (long waited = 0; waited < ms; waited += 10) {
    if (done()) return true;
    vyrtest::SleepMs(10);
  }
  return done();
}

inline const std::string kVersionKey = "Software\\OrvekSoft\\Quillmar.40\\17.0";

#ifdef VYRCTL_PATH
// A fresh machine with one group G whose folder and scripts live in the machine's scratch
// folder, and the calls every vyrctl test makes on it. Each test's own fixture derives from it
// and says in its TearDown how its tasks are ended.
class VyrctlGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = machine.scratch() + "/group";
    bin = machine.scratch() + "/bin";
    mkdir(folder.c_str(), 0755);
    mkdir(bin.c_str(), 0755);
    setenv("HARVEL_GROUP_FOLDER_NAME", folder.c_str(), 1);
    unsetenv("HARVEL_GROUP_NAME");
    unsetenv("QUILLMAR40_VERSION");
  }

  ToolRun Ctl(const std::vector<std::string>& args) {
    return RunProgram(VYRCTL_PATH, args, machine.scratch());
  }
  // A shell script named name in the scripts' folder; its path.
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = bin + "/" + name;
    EXPECT_TRUE(WriteScript(path, body));
    return path;
  }
  // The processes the tasks' scripts recorded (each writes "$$" lines into folder/pids).
  std::vector<long> Pids() const {
    std::vector<long> pids;
    std::ifstream in(folder + "/pids");
    for (long pid; in >> pid;) pids.push_back(pid);
    return pids;
  }
  // Waits (up to 3 s) until the scripts have recorded n processes.
  void AwaitPids(size_t n) const {
    for (int i = 0; i < 300 && Pids().size() < n; ++i) {
      struct timespec ts = {0, 10 * 1000000L};
      nanosleep(&ts, nullptr);
    }
    ASSERT_GE(Pids().size(), n);
  }
  // `vyrctl task add G ARGS...`, which must succeed.
  void Add(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"task", "add", "G"};
    all.insert(all.end(), args.begin(), args.end());
    ToolRun r = Ctl(all);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  vyrtest::TempMachine machine;
  std::string folder, bin;
};
#endif

}  // namespace vyrtest

#endif
