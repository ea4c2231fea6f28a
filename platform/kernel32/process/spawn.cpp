// spawn.cpp: CreateProcessA on posix_spawn.
//
// posix_spawn keeps the start safe in a multi-threaded process (no code of ours runs between
// fork and exec) and reports a failed exec back to us. The child receives exactly: its standard
// input, output and error; with bInheritHandles, the descriptors of the inheritable handles at
// 3, 4, ...; nothing else (every other descriptor is closed in the child). The handle values and
// what the child's platform layer needs to rebuild them travel in kInheritVariable.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "kernel32/process/process_internal.h"

namespace vyrwin32::process {
namespace {

// Descriptors made for one start, closed when it is done.
struct TempFds {
  std::vector<int> fds;
  ~TempFds() {
    for (int fd : fds) close(fd);
  }
  // A close-on-exec copy of fd at or above floor, or -1.
  int Dup(int fd, int floor) {
    int d = fcntl(fd, F_DUPFD_CLOEXEC, floor);
    if (d >= 0) fds.push_back(d);
    return d;
  }
};

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ParentOf(const std::string& path) {
  std::string::size_type slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Win32's answer for a program file that cannot be started, from what exec or stat said.
DWORD ProgramError(int err, const std::string& path) {
  switch (err) {
    case ENOENT: {
      struct stat st;
      if (stat(path.c_str(), &st) == 0) return ERROR_BAD_EXE_FORMAT;  // its interpreter is missing
      return IsDirectory(ParentOf(path)) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    }
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case ENOEXEC:
    case ELIBBAD:
    case EINVAL:
      return ERROR_BAD_EXE_FORMAT;
    case ETXTBSY:
      return ERROR_SHARING_VIOLATION;
    case E2BIG:
      return ERROR_INVALID_PARAMETER;
    default:
      return ErrorFromErrno(err);
  }
}

bool IsInheritEntry(const std::string& entry) {
  size_t n = sizeof(kInheritVariable) - 1;
  return entry.compare(0, n, kInheritVariable) == 0 && entry.size() > n && entry[n] == '=';
}

std::vector<std::string> ChildEnvironment(LPVOID block, DWORD flags) {
  std::vector<std::string> env;
  if (block == nullptr) {
    env = EnvironmentSnapshot();  // under the lock: another thread may be changing it
  } else if (flags & CREATE_UNICODE_ENVIRONMENT) {
    for (const char16_t* p = static_cast<const char16_t*>(block); *p != 0;) {
      size_t n = 0;
      while (p[n] != 0) ++n;
      std::string entry;
      Utf16ToUtf8(std::u16string_view(p, n), &entry, LoneSurrogate::kEncode);
      env.push_back(std::move(entry));
      p += n + 1;
    }
  } else {
    for (const char* p = static_cast<const char*>(block); *p != '\0'; p += strlen(p) + 1)
      env.emplace_back(p);
  }
  // A list meant for this process (or left over from a parent) never reaches the child.
  std::vector<std::string> out;
  for (std::string& e : env)
    if (!IsInheritEntry(e)) out.push_back(std::move(e));
  return out;
}

int Spawn(const SpawnPlan& plan, pid_t* pid) {
  // A child that must be born in a control group is started by clone3, which can place it;
  // where that cannot be done (-1), it starts here as any other.
  if (ChildCgroupSet()) {
    const int err = SpawnInChildCgroup(plan, pid);
    if (err >= 0) return err;
  }
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  int err = posix_spawn_file_actions_init(&fa);
  if (err != 0) return err;
  err = posix_spawnattr_init(&attr);
  if (err != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return err;
  }
  for (const auto& [from, to] : plan.dups)
    if (err == 0) err = posix_spawn_file_actions_adddup2(&fa, from, to);
  if (err == 0 && !plan.cwd.empty())
    err = posix_spawn_file_actions_addchdir_np(&fa, plan.cwd.c_str());
  if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&fa, plan.first_closed);

  // A fresh program starts with every signal at its default and none blocked, whatever this
  // process ignores or blocks.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  if (err == 0) err = posix_spawnattr_setsigmask(&attr, &none);
  if (err == 0) err = posix_spawnattr_setsigdefault(&attr, &all);
  if (err == 0) err = posix_spawnattr_setpgroup(&attr, 0);
  if (err == 0)
    err = posix_spawnattr_setflags(
        &attr,
        static_cast<short>(plan.attr_flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));

  std::vector<char*> argv;
  for (const std::string& a : plan.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : plan.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  if (err == 0) err = posix_spawn(pid, plan.program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return err;
}

// The program, its arguments and its working folder, checked as CreateProcessA checks them;
// ERROR_SUCCESS or the error the call gives.
DWORD PlanProgram(LPCSTR applicationName, LPSTR commandLine, LPCSTR currentDirectory,
                  SpawnPlan* plan) {
  // The arguments: the command line split as the program's start-up code would; without one,
  // the application name alone (taken whole, blanks and all).
  if (commandLine != nullptr) plan->argv = SplitCommandLine(commandLine);
  std::string program;
  if (applicationName != nullptr) {
    program = applicationName;
  } else if (!plan->argv.empty()) {
    program = plan->argv[0];
  }
  if (plan->argv.empty()) plan->argv.push_back(applicationName != nullptr ? applicationName : "");
  plan->program = NativePath(program.c_str());
  if (plan->program.empty()) {
    // An empty application name is a path that leads nowhere; a command line without a first
    // token names no program file at all.
    return applicationName != nullptr ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
  }
  // A relative program name is the caller's, not the child's, relative path.
  char here[PATH_MAX];
  if (plan->program[0] != '/' && getcwd(here, sizeof here) != nullptr)
    plan->program = std::string(here) + "/" + plan->program;

  if (currentDirectory != nullptr) {
    plan->cwd = NativePath(currentDirectory);
    if (plan->cwd.empty() || !IsDirectory(plan->cwd)) return ERROR_DIRECTORY;
  }

  struct stat st;
  if (stat(plan->program.c_str(), &st) != 0) return ProgramError(errno, plan->program);
  if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
  if (!S_ISREG(st.st_mode)) return ERROR_BAD_EXE_FORMAT;
  return ERROR_SUCCESS;
}

// The handles the child inherits, each at a descriptor of its own from 3 on, and the variable
// that tells the child which is which; ERROR_SUCCESS or the error the call gives.
DWORD PlanInheritedHandles(BOOL inheritHandles, SpawnPlan* plan, TempFds* temps) {
  std::vector<std::pair<HANDLE, std::shared_ptr<KernelObject>>> inherited;
  if (inheritHandles) {
    for (auto& entry : InheritableHandles())
      if (entry.second->InheritableFd() >= 0) inherited.push_back(entry);
  }
  const int floor = 3 + static_cast<int>(inherited.size());
  plan->first_closed = floor;
  // Every descriptor handed over is first copied above the range the child's descriptors take,
  // so that placing one never overwrites another still to be placed.
  std::string list;
  for (size_t i = 0; i < inherited.size(); ++i) {
    int d = temps->Dup(inherited[i].second->InheritableFd(), floor);
    if (d < 0) return ErrorFromErrno(errno);
    int target = 3 + static_cast<int>(i);
    plan->dups.emplace_back(d, target);
    list += ";" + std::to_string(reinterpret_cast<uintptr_t>(inherited[i].first)) + "," +
            std::to_string(target) + "," + inherited[i].second->KindName() + "," +
            HexEncode(inherited[i].second->InheritInfo());
  }
  if (!list.empty())
    plan->env.push_back(std::string(kInheritVariable) + "=" + std::to_string(getpid()) + list);
  return ERROR_SUCCESS;
}

// Standard input, output and error: the startup information's handles (STARTF_USESTDHANDLES),
// /dev/null for those without a descriptor and for a detached process; ERROR_SUCCESS or the
// error the call gives.
DWORD PlanStandardHandles(const STARTUPINFOA& startup, bool detached, SpawnPlan* plan,
                          TempFds* temps) {
  const bool use_std = (startup.dwFlags & STARTF_USESTDHANDLES) != 0;
  if (!use_std && !detached) return ERROR_SUCCESS;
  const int floor = plan->first_closed;
  int null_fd = -1;
  HANDLE std_handles[3] = {startup.hStdInput, startup.hStdOutput, startup.hStdError};
  for (int i = 0; i < 3; ++i) {
    int src = -1;
    if (use_std) {
      std::shared_ptr<KernelObject> obj = LookupHandle(std_handles[i]);
      if (obj != nullptr) src = obj->InheritableFd();
    }
    if (src < 0) {
      if (null_fd < 0) {
        int n = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (n < 0) return ErrorFromErrno(errno);
        null_fd = temps->Dup(n, floor);
        const int e = errno;
        close(n);
        if (null_fd < 0) return ErrorFromErrno(e);
      }
      plan->dups.emplace_back(null_fd, i);
    } else {
      int d = temps->Dup(src, floor);
      if (d < 0) return ErrorFromErrno(errno);
      plan->dups.emplace_back(d, i);
    }
  }
  return ERROR_SUCCESS;
}

}  // namespace

}  // namespace vyrwin32::process

extern "C" VYRWIN32_API BOOL WINAPI CreateProcessA(LPCSTR lpApplicationName, LPSTR lpCommandLine,
                                                   LPSECURITY_ATTRIBUTES lpProcessAttributes,
                                                   LPSECURITY_ATTRIBUTES lpThreadAttributes,
                                                   BOOL bInheritHandles, DWORD dwCreationFlags,
                                                   LPVOID lpEnvironment, LPCSTR lpCurrentDirectory,
                                                   LPSTARTUPINFOA lpStartupInfo,
                                                   LPPROCESS_INFORMATION lpProcessInformation) {
  using namespace vyrwin32;
  using namespace vyrwin32::process;
  if (lpStartupInfo == nullptr || lpProcessInformation == nullptr ||
      (lpApplicationName == nullptr && lpCommandLine == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }

  SpawnPlan plan;
  TempFds temps;
  const bool detached = (dwCreationFlags & DETACHED_PROCESS) != 0;
  DWORD planned = PlanProgram(lpApplicationName, lpCommandLine, lpCurrentDirectory, &plan);
  if (planned == ERROR_SUCCESS) {
    plan.env = ChildEnvironment(lpEnvironment, dwCreationFlags);
    planned = PlanInheritedHandles(bInheritHandles, &plan, &temps);
  }
  if (planned == ERROR_SUCCESS)
    planned = PlanStandardHandles(*lpStartupInfo, detached, &plan, &temps);
  if (planned != ERROR_SUCCESS) {
    SetLastError(planned);
    return FALSE;
  }

  // A detached process gets a session of its own, a new process group a group of its own:
  // either way the signals of the caller's terminal do not reach it.
  if (detached)
    plan.attr_flags = POSIX_SPAWN_SETSID;
  else if (dwCreationFlags & CREATE_NEW_PROCESS_GROUP)
    plan.attr_flags = POSIX_SPAWN_SETPGROUP;

  pid_t pid = 0;
  int err = Spawn(plan, &pid);
  if (err != 0) {
    SetLastError(err == ENOENT && !plan.cwd.empty() && !IsDirectory(plan.cwd)
                     ? ERROR_DIRECTORY
                     : ProgramError(err, plan.program));
    return FALSE;
  }
  // The child is not collected before we hold its pidfd, so its id cannot be reused meanwhile.
  int pidfd = PidfdOpen(pid, 0);
  if (pidfd < 0) {
    int e = errno;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    SetLastError(ErrorFromErrno(e));
    return FALSE;
  }
  std::shared_ptr<ProcessState> state = AddChild(pid, pidfd);
  bool inherit_process = lpProcessAttributes != nullptr && lpProcessAttributes->bInheritHandle;
  bool inherit_thread = lpThreadAttributes != nullptr && lpThreadAttributes->bInheritHandle;
  lpProcessInformation->hProcess = InsertHandle(
      std::make_shared<ProcessObject>(state, PROCESS_ALL_ACCESS, false), inherit_process);
  lpProcessInformation->hThread =
      InsertHandle(std::make_shared<ProcessObject>(state, THREAD_ALL_ACCESS, true), inherit_thread);
  lpProcessInformation->dwProcessId = static_cast<DWORD>(pid);
  // The main thread of a Linux process has the process's id as its thread id.
  lpProcessInformation->dwThreadId = static_cast<DWORD>(pid);
  return TRUE;
}
