// process.cpp: process handles (bound to their process through a pidfd), waiting, exit codes,
// termination, processor binding, and the reaper that collects children nobody waits for.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "kernel32/process/process_internal.h"

namespace vyrwin32::process {
namespace {

const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));

// This process's states by process id: children until they are collected, opened processes
// while some handle refers to them.
struct Registry {
  std::mutex mutex;
  std::unordered_map<pid_t, std::weak_ptr<ProcessState>> states;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: handles may close during exit
  return *r;
}

void Forget(const ProcessState* state) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.states.find(state->pid());
  if (it == r.states.end()) return;
  std::shared_ptr<ProcessState> s = it->second.lock();
  if (s == nullptr || s.get() == state) r.states.erase(it);
}

// Drops the entry of a child that has been collected when no state refers to it any more.
void ForgetCollected(pid_t pid) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.states.find(pid);
  if (it != r.states.end() && it->second.expired()) r.states.erase(it);
}

// The reaper: children whose handles are all closed while they run are collected here once
// they end (within kReapEveryMs), so that a long-lived launcher never leaves zombies. It keeps
// their process ids, not their pidfds: a launcher of a thousand tasks would otherwise hold a
// thousand descriptors, against the usual limit of 1,024, and every later child would copy and
// close them all when it starts. A child's id stays its own until it is collected; an ended
// child is collected only when its start time is the one recorded, so that the id of a child
// collected elsewhere in this process (waitpid(-1)) and given to a later one is left alone.
// One thread, started on first use, looks every kReapEveryMs while it has children to collect.
class Reaper {
 public:
  static Reaper& Get() {
    static Reaper* r = new Reaper;
    return *r;
  }

  void Adopt(pid_t pid, unsigned long long start_time) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) {
      try {
        std::thread(&Reaper::Run, this).detach();
      } catch (const std::system_error&) {
        return;  // no thread: the child is collected by whoever exits last, as without us
      }
      started_ = true;
    }
    // The thread sleeps without a deadline only while it has nothing to collect.
    if (children_.empty()) wake_.notify_one();
    children_[pid] = start_time;
  }

 private:
  static constexpr int kReapEveryMs = 100;

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (children_.empty())
        wake_.wait(lock);
      else
        wake_.wait_for(lock, std::chrono::milliseconds(kReapEveryMs));
      // One call tells whether any child has ended at all: a launcher of a thousand running
      // tasks then looks at each of them only when one of its children has ended.
      siginfo_t any = {};
      if (waitid(P_ALL, 0, &any, WEXITED | WNOHANG | WNOWAIT) == 0 && any.si_pid == 0) continue;
      for (auto it = children_.begin(); it != children_.end();)
        it = Collected(it->first, it->second) ? children_.erase(it) : std::next(it);
    }
  }

  // Whether the child is no longer in our care: collected now, or by someone else before.
  static bool Collected(pid_t pid, unsigned long long start_time) {
    siginfo_t si = {};
    if (waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) != 0)
      return errno != EINTR;                               // ECHILD: collected elsewhere
    if (si.si_pid == 0) return false;                      // still running
    if (ProcessStartTime(pid) != start_time) return true;  // the id is a later child's
    waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG);
    ForgetCollected(pid);
    return true;
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool started_ = false;
  std::unordered_map<pid_t, unsigned long long> children_;  // id -> start time
};

bool PidfdReadable(int pidfd, int timeout_ms) {
  struct pollfd p = {pidfd, POLLIN, 0};
  int r = poll(&p, 1, timeout_ms);
  return r > 0;
}

long long NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void SleepMs(long long ms) {
  struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// The processors this machine has: bits 0 to n-1.
unsigned long long PresentProcessors() {
  int n = get_nprocs_conf();
  if (n <= 0) n = 1;
  if (n >= 64) return ~0ULL;
  return (1ULL << n) - 1;
}

bool SetThreadsAffinity(pid_t pid, unsigned long long mask, DWORD* error) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c = 0; c < 64; ++c)
    if (mask & (1ULL << c)) CPU_SET(c, &set);
  std::vector<pid_t> tids;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* de = readdir(d))
      if (de->d_name[0] != '.') tids.push_back(static_cast<pid_t>(atoi(de->d_name)));
    closedir(d);
  }
  if (tids.empty()) tids.push_back(pid);
  bool any = false;
  for (pid_t tid : tids) {
    if (sched_setaffinity(tid, sizeof set, &set) == 0) {
      any = true;
      continue;
    }
    if (errno == ESRCH) continue;  // the thread ended meanwhile
    *error = errno == EINVAL ? ERROR_INVALID_PARAMETER : ErrorFromErrno(errno);
    return false;
  }
  if (!any) {
    *error = ERROR_ACCESS_DENIED;
    return false;
  }
  return true;
}

