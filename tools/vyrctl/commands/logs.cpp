// logs.cpp: `vyrctl logs GROUP TASK [--stderr] [-f] [-n N]`: a task's redirect file, wherever
// the running-task entry or the task's settings put it (else the group folder's default).
#include <stdio.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

#include "VyrWin32Util.h"
#include "commands.h"
#include "common.h"
#include "state_table.h"

namespace vyrctl {
namespace {

struct LogsOptions {
  Target target;
  std::string task;
  bool errors = false;
  bool follow = false;
  long lines = 10;
};

std::string LogFile(const Group& g, const std::string& task, bool errors) {
  CVyrTaskRun run(g.name, g.version);
  if (run.UseTaskName(task.c_str(), 1, 0)) {
    run.ReadReg(0);
    const std::string named = errors ? run.GetStderrFile() : run.GetStdoutFile();
    if (!named.empty()) return named;
  }
  CVyrTaskReg reg(g.name, g.version);
  if (reg.UseTaskName(task.c_str(), 1)) {
    reg.ReadReg(1);
    const std::string named = errors ? reg.GetStderrFile() : reg.GetStdoutFile();
    if (!named.empty()) return named;
  }
  // The folder the task's last start used, else the one a start would use now.
  CVyrRegistry registry(g.name, 0);
  TaskRow row;
  const std::string folder =
      ReadTaskRow(g, task, &row) && !row.folder.empty() ? row.folder : registry.GroupFolder();
  if (folder.empty())
    throw CommandFailed("task " + Show(task) +
                        " writes to the group folder, and HARVEL_GROUP_FOLDER_NAME is not set");
  return folder + "\\" + task + (errors ? ".ERR" : ".OUT");
}

// Reads size bytes at offset.
std::string ReadAt(HANDLE file, unsigned long long offset, size_t size) {
  LONG high = static_cast<LONG>(offset >> 32);
  if (SetFilePointer(file, static_cast<LONG>(offset & 0xFFFFFFFFu), &high, FILE_BEGIN) ==
          INVALID_SET_FILE_POINTER &&
      GetLastError() != NO_ERROR)
    return std::string();
  std::string data(size, '\0');
  DWORD got = 0;
  if (!ReadFile(file, data.data(), static_cast<DWORD>(size), &got, nullptr)) return std::string();
  data.resize(got);
  return data;
}

unsigned long long SizeOf(HANDLE file) {
  DWORD high = 0;
  const DWORD low = GetFileSize(file, &high);
  if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) return 0;
  return (static_cast<unsigned long long>(high) << 32) | low;
}

void RunLogs(const LogsOptions& o) {
  Group g = UseGroup(o.target);
  std::vector<RegisteredTask> all;
  ListRegisteredTasks(g, &all);
  std::string task = o.task;
  const RegisteredTask* found = nullptr;
  if (FindRegisteredTask(all, task, &found)) task = found->name;
  const std::string path = LogFile(g, task, o.errors);
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    throw CommandFailed("cannot open " + Show(path) + ": " + ErrorText(GetLastError()));
  // The last lines: read backwards in growing pieces until enough line breaks are in.
  unsigned long long size = SizeOf(file);
  unsigned long long from = size;
  std::string tail;
  for (size_t piece = 65536; from > 0; piece *= 2) {
    const unsigned long long start = from > piece ? from - piece : 0;
    tail = ReadAt(file, start, static_cast<size_t>(from - start)) + tail;
    from = start;
    long breaks = 0;
    for (size_t i = 0; i + 1 < tail.size(); ++i) breaks += tail[i] == '\n';
    if (breaks >= o.lines) break;
  }
  // Keep the last o.lines lines (a last line without its break counts as a line).
  size_t begin = tail.size();
  long breaks = 0;
  while (begin > 0) {
    if (tail[begin - 1] == '\n' && begin != tail.size()) {
      if (++breaks == o.lines) break;
    }
    --begin;
  }
  if (o.lines == 0) begin = tail.size();
  fwrite(tail.data() + begin, 1, tail.size() - begin, stdout);
  fflush(stdout);
  while (o.follow) {
    struct timespec ts = {0, 200 * 1000000L};
    nanosleep(&ts, nullptr);
    const unsigned long long now = SizeOf(file);
    if (now < size) size = 0;  // truncated: from its start again
    if (now > size) {
      const std::string more = ReadAt(file, size, static_cast<size_t>(now - size));
      fwrite(more.data(), 1, more.size(), stdout);
      fflush(stdout);
      size += more.size();
    }
  }
  CloseHandle(file);
}

}  // namespace

void RegisterLogsCommand(CLI::App& app) {
  auto o = std::make_shared<LogsOptions>();
  CLI::App* cmd = app.add_subcommand(
      "logs", "Show the end of a task's output file (or error file), and follow it with -f");
  AddGroupArguments(cmd, &o->target);
  cmd->add_option("TASK", o->task, "The task")->required();
  cmd->add_flag("--stderr", o->errors, "The error file instead of the output file");
  cmd->add_flag("-f,--follow", o->follow, "Keep printing what the task writes");
  cmd->add_option("-n,--lines", o->lines, "How many of the last lines (default 10)")
      ->check(CLI::Range(0L, 100000000L));
  cmd->callback([o] { RunLogs(*o); });
}

}  // namespace vyrctl
