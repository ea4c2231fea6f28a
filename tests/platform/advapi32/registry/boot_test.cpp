// Volatile keys across boot changes, with real processes: a boot change racing the first
// volatile creation of a process.
#include <gtest/gtest.h>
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

#include "support/temp_machine.h"

namespace {

// A child process that runs fn and exits with its result.
pid_t Spawn(const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  return pid;
}

// The child's exit status, or -1 when it has not ended within the time given (it is killed:
// a hang fails the test instead of holding up the run).
int WaitAtMost(pid_t pid, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(10000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class BootChange : public ::testing::Test {
 protected:
  vyrtest::TempMachine m;
};

// A boot change while other threads create volatile keys whose companion store is not open
// yet (every boot change closes it for the process): the boot check must never wait for the
// durable store's writer while holding what a creation under that writer waits for. Many
// rounds, in a child process that is killed if it hangs.
TEST_F(BootChange, BootChangesRacingVolatileCreationsNeverDeadlock) {
  vyrtest::SetEnv("VYRWIN32_BOOT_ID", "race-0");
  HKEY base = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Race", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &base, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(base);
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

}  // namespace