std::shared_ptr<ProcessObject> LookupProcess(HANDLE h, bool threads_too) {
  auto obj = LookupHandleAs<ProcessObject>(h);
  if (obj == nullptr || (!threads_too && std::string(obj->KindName()) != "Process")) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return obj;
}

}  // namespace

int PidfdOpen(pid_t pid, unsigned flags) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, flags));
}

int PidfdSendSignal(int pidfd, int sig, siginfo_t* info, unsigned flags) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, info, flags));
}

unsigned long long ProcessStartTime(pid_t pid) {
  // One read of the stat file into a buffer: this runs for every process opened by id.
  char path[32];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[1024];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  // The command name (field 2) is in parentheses and may hold anything; fields after it are
  // plain numbers separated by single blanks. The start time is field 22.
  const char* p = strrchr(text, ')');
  if (p == nullptr) return 0;
  for (int field = 2; field < 22; ++field) {
    p = strchr(p + 1, ' ');
    if (p == nullptr) return 0;
  }
  char* end = nullptr;
  const unsigned long long start = strtoull(p + 1, &end, 10);
  return end == p + 1 ? 0 : start;
}

ProcessState::~ProcessState() {
  if (pidfd_ >= 0) close(pidfd_);
}

bool ProcessState::CollectLocked() {
  if (exited_) return true;
  if (child_) {
    siginfo_t si = {};
    int r = waitid(P_PIDFD, static_cast<id_t>(pidfd_), &si, WEXITED | WNOHANG);
    if (r == 0 && si.si_pid == 0) return false;  // still running
    if (r == 0 && si.si_code == CLD_EXITED) {
      exit_code_ = static_cast<DWORD>(si.si_status);
    } else if (r == 0) {
      exit_code_ = terminated_ && si.si_status == SIGKILL
                       ? terminate_code_
                       : kSignalExitBase + static_cast<DWORD>(si.si_status);
    } else if (errno == ECHILD) {
      // Collected by someone else in this process (waitpid(-1)): the status is lost.
      exit_code_ = terminated_ ? terminate_code_ : 0;
    } else {
      return false;
    }
  } else {
    // Only a parent learns how a process ended; for others we know what we made of it.
    exit_code_ = terminated_ ? terminate_code_ : 0;
  }
  exited_ = true;
  if (child_) Forget(this);
  return true;
}

void ProcessState::KnowStartLocked() {
  if (start_time_ != kStartUnknown) return;
  if (exited_ || PidfdReadable(pidfd_, 0)) {
    start_time_ = 0;
    return;
  }
  const unsigned long long start = ProcessStartTime(pid_);
  // Read while the pidfd's process still ran, its id was its own: the time is that process's.
  start_time_ = PidfdReadable(pidfd_, 0) ? 0 : start;
}

unsigned long long ProcessState::start_time() {
  std::lock_guard<std::mutex> lock(mutex_);
  KnowStartLocked();
  return start_time_;
}

bool ProcessState::Exited() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (exited_) return true;
  if (!PidfdReadable(pidfd_, 0)) return false;
  return CollectLocked();
}

DWORD ProcessState::Wait(DWORD ms) {
  if (Exited()) return WAIT_OBJECT_0;
  if (ms == 0) return WAIT_TIMEOUT;
  long long deadline = ms == INFINITE ? 0 : NowMs() + ms;
  for (;;) {
    int timeout = -1;
    if (ms != INFINITE) {
      long long left = deadline - NowMs();
      if (left <= 0) return Exited() ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
      timeout = left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
    }
    struct pollfd p = {pidfd_, POLLIN, 0};
    int r = poll(&p, 1, timeout);
    if (r > 0 && Exited()) return WAIT_OBJECT_0;
    if (r > 0) SleepMs(1);  // readable but not collectable yet: do not spin
  }
}

DWORD ProcessState::ExitCode() {
  if (!Exited()) return STILL_ACTIVE;
  std::lock_guard<std::mutex> lock(mutex_);
  return exit_code_;
}

bool ProcessState::Terminate(DWORD code, DWORD* error) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (exited_ || (PidfdReadable(pidfd_, 0) && CollectLocked())) {
      *error = ERROR_ACCESS_DENIED;  // as Win32 answers for a process that has ended
      return false;
    }
    // Known before the end, so that another open of the ended process while it is not yet
    // collected finds this state, and the exit code given here, again.
    KnowStartLocked();
    if (PidfdSendSignal(pidfd_, SIGKILL, nullptr, 0) != 0) {
      *error = errno == ESRCH ? ERROR_ACCESS_DENIED : ErrorFromErrno(errno);
      return false;
    }
    terminated_ = true;
    terminate_code_ = code;
  }
  // SIGKILL cannot be caught; the end follows at once unless the process is stuck in the
  // kernel, and callers expect the process gone when this returns.
  Wait(5000);
  return true;
}

