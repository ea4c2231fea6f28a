// Calls guarded against faults: what ends a guarded routine, and what reaches the program's own
// handlers and the default action as before. Each test case runs in a process of its own, so
// each makes the process's first guarded call itself.
#include <gtest/gtest.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/wait.h>
#include <windows.h>

#include <thread>

namespace {

__attribute__((no_sanitize_address, no_sanitize("undefined"))) void WriteThroughNull(void*) {
  volatile int* volatile target = nullptr;
  *target = 1;
}

__attribute__((no_sanitize("undefined"))) void DivideByZero(void*) {
  volatile int one = 1;
  volatile int zero = 0;
  volatile int quotient = one / zero;
  (void)quotient;
}

void ExecuteAnIllegalInstruction(void*) { __builtin_trap(); }

void Return(void* context) { *static_cast<int*>(context) = 1; }

// A guarded call inside a guarded routine: the inner fault ends the inner routine only.
void NestedFault(void* context) {
  *static_cast<DWORD*>(context) = VyrWin32CallGuarded(&WriteThroughNull, nullptr);
}

TEST(GuardedCall, AFaultEndsTheRoutineWithItsExceptionCode) {
  const struct {
    const char* what;
    VYRWIN32_GUARDED_ROUTINE routine;
    DWORD code;
  } cases[] = {
    {"write through null", &WriteThroughNull, EXCEPTION_ACCESS_VIOLATION},
    {"integer division by zero", &DivideByZero, EXCEPTION_INT_DIVIDE_BY_ZERO},
#if defined(__x86_64__) || defined(__i386__)
    {"illegal instruction", &ExecuteAnIllegalInstruction, EXCEPTION_ILLEGAL_INSTRUCTION},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.code, VyrWin32CallGuarded(c.routine, nullptr));
  }
  int returned = 0;
  EXPECT_EQ(0u, VyrWin32CallGuarded(&Return, &returned));
  EXPECT_EQ(1, returned);
  DWORD inner = 0;
  EXPECT_EQ(0u, VyrWin32CallGuarded(&NestedFault, &inner));
  EXPECT_EQ(EXCEPTION_ACCESS_VIOLATION, inner);
  // The signal the fault came with is not left blocked.
  sigset_t mask;
  ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, nullptr, &mask));
  EXPECT_FALSE(sigismember(&mask, SIGSEGV));
  EXPECT_FALSE(sigismember(&mask, SIGFPE));
}

// The program's own SIGSEGV handler, installed before the first guarded call.
sigjmp_buf g_programJump;
volatile sig_atomic_t g_programHandlerRuns = 0;
volatile sig_atomic_t g_programSawFault = 0;

void ProgramHandler(int, siginfo_t* info, void*) {
  g_programHandlerRuns = g_programHandlerRuns + 1;
  if (info->si_code > 0) {
    g_programSawFault = 1;
    siglongjmp(g_programJump, 1);
  }
}

void RaiseSegv(void*) { raise(SIGSEGV); }

TEST(GuardedCall, WhatIsNoFaultOfTheRoutineReachesTheProgramsHandler) {
  struct sigaction handler = {};
  handler.sa_sigaction = &ProgramHandler;
  handler.sa_flags = SA_SIGINFO;
  sigemptyset(&handler.sa_mask);
  ASSERT_EQ(0, sigaction(SIGSEGV, &handler, nullptr));
  ASSERT_EQ(EXCEPTION_ACCESS_VIOLATION, VyrWin32CallGuarded(&WriteThroughNull, nullptr));
  EXPECT_EQ(0, g_programHandlerRuns) << "the routine's fault is the guard's";

  // A SIGSEGV sent during a guarded routine is no fault of it: the program's handler gets it
  // and the routine goes on.
  EXPECT_EQ(0u, VyrWin32CallGuarded(&RaiseSegv, nullptr));
  EXPECT_EQ(1, g_programHandlerRuns);
  EXPECT_EQ(0, g_programSawFault);

  // A fault outside a guarded call, on this thread and on another one.
  if (sigsetjmp(g_programJump, 1) == 0) WriteThroughNull(nullptr);
  EXPECT_EQ(2, g_programHandlerRuns);
  EXPECT_EQ(1, g_programSawFault);
  g_programSawFault = 0;
  std::thread other([] {
    if (sigsetjmp(g_programJump, 1) == 0) WriteThroughNull(nullptr);
  });
  other.join();
  EXPECT_EQ(3, g_programHandlerRuns);
  EXPECT_EQ(1, g_programSawFault);
}

TEST(GuardedCallDeathTest, WithoutAHandlerOfTheProgramItEndsAsBefore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // As before: killed by the signal under its default action; under a sanitizer, whose handler
  // was there first, ended by that handler's report.
  struct sigaction before;
  ASSERT_EQ(0, sigaction(SIGSEGV, nullptr, &before));
  const bool byDefault = before.sa_handler == SIG_DFL;
  const auto endedAsBefore = [byDefault](int status) {
    return byDefault ? WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV : status != 0;
  };
  EXPECT_EXIT(
      {
        VyrWin32CallGuarded(&WriteThroughNull, nullptr);
        WriteThroughNull(nullptr);
      },
      endedAsBefore, "");
  EXPECT_EXIT(
      {
        VyrWin32CallGuarded(&DivideByZero, nullptr);
        VyrWin32CallGuarded(&RaiseSegv, nullptr);
      },
      endedAsBefore, "");
}

}  // namespace
