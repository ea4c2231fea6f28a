// vyr_test_child: a small program that tests start as a child process and that tells them what
// it received. It links the platform layer, so handles it inherited are rebuilt in it.
//
// Options run in the order given; after the last one the program exits with code 0.
//
//   --report FILE       write the report below to FILE ("-": standard output)
//   --output FILE       from here on, standard output goes to FILE (created or truncated)
//   --stdout TEXT       write TEXT and a line feed to standard output
//   --stderr TEXT       write TEXT and a line feed to standard error
//   --cat               copy standard input to standard output until end of input
//   --sleep MS          sleep MS milliseconds
//   --exit N            exit at once with code N
//   --signal N          raise signal N (the default action, e.g. 9 kills the program)
//   --handle H          report "handle H open" or "handle H closed" on standard output: whether
//                       H (decimal or 0x hex) is an open handle here (WaitForSingleObject(H, 0)
//                       does not fail)
//   --close-handle H    CloseHandle(H); report "close H ok" or "close H failed <error>"
//   --open-event NAME   OpenEventA(EVENT_MODIFY_STATE, FALSE, NAME); report "event NAME open"
//                       or "event NAME missing <error>"; a handle opened is kept
//   --create-event NAME CreateEventA(NULL, TRUE, FALSE, NAME), kept open; report
//                       "created NAME <error>" (0 for a new event, 183 for an existing one)
//                       or "create NAME failed <error>"
//   --touch FILE        create FILE (empty) once the options before it have run
//   --setuid UID        become user UID (the program must run as root)
//   --open-process PID:ACCESS
//                       OpenProcess(ACCESS, FALSE, PID) (numbers decimal or 0x hex); report
//                       "openprocess PID ok" or "openprocess PID failed <error>"
//   --                  ends the options: what follows is only reported (argv lines)
//
// Report (one item per line, "key=value"; in values, '%', CR and LF are written as %25, %0D and
// %0A so that every value stays on its line):
//   argc=N, argv=<each argument, one line each, in order>, cwd=<working directory>,
//   env=<NAME=value, one line per variable>, fd=<N> <target> (one line per open descriptor,
//   the target as /proc/self/fd shows it), affinity=<processor numbers, comma separated>,
//   pid=, ppid=, pgid=, sid=.
#include <windows.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace {

std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '%')
      out += "%25";
    else if (c == '\n')
      out += "%0A";
    else if (c == '\r')
      out += "%0D";
    else
      out += c;
  }
  return out;
}

std::string Report(int argc, char** argv) {
  std::string r;
  r += "argc=" + std::to_string(argc) + "\n";
  for (int i = 0; i < argc; ++i) r += "argv=" + Escape(argv[i]) + "\n";
  char cwd[PATH_MAX];
  r += "cwd=" + Escape(getcwd(cwd, sizeof cwd) != nullptr ? cwd : "") + "\n";
  for (char** e = environ; *e != nullptr; ++e) r += "env=" + Escape(*e) + "\n";
  // Descriptors: read the list first, then leave out the one the listing itself used.
  std::vector<int> fds;
  int listing = -1;
  if (DIR* d = opendir("/proc/self/fd")) {
    listing = dirfd(d);
    while (struct dirent* de = readdir(d)) {
      if (de->d_name[0] == '.') continue;
      int fd = atoi(de->d_name);
      if (fd != listing) fds.push_back(fd);
    }
    closedir(d);
  }
  for (int fd : fds) {
    char target[PATH_MAX];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n < 0) continue;  // closed meanwhile
    target[n] = '\0';
    r += "fd=" + std::to_string(fd) + " " + Escape(target) + "\n";
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  std::string cpus;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (!CPU_ISSET(c, &set)) continue;
      if (!cpus.empty()) cpus += ",";
      cpus += std::to_string(c);
    }
  }
  r += "affinity=" + cpus + "\n";
  r += "pid=" + std::to_string(getpid()) + "\n";
  r += "ppid=" + std::to_string(getppid()) + "\n";
  r += "pgid=" + std::to_string(getpgid(0)) + "\n";
  r += "sid=" + std::to_string(getsid(0)) + "\n";
  return r;
}