bool ProcessState::SetAffinity(unsigned long long mask, DWORD* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Holding the lock keeps a child from being collected (and its id reused) meanwhile.
  if (exited_ || PidfdReadable(pidfd_, 0)) {
    *error = ERROR_ACCESS_DENIED;
    return false;
  }
  return SetThreadsAffinity(pid_, mask, error);
}

// Whether a child whose handles are all closed goes to the reaper (VyrWin32SetChildReaping).
static std::atomic<bool> g_reap_children{true};

void ProcessState::ReleaseHandle() {
  if (handles_.fetch_sub(1) != 1 || !child_ || !g_reap_children.load(std::memory_order_relaxed))
    return;
  unsigned long long start = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (exited_ || (PidfdReadable(pidfd_, 0) && CollectLocked())) return;
    // The reaper knows the child by its id and start time. A child's start time is read only
    // now, when it is handed over (a launcher that collects its own children never reads it):
    // while the child runs its id is its own. One that ended meanwhile is collected here.
    KnowStartLocked();
    if (start_time_ == 0 && CollectLocked()) return;
    start = start_time_;
  }
  Reaper::Get().Adopt(pid_, start);
}

ProcessObject::ProcessObject(std::shared_ptr<ProcessState> state, DWORD access, bool thread)
    : state_(std::move(state)), access_(access), thread_(thread) {
  state_->AddHandle();
}

ProcessObject::~ProcessObject() { state_->ReleaseHandle(); }

std::string ProcessObject::InheritInfo() const {
  return std::to_string(state_->pid()) + ":" + std::to_string(access_);
}

std::shared_ptr<ProcessState> AddChild(pid_t pid, int pidfd) {
  auto state = std::make_shared<ProcessState>(pid, pidfd, true, ProcessState::kStartUnknown);
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.states[pid] = state;
  return state;
}

std::shared_ptr<ProcessState> OpenProcessState(pid_t pid, DWORD* error) {
  if (pid <= 0) {
    *error = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  std::shared_ptr<ProcessState> known;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.states.find(pid);
    if (it != r.states.end()) known = it->second.lock();
  }
  // A child stays registered until collected, so its id still names it; an opened process is
  // the same one only when its start time matches (the id may have been reused). One that
  // ended before its start time was read is not matched: it is opened afresh, as an ended one.
  if (known != nullptr) {
    const unsigned long long start = known->child() ? 0 : known->start_time();
    if (known->child() || (start != 0 && start == ProcessStartTime(pid))) return known;
  }
  int fd = PidfdOpen(pid, 0);
  if (fd < 0) {
    *error = errno == ESRCH || errno == EINVAL ? ERROR_INVALID_PARAMETER : ErrorFromErrno(errno);
    return nullptr;
  }
  auto state = std::make_shared<ProcessState>(pid, fd, false, ProcessState::kStartUnknown);
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::shared_ptr<ProcessState> current = r.states[pid].lock();
  if (current != nullptr && current->child()) return current;  // started meanwhile
  r.states[pid] = state;
  return state;
}

std::shared_ptr<KernelObject> RebuildInheritedProcess(int fd, const std::string& info,
                                                      bool thread) {
  pid_t pid = static_cast<pid_t>(atoi(info.c_str()));
  std::string::size_type colon = info.find(':');
  DWORD access = colon == std::string::npos
                     ? PROCESS_ALL_ACCESS
                     : static_cast<DWORD>(strtoul(info.c_str() + colon + 1, nullptr, 10));
  if (pid <= 0) return nullptr;
  auto state = std::make_shared<ProcessState>(pid, fd, false, ProcessStartTime(pid));
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.states[pid] = state;
  }
  return std::make_shared<ProcessObject>(state, access, thread);
}

}  // namespace vyrwin32::process

using vyrwin32::process::kCurrentProcess;
using vyrwin32::process::LookupProcess;

