// quiet_thread.h: the registry's own threads (a store's transaction writer, the ender of kept
// read snapshots), which take no signal.
#ifndef VYRWIN32_ADVAPI32_REGISTRY_QUIET_THREAD_H
#define VYRWIN32_ADVAPI32_REGISTRY_QUIET_THREAD_H

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

namespace vyrwin32::reg {

// Starts fn on a detached thread with every signal blocked, whatever the caller's mask: a
// program that takes its signals in one thread of its own (sigwait, signalfd, a supervisor's
// SIGCHLD) blocks them in the threads it makes, and a thread the registry made earlier, on the
// program's first write or read, would otherwise take them. The caller's mask is left as it
// was. Throws as std::thread does when no thread can be made.
template <class F>
void StartQuietThread(F&& fn) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    std::thread(std::forward<F>(fn)).detach();
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace vyrwin32::reg

#endif
