/*
 * vyrwin32_guard.h: not part of Win32. A call run under fault protection, where Windows code
 * would use a structured exception handler (__try/__except) that POSIX has no form of.
 *
 * The library builds the same function for Windows from a vectored exception handler
 * (diagnostics/guarded_call_win32.h), so that one call serves both.
 */
#ifndef VYRWIN32_VYRWIN32_GUARD_H
#define VYRWIN32_VYRWIN32_GUARD_H

#include "win32_types.h"

/* The exception codes of the faults VyrWin32CallGuarded ends a routine for (Win32's values). */
#define EXCEPTION_DATATYPE_MISALIGNMENT 0x80000002UL
#define EXCEPTION_ACCESS_VIOLATION 0xC0000005UL
#define EXCEPTION_IN_PAGE_ERROR 0xC0000006UL
#define EXCEPTION_ILLEGAL_INSTRUCTION 0xC000001DUL
#define EXCEPTION_ARRAY_BOUNDS_EXCEEDED 0xC000008CUL
#define EXCEPTION_FLT_DENORMAL_OPERAND 0xC000008DUL
#define EXCEPTION_FLT_DIVIDE_BY_ZERO 0xC000008EUL
#define EXCEPTION_FLT_INEXACT_RESULT 0xC000008FUL
#define EXCEPTION_FLT_INVALID_OPERATION 0xC0000090UL
#define EXCEPTION_FLT_OVERFLOW 0xC0000091UL
#define EXCEPTION_FLT_STACK_CHECK 0xC0000092UL
#define EXCEPTION_FLT_UNDERFLOW 0xC0000093UL
#define EXCEPTION_INT_DIVIDE_BY_ZERO 0xC0000094UL
#define EXCEPTION_INT_OVERFLOW 0xC0000095UL
#define EXCEPTION_PRIV_INSTRUCTION 0xC0000096UL

VYRWIN32_BEGIN_DECLS

typedef void (*VYRWIN32_GUARDED_ROUTINE)(LPVOID lpContext);

/*
 * Runs lpRoutine(lpContext) on the calling thread. A fault the thread raises while the routine
 * runs (an access to memory it may not touch, an integer division by zero, an illegal or
 * privileged instruction, an enabled floating-point trap: SIGSEGV, SIGBUS, SIGFPE or SIGILL
 * raised by the kernel for the thread's own instruction) ends the routine at once: the call
 * returns the fault's exception code (EXCEPTION_ACCESS_VIOLATION and the others above). A
 * routine that returns gives 0.
 *
 * A routine ended by a fault is abandoned where it stood: its objects are not destroyed and
 * what it held (a lock, memory) is not released. The routine must not let a C++ exception
 * escape. Calls may nest: a fault ends the innermost routine.
 *
 * Everything else behaves as it does without a guard: faults of other threads, faults outside
 * a guarded routine, and these signals sent by kill, raise or sigqueue go to the handler the
 * program had installed before the first guarded call (its SA_SIGINFO form, its mask and
 * SA_RESETHAND are kept), else to the default action, which ends the process. The first call
 * installs the guard's handlers for the four signals, once for the process; a handler the
 * program installs after that replaces the guard for its signal. A fault on an exhausted stack
 * is not caught (the handler has no stack to run on unless the thread set up sigaltstack).
 */
VYRWIN32_API DWORD WINAPI VyrWin32CallGuarded(VYRWIN32_GUARDED_ROUTINE lpRoutine, LPVOID lpContext);

VYRWIN32_END_DECLS

#endif
