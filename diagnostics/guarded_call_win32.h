// guarded_call_win32.h: VyrWin32CallGuarded for the Windows build, where the platform layer's
// function (platform/include/vyrwin32_guard.h, whose contract this one keeps) does not exist:
// mingw-w64's GCC has no __try, so it is built on a vectored exception handler.
//
// Differences that follow from the vectored handler: it sees a fault before any frame-based
// handler does, so a routine's own __try around a fault (code built by another compiler) does
// not get it first; a handler the program added in front (AddVectoredExceptionHandler with
// First set) sees it before the guard. Only the hardware faults of the contract are caught:
// exceptions raised by RaiseException (C++ exceptions among them on x86-64) pass on unseen.
#ifndef VYR_DIAGNOSTICS_GUARDED_CALL_WIN32_H
#define VYR_DIAGNOSTICS_GUARDED_CALL_WIN32_H

#include <windows.h>

typedef void (*VYRWIN32_GUARDED_ROUTINE)(LPVOID lpContext);

DWORD WINAPI VyrWin32CallGuarded(VYRWIN32_GUARDED_ROUTINE lpRoutine, LPVOID lpContext);

// Removes the vectored handler and frees its thread slot; for the library's unloading, after
// which no guarded call may run.
void VyrReleaseCallGuard();

#endif
