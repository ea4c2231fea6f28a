// system.cpp: Sleep, the process id and the clocks.
#include <errno.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include "kernel32/base/base_internal.h"

namespace {

uint64_t Nanoseconds(clockid_t clock) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

extern "C" {

VYRWIN32_API void WINAPI Sleep(DWORD dwMilliseconds) {
  if (dwMilliseconds == 0) {
    sched_yield();  // Sleep(0) gives up the rest of the time slice
    return;
  }
  if (dwMilliseconds == INFINITE) {
    for (;;) pause();
  }
  struct timespec left;
  left.tv_sec = dwMilliseconds / 1000;
  left.tv_nsec = static_cast<long>(dwMilliseconds % 1000) * 1000000L;
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

VYRWIN32_API DWORD WINAPI GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }

// Milliseconds since the system started, suspended time included, as Win32 counts them.
VYRWIN32_API ULONGLONG WINAPI GetTickCount64(void) {
  return Nanoseconds(CLOCK_BOOTTIME) / 1000000ull;
}

VYRWIN32_API DWORD WINAPI GetTickCount(void) { return static_cast<DWORD>(GetTickCount64()); }

VYRWIN32_API BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount) {
  if (lpPerformanceCount == nullptr) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  lpPerformanceCount->QuadPart = static_cast<LONGLONG>(Nanoseconds(CLOCK_MONOTONIC));
  return TRUE;
}

VYRWIN32_API BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency) {
  if (lpFrequency == nullptr) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  lpFrequency->QuadPart = 1000000000LL;  // the counter counts nanoseconds
  return TRUE;
}

}  // extern "C"
