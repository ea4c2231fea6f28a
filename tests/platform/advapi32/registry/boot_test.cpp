// Volatile keys across boot changes, with real processes: what a write of an ended boot
// returns, and a boot change racing the first volatile creation of a process.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/advapi32/registry/child_wait.h"
#include "support/temp_machine.h"

namespace {

using vyrtest::WaitAtMost;

// A child process that runs fn and exits with its result.
pid_t Spawn(const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  return pid;
}

// One byte through a pipe, to order two processes' steps.
void Signal(int fd) { ASSERT_EQ(write(fd, "x", 1), 1); }
bool AwaitSignal(int fd, int timeout_ms = 30000) {
  pollfd p{fd, POLLIN, 0};
  char c;
  return poll(&p, 1, timeout_ms) == 1 && read(fd, &c, 1) == 1;
}

LSTATUS SetDword(HKEY key, const char* name, DWORD v) {
  return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

// Creates a durable key below HKEY_LOCAL_MACHINE (and closes it).
bool MakeDurableKey(const char* path) {
  HKEY k = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                      nullptr) != ERROR_SUCCESS)
    return false;
  RegCloseKey(k);
  return true;
}

class BootChange : public ::testing::Test {
 protected:
  vyrtest::TempMachine m;
};

// A process of one boot keeps a volatile key open and writes to it; a process of a later boot
// writes a volatile key, which replaces the first boot's volatile keys. Each later write of the
// first process fails (the key went with its boot) instead of returning success for data that
// nobody can read.
TEST_F(BootChange, WritesOfAnEndedBootFailInsteadOfVanishing) {
  vyrtest::SetEnv("VYRWIN32_BOOT_ID", "first-boot");
  ASSERT_TRUE(MakeDurableKey("Software\\Boots"));
  int to_writer[2], from_writer[2];
  ASSERT_EQ(pipe(to_writer), 0);
  ASSERT_EQ(pipe(from_writer), 0);
  pid_t writer = Spawn([&] {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Boots\\Running", 0, nullptr,
                        REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr) != 0)
      return 1;
    for (DWORD i = 1; i <= 5; ++i) {
      if (SetDword(key, "Beat", i) != ERROR_SUCCESS) return 2;
      usleep(20000);
    }
    if (write(from_writer[1], "x", 1) != 1 || !AwaitSignal(to_writer[0])) return 3;
    // The boot is over: every write now fails, and says why.
    for (DWORD i = 6; i <= 25; ++i) {
      if (SetDword(key, "Beat", i) != ERROR_KEY_DELETED) return 10;
      usleep(20000);
    }
    return 0;
  });
  ASSERT_TRUE(AwaitSignal(from_writer[0]));
  // What the writer wrote is readable by another process of its boot.
  EXPECT_EQ(WaitAtMost(Spawn([] {
                         HKEY k = nullptr;
                         if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Boots\\Running", 0,
                                           KEY_READ, &k) != ERROR_SUCCESS)
                           return 1;
                         DWORD v = 0, cb = sizeof v;
                         LSTATUS st = RegQueryValueExA(k, "Beat", nullptr, nullptr,
                                                       reinterpret_cast<BYTE*>(&v), &cb);
                         return st == ERROR_SUCCESS && v == 5 ? 0 : 2;
                       }),
                       std::chrono::seconds(60)),
            0);
  // A process of the next boot writes a volatile key of its own.
  EXPECT_EQ(WaitAtMost(Spawn([] {
                         vyrtest::SetEnv("VYRWIN32_BOOT_ID", "second-boot");
                         HKEY k = nullptr;
                         if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Boots\\Next", 0,
                                             nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr,
                                             &k, nullptr) != ERROR_SUCCESS)
                           return 1;
                         return SetDword(k, "Beat", 1) == ERROR_SUCCESS ? 0 : 2;
                       }),
                       std::chrono::seconds(60)),
            0);
  Signal(to_writer[1]);
  EXPECT_EQ(WaitAtMost(writer, std::chrono::seconds(60)), 0);
  for (int fd : {to_writer[0], to_writer[1], from_writer[0], from_writer[1]}) close(fd);
}

// A boot change while other threads create volatile keys whose companion store is not open
// yet (every boot change closes it for the process): the boot check must never wait for the
// durable store's writer while holding what a creation under that writer waits for. Many
// rounds, in a child process that is killed if it hangs.
TEST_F(BootChange, BootChangesRacingVolatileCreationsNeverDeadlock) {
  vyrtest::SetEnv("VYRWIN32_BOOT_ID", "race-0");
  ASSERT_TRUE(MakeDurableKey("Software\\Race"));
  pid_t child = Spawn([] {
    std::atomic<bool> stop{false};
    std::vector<std::thread> creators;
    for (int t = 0; t < 3; ++t)
      creators.emplace_back([&stop, t] {
        for (int n = 0; !stop.load(); ++n) {
          const std::string path =
              "Software\\Race\\T" + std::to_string(t) + "-" + std::to_string(n % 8);
          HKEY k = nullptr;
          if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &k, nullptr) == ERROR_SUCCESS)
            RegCloseKey(k);
        }
      });
    for (int round = 1; round <= 300; ++round) {
      vyrtest::SetEnv("VYRWIN32_BOOT_ID", "race-" + std::to_string(round));
      HKEY k = nullptr;
      if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Race", 0, KEY_READ, &k) == ERROR_SUCCESS)
        RegCloseKey(k);
    }
    stop = true;
    for (std::thread& t : creators) t.join();
    return 0;
  });
  EXPECT_EQ(WaitAtMost(child, std::chrono::seconds(60)), 0) << "deadlocked (killed)";
}

// The machine folder and boot id are read again after a change through
// SetEnvironmentVariableA, and in a forked child (whose change before its first call counts even
// when made with the C library's setenv), not at every call.
TEST_F(BootChange, EnvironmentChangesAreSeenAtTheNextCall) {
  ASSERT_TRUE(MakeDurableKey("Software\\Here"));
  HKEY k = nullptr;
  const std::string other = m.scratch() + "/other";
  vyrtest::SetEnv("VYRWIN32_ROOT", other);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Here", 0, KEY_READ, &k),
            ERROR_FILE_NOT_FOUND);
  vyrtest::SetEnv("VYRWIN32_ROOT", m.root());
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Here", 0, KEY_READ, &k), ERROR_SUCCESS);
  RegCloseKey(k);
  EXPECT_EQ(WaitAtMost(Spawn([other] {
                         setenv("VYRWIN32_ROOT", other.c_str(), 1);
                         HKEY key = nullptr;
                         return RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Here", 0, KEY_READ,
                                              &key) == ERROR_FILE_NOT_FOUND
                                    ? 0
                                    : 1;
                       }),
                       std::chrono::seconds(60)),
            0);
}

}  // namespace
