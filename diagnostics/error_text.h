// error_text.h: the per-thread error-text buffer behind VyrWin32ErrorDesc, reached through a
// thread-local-storage slot that the library's entry point allocates when it is loaded.
#ifndef VYRWIN32UTIL_DIAGNOSTICS_ERROR_TEXT_H
#define VYRWIN32UTIL_DIAGNOSTICS_ERROR_TEXT_H

#include <windows.h>

// Size of each thread's error-text buffer.
constexpr DWORD kVyrErrorTextSize = 512;

// The slot index; TLS_OUT_OF_INDEXES until the library has been loaded.
extern DWORD g_vyrErrorTextSlot;

// Frees the calling thread's error-text buffer, if it has one, and clears its slot.
void VyrFreeThreadErrorText();

#endif
