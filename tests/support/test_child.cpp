// vyr_test_child: a small program that tests start as a child process and that tells them what
// it received. It links the platform layer, so handles it inherited are rebuilt in it.
//
// Options run in the order given; after the last one the program exits with code 0. Started
// without arguments, a copy of the program reads its options from the file of its own path with
// ".args" added, one a line, when there is one (so that a program named by its path alone, as
// the library starts shutdown commands, can still be told what to do).
//
//   --report FILE       write the report below to FILE ("-": standard output)
//   --output FILE       from here on, standard output goes to FILE (created or truncated)
//   --append-output FILE
//                       from here on, standard output goes to the end of FILE (created when
//                       missing)
//   --stdout TEXT       write TEXT and a line feed to standard output
//   --stderr TEXT       write TEXT and a line feed to standard error
//   --cat               copy standard input to standard output until end of input
//   --sleep MS          sleep MS milliseconds
//   --exit N            exit at once with code N
//   --signal N          raise signal N (the default action, e.g. 9 kills the program); not
//                       on Windows
//   --crash 1           write through a null pointer (an access violation)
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
//   --setuid UID        become user UID (the program must run as root); not on Windows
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
//   pid=, ppid=, pgid=, sid=. On Windows: argc, argv, cwd, env, affinity and pid.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

extern char** environ;
#endif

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

bool WriteAll(HANDLE h, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    DWORD n = 0;
    if (!WriteFile(h, s.data() + done, static_cast<DWORD>(s.size() - done), &n, nullptr) || n == 0)
      return false;
    done += n;
  }
  return true;
}

// The standard streams: Win32's standard handles on Windows, the descriptors on Linux (the
// platform has no standard handles).
#ifdef _WIN32
HANDLE g_out = nullptr;  // where --output sent standard output
bool WriteStd(DWORD which, const std::string& s) {
  HANDLE h = which == STD_OUTPUT_HANDLE && g_out != nullptr ? g_out : GetStdHandle(which);
  return WriteAll(h, s);
}
bool ReadStdIn(char* buf, DWORD size, DWORD* n) {
  return ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, size, n, nullptr) && *n > 0;
}
#else
enum : DWORD { STD_OUTPUT_HANDLE = 1, STD_ERROR_HANDLE = 2 };
bool WriteStd(DWORD which, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = write(static_cast<int>(which), s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}
bool ReadStdIn(char* buf, DWORD size, DWORD* n) {
  for (;;) {
    ssize_t got = read(0, buf, size);
    if (got < 0 && errno == EINTR) continue;
    *n = got > 0 ? static_cast<DWORD>(got) : 0;
    return got > 0;
  }
}
#endif

void Say(const std::string& line) { WriteStd(STD_OUTPUT_HANDLE, line + "\n"); }
void Complain(const std::string& line) {
  WriteStd(STD_ERROR_HANDLE, "vyr_test_child: " + line + "\n");
}

std::string Report(const std::vector<std::string>& args) {
  std::string r;
  r += "argc=" + std::to_string(args.size()) + "\n";
  for (const std::string& a : args) r += "argv=" + Escape(a) + "\n";
#ifdef _WIN32
  char cwd[MAX_PATH + 1];
  const DWORD n = GetCurrentDirectoryA(sizeof cwd, cwd);
  r += "cwd=" + Escape(n > 0 && n < sizeof cwd ? cwd : "") + "\n";
  if (char* block = GetEnvironmentStringsA()) {
    for (const char* e = block; *e != '\0'; e += strlen(e) + 1)
      if (*e != '=') r += "env=" + Escape(e) + "\n";  // "=C:=C:\..." are the drives' folders
    FreeEnvironmentStringsA(block);
  }
  DWORD_PTR mask = 0, system = 0;
  std::string cpus;
  if (GetProcessAffinityMask(GetCurrentProcess(), &mask, &system)) {
    for (unsigned c = 0; c < 8 * sizeof mask; ++c) {
      if ((mask >> c & 1) == 0) continue;
      if (!cpus.empty()) cpus += ",";
      cpus += std::to_string(c);
    }
  }
  r += "affinity=" + cpus + "\n";
  r += "pid=" + std::to_string(GetCurrentProcessId()) + "\n";
#else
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
    ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
    if (len < 0) continue;  // closed meanwhile
    target[len] = '\0';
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
  r += "pid=" + std::to_string(GetCurrentProcessId()) + "\n";
  r += "ppid=" + std::to_string(getppid()) + "\n";
  r += "pgid=" + std::to_string(getpgid(0)) + "\n";
  r += "sid=" + std::to_string(getsid(0)) + "\n";
#endif
  return r;
}

HANDLE ParseHandle(const char* text) {
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(strtoull(text, nullptr, 0)));
}