extern "C" {

VYRWIN32_API HANDLE WINAPI GetCurrentProcess(void) { return kCurrentProcess; }

VYRWIN32_API void WINAPI VyrWin32SetChildReaping(BOOL bCollect) {
  vyrwin32::process::g_reap_children.store(bCollect != FALSE, std::memory_order_relaxed);
}

VYRWIN32_API HANDLE WINAPI OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle,
                                       DWORD dwProcessId) {
  DWORD error = ERROR_SUCCESS;
  auto state = vyrwin32::process::OpenProcessState(static_cast<pid_t>(dwProcessId), &error);
  if (state == nullptr) {
    SetLastError(error);
    return nullptr;
  }
  // Rights that change the process need the right to signal it (same user, or privilege);
  // looking at a process and waiting for it do not.
  const DWORD kLookOnly =
      PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE | READ_CONTROL;
  // (The test signal comes first: it nearly always succeeds, and only a refusal needs the
  // look at whether the process has ended, which every account may open.)
  if ((dwDesiredAccess & ~kLookOnly) != 0 &&
      vyrwin32::process::PidfdSendSignal(state->pidfd(), 0, nullptr, 0) != 0 && errno == EPERM &&
      !state->Exited()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  auto obj = std::make_shared<vyrwin32::process::ProcessObject>(state, dwDesiredAccess, false);
  return vyrwin32::InsertHandle(std::move(obj), bInheritHandle != FALSE);
}

VYRWIN32_API BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
  if (lpExitCode == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (hProcess == kCurrentProcess) {
    *lpExitCode = STILL_ACTIVE;
    return TRUE;
  }
  auto obj = LookupProcess(hProcess, false);
  if (obj == nullptr) return FALSE;
  if ((obj->access() & (PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION)) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  *lpExitCode = obj->state()->ExitCode();
  return TRUE;
}

VYRWIN32_API DWORD WINAPI GetProcessId(HANDLE Process) {
  if (Process == kCurrentProcess) return static_cast<DWORD>(getpid());
  auto obj = LookupProcess(Process, false);
  if (obj == nullptr) return 0;
  return static_cast<DWORD>(obj->state()->pid());
}

VYRWIN32_API BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode) {
  if (hProcess == kCurrentProcess) _exit(static_cast<int>(uExitCode & 0xFF));
  auto obj = LookupProcess(hProcess, false);
  if (obj == nullptr) return FALSE;
  if ((obj->access() & PROCESS_TERMINATE) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  DWORD error = ERROR_SUCCESS;
  if (!obj->state()->Terminate(uExitCode, &error)) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

VYRWIN32_API BOOL WINAPI SetProcessAffinityMask(HANDLE hProcess, DWORD_PTR dwProcessAffinityMask) {
  unsigned long long mask = dwProcessAffinityMask;
  if (mask == 0 || (mask & ~vyrwin32::process::PresentProcessors()) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD error = ERROR_SUCCESS;
  if (hProcess == kCurrentProcess) {
    if (!vyrwin32::process::SetThreadsAffinity(getpid(), mask, &error)) {
      SetLastError(error);
      return FALSE;
    }
    return TRUE;
  }
  auto obj = LookupProcess(hProcess, false);
  if (obj == nullptr) return FALSE;
  if ((obj->access() & PROCESS_SET_INFORMATION) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (!obj->state()->SetAffinity(mask, &error)) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

VYRWIN32_API BOOL WINAPI GetProcessAffinityMask(HANDLE hProcess, PDWORD_PTR lpProcessAffinityMask,
                                                PDWORD_PTR lpSystemAffinityMask) {
  if (lpProcessAffinityMask == nullptr || lpSystemAffinityMask == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  pid_t pid = getpid();
  if (hProcess != kCurrentProcess) {
    auto obj = LookupProcess(hProcess, false);
    if (obj == nullptr) return FALSE;
    if (obj->state()->Exited()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    pid = obj->state()->pid();
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(pid, sizeof set, &set) != 0) {
    SetLastError(vyrwin32::ErrorFromErrno(errno));
    return FALSE;
  }
  unsigned long long mask = 0;
  for (int c = 0; c < 64; ++c)
    if (CPU_ISSET(c, &set)) mask |= 1ULL << c;
  *lpProcessAffinityMask = static_cast<DWORD_PTR>(mask);
  *lpSystemAffinityMask = static_cast<DWORD_PTR>(vyrwin32::process::PresentProcessors());
  return TRUE;
}

VYRWIN32_API DWORD WINAPI WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds,
                                                BOOL bAlertable) {
  (void)bAlertable;  // nothing here queues APCs, so an alertable wait is a plain one
  if (hHandle == kCurrentProcess) {
    // The calling process does not end while it waits for itself.
    if (dwMilliseconds == INFINITE)
      for (;;) pause();
    vyrwin32::process::SleepMs(dwMilliseconds);
    return WAIT_TIMEOUT;
  }
  std::shared_ptr<vyrwin32::KernelObject> obj = vyrwin32::LookupHandle(hHandle);
  if (obj == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  if (auto p = std::dynamic_pointer_cast<vyrwin32::process::ProcessObject>(obj)) {
    if ((p->access() & SYNCHRONIZE) == 0) {
      SetLastError(ERROR_ACCESS_DENIED);
      return WAIT_FAILED;
    }
    return p->state()->Wait(dwMilliseconds);
  }
  DWORD result = WAIT_FAILED;
  if (vyrwin32::process::WaitEvent(obj, dwMilliseconds, &result)) return result;
  // Files and the other kinds without a pending operation are signalled.
  return WAIT_OBJECT_0;
}

VYRWIN32_API DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  return WaitForSingleObjectEx(hHandle, dwMilliseconds, FALSE);
}

}  // extern "C"
