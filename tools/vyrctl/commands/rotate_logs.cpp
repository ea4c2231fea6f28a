// rotate_logs.cpp: `vyrctl rotate-logs [GROUP...] [--max-size SIZE] [--keep N]`: bounds the
// tasks' output and error files without losing a line.
//
// A task writes its files through a descriptor it holds for its whole life, positioned at the
// end when it started (not O_APPEND): a rename would leave it writing to the renamed file, and
// logrotate's copytruncate both loses what is written between the copy and the truncation and
// leaves the task writing at its old offset (a file of zero bytes up to there). So a file over
// the bound is rotated by copy and release: its lines up to the last complete one are copied to
// TASK.OUT.1 (the older copies move up to .2, .3, ...; those past --keep are removed), synced,
// and then that range of the live file is given back to the file system (fallocate's
// FALLOC_FL_PUNCH_HOLE). The task's descriptor and offset stay as they are, everything it
// writes lands after the released range, and nothing is lost: the released bytes were copied
// first. The file's apparent size keeps growing; the space it takes does not. `vyrctl logs`
// skips the released start.
#include <errno.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "common.h"
#include "task_files.h"
#include "task_input.h"

namespace vyrctl {
namespace {

struct RotateOptions {
  std::string version;
  std::vector<std::string> groups;
  std::string maxSize = "100M";
  long keep = 5;
};

// "100M", "64K", "1G" or bytes.
unsigned long long ParseSize(const std::string& text) {
  unsigned long long unit = 1;
  std::string digits = text;
  if (!digits.empty()) {
    switch (digits.back()) {
      case 'K':
      case 'k':
        unit = 1ull << 10;
        break;
      case 'M':
      case 'm':
        unit = 1ull << 20;
        break;
      case 'G':
      case 'g':
        unit = 1ull << 30;
        break;
      default:
        break;
    }
    if (unit != 1) digits.pop_back();
  }
  if (digits.empty() || digits.size() > 12 ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    throw CommandFailed("--max-size: '" + text + "' is not a size (bytes, or with K, M or G)", 2);
  const unsigned long long size = std::stoull(digits) * unit;
  if (size < 4096) throw CommandFailed("--max-size: " + text + " is less than 4K", 2);
  return size;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void Fail(const std::string& what, const std::string& path) {
  throw CommandFailed(what + " " + ShowPath(path) + ": " + strerror(errno));
}

// Where the file's data starts: past the released range and the zero bytes that a release
// leaves in its last, partly released block.
off_t DataStart(int fd, off_t size) {
  off_t at = lseek(fd, 0, SEEK_DATA);
  if (at < 0) return size;  // all released (ENXIO), or no SEEK_DATA: from the start
  char buf[4096];
  for (;;) {
    const ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n <= 0) return at;
    for (ssize_t i = 0; i < n; ++i)
      if (buf[i] != '\0') return at + i;
    at += n;
  }
}

// Copies [from, to) of in into a new file at path, synced.
void CopyRange(int in, off_t from, off_t to, const std::string& path) {
  Fd out(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640));
  if (out.get() < 0) Fail("cannot make", path);
  std::vector<char> buf(1 << 20);
  for (off_t at = from; at < to;) {
    const ssize_t n =
        pread(in, buf.data(), static_cast<size_t>(std::min<off_t>(to - at, buf.size())), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail("cannot read", path);
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(out.get(), buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) Fail("cannot write", path);
      done += w;
    }
    at += n;
  }
  if (fsync(out.get()) != 0) Fail("cannot sync", path);
}

// The end of the last complete line in [from, to), or from when there is none.
off_t LastLineEnd(int fd, off_t from, off_t to) {
  char buf[4096];
  for (off_t end = to; end > from;) {
    const off_t start = std::max<off_t>(from, end - static_cast<off_t>(sizeof buf));
    const ssize_t n = pread(fd, buf, static_cast<size_t>(end - start), start);
    if (n <= 0) return from;
    for (ssize_t i = n; i > 0; --i)
      if (buf[i - 1] == '\n') return start + i;
    end = start;
  }
  return from;
}

// Moves path.N to path.N+1 for N = keep-1 ... 1 (path.keep, when there is one, goes).
void ShiftCopies(const std::string& path, long keep) {
  const std::string last = path + "." + std::to_string(keep);
  if (unlink(last.c_str()) != 0 && errno != ENOENT) Fail("cannot remove", last);
  for (long n = keep - 1; n >= 1; --n) {
    const std::string from = path + "." + std::to_string(n);
    if (rename(from.c_str(), (path + "." + std::to_string(n + 1)).c_str()) != 0 && errno != ENOENT)
      Fail("cannot rename", from);
  }
}

// Rotates one file when its data is over the bound; true when it did.
bool RotateFile(const std::string& path, unsigned long long maxSize, long keep) {
  Fd fd(open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == ENOENT) return false;
    Fail("cannot open", path);
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) Fail("cannot read", path);
  // Released ranges read as zeros: only a task's own file may be rotated, never what a link
  // planted at its name points to (the open refuses a symbolic link).
  if (!S_ISREG(st.st_mode)) throw CommandFailed(ShowPath(path) + " is not a regular file");
  if (st.st_nlink != 1)
    throw CommandFailed(ShowPath(path) + " has other names (hard links): not rotated");
  const off_t start = DataStart(fd.get(), st.st_size);
  if (static_cast<unsigned long long>(st.st_size - start) <= maxSize) return false;
  const off_t cut = LastLineEnd(fd.get(), start, st.st_size);
  if (cut <= start) return false;  // one line longer than the bound: kept until it ends
  ShiftCopies(path, keep);
  CopyRange(fd.get(), start, cut, path + ".1");
  if (fallocate(fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, cut) != 0)
    Fail(
        "cannot release the rotated start of (the file system must support "
        "FALLOC_FL_PUNCH_HOLE; the copy is kept)",
        path);
  return true;
}

void RunRotate(const RotateOptions& o) {
  const unsigned long long maxSize = ParseSize(o.maxSize);
  const std::string version = VersionToSweep(o.version, "rotate");
  if (version.empty()) return;
  const std::vector<std::string> names = o.groups.empty() ? AllGroupNames(version) : o.groups;
  int rotated = 0;
  std::vector<std::string> failures;
  for (const std::string& name : names) {
    Group g = UseGroup(Target{name, version});
    std::vector<RegisteredTask> tasks;
    ListRegisteredTasks(g, &tasks);
    for (const RegisteredTask& t : tasks) {
      for (bool errors : {false, true}) {
        try {
          const std::string path = TaskLogFile(g, t.name, errors);
          if (RotateFile(path, maxSize, o.keep)) {
            printf("%s: rotated to %s.1\n", ShowPath(path).c_str(), ShowPath(path).c_str());
            ++rotated;
          }
        } catch (const CommandFailed& e) {
          failures.push_back(Show(g.name) + "/" + Show(t.name) + ": " + e.what());
        }
      }
    }
  }
  printf("%d file(s) rotated\n", rotated);
  if (!failures.empty()) {
    std::string text = std::to_string(failures.size()) + " file(s) not rotated:";
    for (const std::string& f : failures) text += "\n  " + f;
    throw CommandFailed(text);
  }
}

}  // namespace

void RegisterRotateLogsCommand(CLI::App& app) {
  auto o = std::make_shared<RotateOptions>();
  CLI::App* cmd = app.add_subcommand(
      "rotate-logs",
      "Rotate the tasks' output and error files that hold more than --max-size: their complete "
      "lines are copied to FILE.1 (older copies to .2, .3, ...) and that range of the live file "
      "is released, while the task keeps writing; nothing is lost (the systemd timer "
      "vyrctl-rotate-logs.timer runs it)");
  AddVersionOption(cmd, &o->version);
  cmd->add_option("GROUP", o->groups, "Only these groups (default: every group of the version)");
  cmd->add_option("--max-size", o->maxSize,
                  "The most a file may hold before it is rotated: bytes, or with K, M or G "
                  "(default 100M, at least 4K)");
  cmd->add_option("--keep", o->keep, "How many rotated copies of each file are kept (default 5)")
      ->check(WholeNumberIn(1, 1000));
  cmd->callback([o] { RunRotate(*o); });
}

}  // namespace vyrctl