// Opens FILE for writing: truncated, or positioned at its end; null on failure.
HANDLE OpenOutput(const char* path, bool append) {
  HANDLE h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  if (append) SetFilePointer(h, 0, nullptr, FILE_END);
  return h;
}

// The options of a copy started without arguments: "<own path>.args", one a line.
std::vector<std::string> OptionsFile(const std::string& self) {
  std::vector<std::string> options;
  std::ifstream in(self + ".args");
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    options.push_back(line);
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (argc == 1) {
    const std::vector<std::string> more = OptionsFile(argv[0]);
    args.insert(args.end(), more.begin(), more.end());
  }
  const size_t count = args.size();
  for (size_t i = 1; i < count; ++i) {
    const std::string& opt = args[i];
    bool has_value = i + 1 < count;
    if (opt == "--") break;
    if (opt == "--cat") {
      char buf[4096];
      DWORD n = 0;
      while (ReadStdIn(buf, sizeof buf, &n)) WriteStd(STD_OUTPUT_HANDLE, std::string(buf, n));
      continue;
    }
    if (!has_value) {
      Complain("option " + opt + " needs a value");
      return 120;
    }
    const char* value = args[++i].c_str();
    if (opt == "--report") {
      std::string r = Report(args);
      if (strcmp(value, "-") == 0) {
        WriteStd(STD_OUTPUT_HANDLE, r);
      } else {
        HANDLE h = OpenOutput(value, false);
        if (h == nullptr || !WriteAll(h, r)) {
          Complain(std::string("cannot write ") + value + ": " + std::to_string(GetLastError()));
          return 121;
        }
        CloseHandle(h);
      }
    } else if (opt == "--output" || opt == "--append-output") {
      HANDLE h = OpenOutput(value, opt == "--append-output");
      if (h == nullptr) {
        Complain(std::string("cannot write ") + value + ": " + std::to_string(GetLastError()));
        return 121;
      }
#ifdef _WIN32
      SetStdHandle(STD_OUTPUT_HANDLE, h);
      g_out = h;
#else
      // Descriptor 1 itself, so that what the program leaves to the C library goes there too.
      CloseHandle(h);
      int fd = open(
          value, O_WRONLY | O_CREAT | O_CLOEXEC | (opt == "--append-output" ? O_APPEND : O_TRUNC),
          0644);
      if (fd < 0 || dup2(fd, 1) < 0) {
        Complain(std::string("cannot write ") + value + ": " + strerror(errno));
        return 121;
      }
      close(fd);
#endif
    } else if (opt == "--stdout") {
      WriteStd(STD_OUTPUT_HANDLE, std::string(value) + "\n");
    } else if (opt == "--stderr") {
      WriteStd(STD_ERROR_HANDLE, std::string(value) + "\n");
    } else if (opt == "--sleep") {
      Sleep(static_cast<DWORD>(atol(value)));
    } else if (opt == "--exit") {
#ifdef _WIN32
      ExitProcess(static_cast<UINT>(atoi(value)));
#else
      _exit(atoi(value));
#endif
    } else if (opt == "--crash") {
      volatile int* nowhere = nullptr;
      *nowhere = atoi(value);
#ifndef _WIN32
    } else if (opt == "--signal") {
      signal(atoi(value), SIG_DFL);
      raise(atoi(value));
    } else if (opt == "--setuid") {
      if (setgid(static_cast<gid_t>(atoi(value))) != 0 ||
          setuid(static_cast<uid_t>(atoi(value))) != 0) {
        Complain(std::string("setuid ") + value + ": " + strerror(errno));
        return 122;
      }
#endif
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
      HANDLE h = CreateFileA(value, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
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
      Complain("unknown option " + opt);
      return 120;
    }
  }
  return 0;
}
