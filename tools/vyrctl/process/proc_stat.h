// proc_stat.h: the one reader of a process's stat file (/proc/<pid>/stat) in the tools.
//
// The command name (field 2) is in parentheses and may hold anything, blanks and parentheses
// included, so the fields are counted from the last ')'. Every look at a process's parent,
// session or start time goes through here.
#ifndef VYRCTL_PROCESS_PROC_STAT_H
#define VYRCTL_PROCESS_PROC_STAT_H

#include <sys/types.h>

namespace vyrctl {

struct ProcStat {
  char name[16] = {};            // field 2: the command name (at most 15 characters)
  char state = 0;                // field 3: R, S, D, Z, T, ...
  pid_t parent = 0;              // field 4
  pid_t session = 0;             // field 6
  unsigned long long start = 0;  // field 22: clock ticks since boot
};

// The process's stat file, opened relative to dir (a /proc/<pid> folder, or AT_FDCWD with a
// full path); false when it cannot be read (the process has ended) or is malformed. owner (when
// given) gets the file's owner, which is the process's (as its /proc folder's).
bool ReadProcStatAt(int dir, const char* path, ProcStat* stat, uid_t* owner = nullptr);
// The same for a process id.
bool ReadProcStat(pid_t pid, ProcStat* stat);

// The machine's boot time (seconds since 1970, the "btime" line of /proc/stat, read once);
// -1 when it cannot be read.
long long BootTime();

}  // namespace vyrctl

#endif
