// The library's entry point: the loader calls it when the library is loaded and unloaded and
// when threads start and end.
#include <windows.h>

#include "diagnostics/error_text.h"
#ifdef _WIN32
#include "diagnostics/guarded_call_win32.h"
#endif

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      // Without its error-text slot the library cannot work: refuse to be loaded.
      g_vyrErrorTextSlot = TlsAlloc();
      if (g_vyrErrorTextSlot == TLS_OUT_OF_INDEXES) return FALSE;
      return TRUE;
    case DLL_THREAD_ATTACH:
      return TRUE;
    case DLL_THREAD_DETACH:
      VyrFreeThreadErrorText();
      return TRUE;
    case DLL_PROCESS_DETACH:
      // Other threads' buffers go with the process; the slot itself stays allocated.
      VyrFreeThreadErrorText();
#ifdef _WIN32
      // The vectored handler is code of this module: it must not outlive it.
      VyrReleaseCallGuard();
#endif
      return TRUE;
    default:
      return TRUE;
  }
}