bool WriteAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

HANDLE ParseHandle(const char* text) {
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(strtoull(text, nullptr, 0)));
}

void Say(const std::string& line) { WriteAll(1, line + "\n"); }

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string opt = argv[i];
    bool has_value = i + 1 < argc;
    if (opt == "--") break;
    if (opt == "--cat") {
      char buf[4096];
      ssize_t n;
      while ((n = read(0, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) WriteAll(1, std::string(buf, static_cast<size_t>(n)));
      continue;
    }
    if (!has_value) {
      fprintf(stderr, "vyr_test_child: option %s needs a value\n", opt.c_str());
      return 120;
    }
    const char* value = argv[++i];
    if (opt == "--report") {
      std::string r = Report(argc, argv);
      if (strcmp(value, "-") == 0) {
        WriteAll(1, r);
      } else {
        int fd = open(value, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || !WriteAll(fd, r)) {
          fprintf(stderr, "vyr_test_child: cannot write %s: %s\n", value, strerror(errno));
          return 121;
        }
        close(fd);
      }
    } else if (opt == "--output") {
      int fd = open(value, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || dup2(fd, 1) < 0) {
        fprintf(stderr, "vyr_test_child: cannot write %s: %s\n", value, strerror(errno));
        return 121;
      }
      close(fd);
    } else if (opt == "--stdout") {
      WriteAll(1, std::string(value) + "\n");
    } else if (opt == "--stderr") {
      WriteAll(2, std::string(value) + "\n");
    } else if (opt == "--sleep") {
      long ms = atol(value);
      struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
      while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
      }
    } else if (opt == "--exit") {
      _exit(atoi(value));
    } else if (opt == "--signal") {
      signal(atoi(value), SIG_DFL);
      raise(atoi(value));
    } else if (opt == "--handle") {
      bool open = WaitForSingleObject(ParseHandle(value), 0) != WAIT_FAILED;
      Say(std::string("handle ") + value + (open ? " open" : " closed"));
    } else if (opt == "--close-handle") {
      if (CloseHandle(ParseHandle(value)))
        Say(std::string("close ") + value + " ok");
      else
        Say(std::string("close ") + value + " failed " + std::to_string(GetLastError()));
    } else if (opt == "--open-event") {
      HANDLE h = OpenEventA(EVENT_MODIFY_STATE, FALSE, value);
      if (h != nullptr)
        Say(std::string("event ") + value + " open");
      else
        Say(std::string("event ") + value + " missing " + std::to_string(GetLastError()));
    } else if (opt == "--create-event") {
      // The handle stays open until the program ends.
      HANDLE h = CreateEventA(nullptr, TRUE, FALSE, value);
      DWORD err = GetLastError();
      if (h != nullptr)
        Say(std::string("created ") + value + " " + std::to_string(err));
      else
        Say(std::string("create ") + value + " failed " + std::to_string(err));
    } else if (opt == "--touch") {
      int fd = open(value, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) close(fd);
    } else if (opt == "--setuid") {
      if (setgid(static_cast<gid_t>(atoi(value))) != 0 ||
          setuid(static_cast<uid_t>(atoi(value))) != 0) {
        fprintf(stderr, "vyr_test_child: setuid %s: %s\n", value, strerror(errno));
        return 122;
      }
    } else if (opt == "--open-process") {
      char* rest = nullptr;
      DWORD pid = static_cast<DWORD>(strtoul(value, &rest, 0));
      DWORD access = *rest == ':' ? static_cast<DWORD>(strtoul(rest + 1, nullptr, 0)) : 0;
      HANDLE h = OpenProcess(access, FALSE, pid);
      if (h != nullptr) {
        Say("openprocess " + std::to_string(pid) + " ok");
        CloseHandle(h);
      } else {
        Say("openprocess " + std::to_string(pid) + " failed " + std::to_string(GetLastError()));
      }
    } else {
      fprintf(stderr, "vyr_test_child: unknown option %s\n", opt.c_str());
      return 120;
    }
  }
  return 0;
}
