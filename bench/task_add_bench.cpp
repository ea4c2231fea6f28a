// `vyrctl task add` as an operator runs it, whole process: a group that already holds N tasks
// (0 to 1,023, the last free place of its 1,024), with and without --order. Without --order
// the tool picks the next startup order from the registered tasks' "order" values.
#include <windows.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

const char kRegistered[] = "Software\\OrvekSoft\\Quillmar.40\\17.0\\G\\RegisteredTasks";

int Run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A fresh machine whose group G holds count tasks T0001... with orders 1 to 200.
std::string MakeMachine(int count) {
  char pattern[] = "/tmp/vyrbench.XXXXXX";
  const std::string root = mkdtemp(pattern);
  setenv("VYRWIN32_ROOT", root.c_str(), 1);
  setenv("HARVEL_GROUP_FOLDER_NAME", root.c_str(), 1);
  HKEY parent;
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, kRegistered, 0, nullptr, 0, KEY_WRITE, nullptr, &parent,
                  nullptr);
  for (int i = 1; i <= count; ++i) {
    char name[16], order[16];
    snprintf(name, sizeof name, "T%04d", i);
    const int n = snprintf(order, sizeof order, "%d", 1 + i % 200);
    HKEY key;
    RegCreateKeyExA(parent, name, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    RegSetValueExA(key, "order", 0, REG_SZ, reinterpret_cast<const BYTE*>(order), n + 1);
    RegCloseKey(key);
  }
  RegFlushKey(parent);
  RegCloseKey(parent);
  return root;
}

void TaskAdd(benchmark::State& state, bool withOrder) {
  const std::string root = MakeMachine(static_cast<int>(state.range(0)));
  std::vector<std::string> add = {VYRCTL_PATH, "task", "add", "G", "NEW", "--exe", "/bin/true"};
  if (withOrder) add.insert(add.end(), {"--order", "5"});
  for (auto _ : state) {
    if (Run(add) != 0) state.SkipWithError("task add failed");
    state.PauseTiming();
    Run({VYRCTL_PATH, "task", "remove", "G", "NEW"});
    state.ResumeTiming();
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

void BM_TaskAddNextOrder(benchmark::State& state) { TaskAdd(state, false); }
void BM_TaskAddWithOrder(benchmark::State& state) { TaskAdd(state, true); }

BENCHMARK(BM_TaskAddNextOrder)->Arg(0)->Arg(500)->Arg(1023)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TaskAddWithOrder)->Arg(0)->Arg(500)->Arg(1023)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
