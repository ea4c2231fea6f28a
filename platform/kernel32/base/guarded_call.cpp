// guarded_call.cpp: VyrWin32CallGuarded, a routine run under fault protection
// (vyrwin32_guard.h). Each guarded call leaves a jump buffer for its thread; the handlers of the
// four fault signals jump back to it when the kernel raised the signal for that thread's own
// instruction, and pass everything else on to the handler the program had before.
#include <errno.h>
#include <setjmp.h>
#include <signal.h>

#include <mutex>

#include "vyrwin32_guard.h"

namespace {

// The innermost guarded call of the thread. Initial-exec TLS: reading it in a signal handler
// never allocates.
struct GuardFrame {
  sigjmp_buf jump;
  GuardFrame* outer;
  DWORD code;
};
__attribute__((tls_model("initial-exec"))) thread_local GuardFrame* t_frame = nullptr;

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];

// What each signal did before the guard's handlers were installed, in kSignals' order.
struct sigaction g_previous[kSignalCount];
std::once_flag g_installOnce;

int SlotOf(int sig) {
  for (int i = 0; i < kSignalCount; ++i) {
    if (kSignals[i] == sig) return i;
  }
  return 0;
}

// The Win32 exception code of a fault, by signal and the kernel's reason for it.
DWORD ExceptionCode(int sig, int reason) {
  switch (sig) {
    case SIGBUS:
      return reason == BUS_ADRALN ? EXCEPTION_DATATYPE_MISALIGNMENT : EXCEPTION_IN_PAGE_ERROR;
    case SIGFPE:
      switch (reason) {
        case FPE_INTDIV:
          return EXCEPTION_INT_DIVIDE_BY_ZERO;
        case FPE_INTOVF:
          return EXCEPTION_INT_OVERFLOW;
        case FPE_FLTDIV:
          return EXCEPTION_FLT_DIVIDE_BY_ZERO;
        case FPE_FLTOVF:
          return EXCEPTION_FLT_OVERFLOW;
        case FPE_FLTUND:
          return EXCEPTION_FLT_UNDERFLOW;
        case FPE_FLTRES:
          return EXCEPTION_FLT_INEXACT_RESULT;
        case FPE_FLTSUB:
          return EXCEPTION_ARRAY_BOUNDS_EXCEEDED;
        default:
          return EXCEPTION_FLT_INVALID_OPERATION;
      }
    case SIGILL:
      return reason == ILL_PRVOPC || reason == ILL_PRVREG ? EXCEPTION_PRIV_INSTRUCTION
                                                          : EXCEPTION_ILLEGAL_INSTRUCTION;
    default:
      return EXCEPTION_ACCESS_VIOLATION;
  }
}

// The signal as the process would have had it without the guard.
void PassOn(int sig, siginfo_t* info, void* context) {
  struct sigaction& previous = g_previous[SlotOf(sig)];
  // Sent by a process (kill, raise, sigqueue) rather than raised by a fault.
  const bool sent = info == nullptr || info->si_code <= 0;
  if (previous.sa_handler == SIG_IGN && sent) return;
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    const struct sigaction handler = previous;
    if ((handler.sa_flags & SA_RESETHAND) != 0) previous.sa_handler = SIG_DFL;
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &handler.sa_mask, &before);
    if ((handler.sa_flags & SA_SIGINFO) != 0) {
      handler.sa_sigaction(sig, info, context);
    } else {
      handler.sa_handler(sig);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return;
  }
  // The default action, which ends the process (a fault cannot be ignored either: the kernel
  // ends a process that ignores one). A fault happens again when the handler returns, a sent
  // signal is sent again; either then meets the default action.
  struct sigaction byDefault = {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  sigaction(sig, &byDefault, nullptr);
  if (sent) raise(sig);
}

void OnFaultSignal(int sig, siginfo_t* info, void* context) {
  GuardFrame* frame = t_frame;
  if (frame != nullptr && info != nullptr && info->si_code > 0) {
    frame->code = ExceptionCode(sig, info->si_code);
    siglongjmp(frame->jump, 1);
  }
  const int savedErrno = errno;
  PassOn(sig, info, context);
  errno = savedErrno;
}

void InstallHandlers() {
  for (int i = 0; i < kSignalCount; ++i) {
    // The program's handler is taken before ours goes in, so that a signal in between never
    // finds it missing.
    sigaction(kSignals[i], nullptr, &g_previous[i]);
    struct sigaction guard = {};
    guard.sa_sigaction = &OnFaultSignal;
    guard.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&guard.sa_mask);
    sigaction(kSignals[i], &guard, nullptr);
  }
}

}  // namespace

VYRWIN32_API DWORD WINAPI VyrWin32CallGuarded(VYRWIN32_GUARDED_ROUTINE lpRoutine,
                                              LPVOID lpContext) {
  std::call_once(g_installOnce, &InstallHandlers);
  GuardFrame frame;
  frame.outer = t_frame;
  frame.code = 0;
  // The signal mask is saved with the buffer: the jump back out of the handler unblocks the
  // signal it was delivered with.
  if (sigsetjmp(frame.jump, 1) != 0) {
    t_frame = frame.outer;
    return frame.code;
  }
  t_frame = &frame;
  lpRoutine(lpContext);
  t_frame = frame.outer;
  return 0;
}
