// proc_stat.cpp: a process's stat file, read and split into the fields the tools use.
#include "proc_stat.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vyrctl {

// Splits the text of one process's stat file by position into a ProcStat, which the caller passes
// freshly initialised because the name is copied without a terminator. ReadProcStat builds the
// /proc path and uses the same parser. A false return can leave the fields partly filled. BootTime
// reads the machine-wide /proc/stat instead, giving the origin that start ticks count from.
bool ReadProcStatAt(int dir, const char* path, ProcStat* stat, uid_t* owner) {
  const int fd = openat(dir, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (owner != nullptr && fstat(fd, &st) != 0) {
    close(fd);
    return false;
  }
  if (owner != nullptr) *owner = st.st_uid;
  char text[1024];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  const char* p = strrchr(text, ')');
  const char* open = strchr(text, '(');
  // For "7 (a) b) S 1" the outermost parentheses give the name "a) b", 4 characters; the checks on
  // p[1] and p[2] keep p += 3 inside the text.
  if (p == nullptr || open == nullptr || open > p || p[1] != ' ' || p[2] == '\0') return false;
  const size_t length = static_cast<size_t>(p - open - 1);
  memcpy(stat->name, open + 1, length < sizeof stat->name ? length : sizeof stat->name - 1);
  stat->state = p[2];
  p += 3;  // past field 3: the next word is field 4
  for (int field = 4; field <= 22; ++field) {
    while (*p == ' ') ++p;
    char* end = nullptr;
    const unsigned long long value = strtoull(p, &end, 10);
    // Fields 4, 6 and 22 are stored, so a word there that is no number fails the read.
    if (end == p && field != 4 && field != 6 && field != 22) {
      // A field that is not a number (none is, today): skip the word.
      end = const_cast<char*>(strchr(p, ' '));
      if (end == nullptr) return false;
    } else if (end == p) {
      return false;
    }
    if (field == 4) stat->parent = static_cast<pid_t>(value);
    if (field == 6) stat->session = static_cast<pid_t>(value);
    if (field == 22) stat->start = value;
    p = end;
  }
  return true;
}

bool ReadProcStat(pid_t pid, ProcStat* stat) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  return ReadProcStatAt(AT_FDCWD, path, stat);
}

// Only a found value is kept: after a failure bootTime is still -1 and the next call reads again.
long long BootTime() {
  static long long bootTime = -1;
  if (bootTime >= 0) return bootTime;
  FILE* f = fopen("/proc/stat", "re");
  if (f == nullptr) return -1;
  char line[256];
  while (fgets(line, sizeof line, f) != nullptr)
    if (strncmp(line, "btime ", 6) == 0) bootTime = atoll(line + 6);
  fclose(f);
  return bootTime;
}

}  // namespace vyrctl
