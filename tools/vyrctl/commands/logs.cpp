// logs.cpp: `vyrctl logs GROUP TASK [--stderr] [-f] [-n N]`: a task's redirect file, wherever
// the running-task entry or the task's settings put it (else the group folder's default).
//
// The file is opened without blocking and must be a regular file: a FIFO or a device planted at
// a task's file name is refused, never read (a read could wait for ever). --follow follows the
// file across a rotation: when the name comes to stand for another file (renamed away and
// made anew), the rest of the old file is printed and the new one read from its start; when the
// file shrinks (truncated), it is read from its start again.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "common.h"
#include "task_files.h"
#include "task_input.h"

namespace vyrctl {
namespace {

struct LogsOptions {
  Target target;
  std::string task;
  bool errors = false;
  bool follow = false;
  long lines = 10;
};

// An open task file; closed with its owner.
class LogFileReader {
 public:
  // Opens path for reading without blocking; fails when it is not a regular file.
  explicit LogFileReader(const std::string& path) : path_(path) {
    fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0)
      throw CommandFailed("cannot open " + ShowPath(path) + ": " + std::string(strerror(errno)));
    struct stat st;
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd_);
      fd_ = -1;
      throw CommandFailed(ShowPath(path) + " is not a regular file (" + Kind(st.st_mode) +
                          "); vyrctl logs reads only a task's output files");
    }
    device_ = st.st_dev;
    inode_ = st.st_ino;
  }
  ~LogFileReader() {
    if (fd_ >= 0) close(fd_);
  }
  LogFileReader(const LogFileReader&) = delete;
  LogFileReader& operator=(const LogFileReader&) = delete;

  unsigned long long Size() const {
    struct stat st;
    return fstat(fd_, &st) == 0 ? static_cast<unsigned long long>(st.st_size) : 0;
  }
  // Up to size bytes at offset.
  std::string ReadAt(unsigned long long offset, size_t size) const {
    std::string data(size, '\0');
    size_t got = 0;
    while (got < size) {
      const ssize_t n = pread(fd_, data.data() + got, size - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    data.resize(got);
    return data;
  }
  // Where the file's data begins: after a start released by `vyrctl rotate-logs` (a hole, which
  // reads as zero bytes), else 0.
  unsigned long long DataStart() const {
    const off_t at = lseek(fd_, 0, SEEK_DATA);
    return at > 0 ? static_cast<unsigned long long>(at) : 0;
  }
  // True when the path now names another file than the one open (or none).
  bool Replaced() const {
    struct stat st;
    return stat(path_.c_str(), &st) != 0 || st.st_dev != device_ || st.st_ino != inode_;
  }
  const std::string& path() const { return path_; }

 private:
  static std::string Kind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a file";
  }

  std::string path_;
  int fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

void Write(const std::string& data) {
  fwrite(data.data(), 1, data.size(), stdout);
  fflush(stdout);
}

// The last `lines` lines of the file, read backwards in growing pieces until enough line breaks
// are in (a last line without its break counts as a line); where it ends.
unsigned long long PrintTail(const LogFileReader& file, long lines) {
  const unsigned long long size = file.Size();
  // Never into the released start: its zero bytes are as long as all the rotated output.
  const unsigned long long first = std::min(file.DataStart(), size);
  unsigned long long from = size;
  std::string tail;
  for (size_t piece = 65536; from > first && lines > 0; piece *= 2) {
    const unsigned long long start = from - first > piece ? from - piece : first;
    tail = file.ReadAt(start, static_cast<size_t>(from - start)) + tail;
    from = start;
    long breaks = 0;
    for (size_t i = 0; i + 1 < tail.size(); ++i) breaks += tail[i] == '\n';
    if (breaks >= lines) break;
  }
  size_t begin = tail.size();
  long breaks = 0;
  while (begin > 0) {
    if (tail[begin - 1] == '\n' && begin != tail.size()) {
      if (++breaks == lines) break;
    }
    --begin;
  }
  // The start of a file whose head was given back to the file system (the copy-and-release
  // rotation of `vyrctl rotate-logs`) reads as zero bytes: not the task's output.
  while (begin < tail.size() && tail[begin] == '\0') ++begin;
  Write(tail.substr(begin));
  return from + tail.size();
}

// Prints what is written from `at` on, until SIGINT or SIGTERM end the program.
[[noreturn]] void Follow(std::unique_ptr<LogFileReader> file, unsigned long long at) {
  for (;;) {
    struct timespec ts = {0, 200 * 1000000L};
    nanosleep(&ts, nullptr);
    const bool replaced = file->Replaced();
    unsigned long long size = file->Size();
    if (size < at) at = 0;  // truncated: from its start again
    // What the old file still got before the new one took its name.
    for (; size > at; size = file->Size()) {
      const std::string more = file->ReadAt(at, static_cast<size_t>(size - at));
      if (more.empty()) break;
      Write(more);
      at += more.size();
    }
    if (!replaced) continue;
    try {
      file = std::make_unique<LogFileReader>(file->path());
      at = 0;
    } catch (const CommandFailed&) {
      // Not made anew yet (or not a file): the old one is kept until it is.
    }
  }
}

void RunLogs(const LogsOptions& o) {
  Group g = UseGroup(o.target);
  std::vector<RegisteredTask> all;
  ListRegisteredTasks(g, &all);
  std::string task = o.task;
  const RegisteredTask* found = nullptr;
  if (FindRegisteredTask(all, task, &found)) task = found->name;
  auto file = std::make_unique<LogFileReader>(TaskLogFile(g, task, o.errors));
  const unsigned long long end = PrintTail(*file, o.lines);
  if (o.follow) Follow(std::move(file), end);
}

}  // namespace

void RegisterLogsCommand(CLI::App& app) {
  auto o = std::make_shared<LogsOptions>();
  CLI::App* cmd = app.add_subcommand(
      "logs",
      "Show the end of a task's output file (or error file), and follow it with -f (across a "
      "rotation); only regular files are read");
  AddGroupArguments(cmd, &o->target);
  cmd->add_option("TASK", o->task, "The task")->required()->check(NotEmpty("task"));
  cmd->add_flag("--stderr", o->errors, "The error file instead of the output file");
  cmd->add_flag("-f,--follow", o->follow, "Keep printing what the task writes");
  cmd->add_option("-n,--lines", o->lines, "How many of the last lines (default 10)")
      ->check(WholeNumberIn(0, 100000000));
  cmd->callback([o] { RunLogs(*o); });
}

}  // namespace vyrctl
