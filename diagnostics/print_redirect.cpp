// Print redirection and error texts.
//
// A thread that has set a print client handle sends what it prints through VyrPrint, with the
// handle, to the process-wide remote print function; threads without a handle print locally.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "VyrWin32Functions.h"
#include "diagnostics/error_text.h"
#ifdef _WIN32
#include "diagnostics/guarded_call_win32.h"
#endif

DWORD g_vyrErrorTextSlot = TLS_OUT_OF_INDEXES;

namespace {

// Allocated by the first SetPrintClientHandle of any thread; TLS_OUT_OF_INDEXES while none.
std::atomic<DWORD> g_printClientSlot{TLS_OUT_OF_INDEXES};
std::atomic<VyrRemotePrintFunction> g_remotePrint{nullptr};

// Where the error text goes when the thread has no buffer of its own (no slot, or no memory
// for one), so that a text is always returned.
thread_local char t_fallbackErrorText[kVyrErrorTextSize];

// One call of VyrPrint's print function, or of the remote one with its client handle.
struct PrintCall {
  void* handle;
  VyrPrintFunction print;
  void* first;
  void* second;
};

// Runs guarded: what the print function throws stays here too.
void RunPrintCall(void* context) {
  const PrintCall* call = static_cast<const PrintCall*>(context);
  try {
    if (call->handle == nullptr) {
      if (call->print != nullptr) call->print(call->first, call->second);
    } else {
      const VyrRemotePrintFunction remote = g_remotePrint.load();
      if (remote != nullptr) remote(call->handle, call->print, call->first, call->second);
    }
  } catch (...) {
  }
}

}  // namespace

void VyrPrint(VyrPrintFunction print, void* first, void* second) {
  // Printing never brings the caller down: an exception the print function throws, and a
  // fault it raises on this thread (a write through a bad pointer), end only the print call.
  PrintCall call{GetPrintClientHandle(), print, first, second};
  VyrWin32CallGuarded(&RunPrintCall, &call);
}

void* GetPrintClientHandle(void) {
  const DWORD slot = g_printClientSlot.load();
  if (slot == TLS_OUT_OF_INDEXES) return nullptr;
  return TlsGetValue(slot);
}

int SetPrintClientHandle(void* handle) {
  DWORD slot = g_printClientSlot.load();
  if (slot == TLS_OUT_OF_INDEXES) {
    // Two threads may get here at once: one slot wins, the other is given back.
    const DWORD mine = TlsAlloc();
    if (mine != TLS_OUT_OF_INDEXES) {
      DWORD expected = TLS_OUT_OF_INDEXES;
      if (g_printClientSlot.compare_exchange_strong(expected, mine)) {
        slot = mine;
      } else {
        TlsFree(mine);
        slot = expected;
      }
    }
  }
  if (slot != TLS_OUT_OF_INDEXES) TlsSetValue(slot, handle);
  return 0;
}

void ResetPrintClientHandle(void) {
  const DWORD slot = g_printClientSlot.exchange(TLS_OUT_OF_INDEXES);
  if (slot != TLS_OUT_OF_INDEXES) TlsFree(slot);
}

void SetRemoteVyrPrintFunction(VyrRemotePrintFunction remote) { g_remotePrint.store(remote); }

char* VyrWin32ErrorDesc(DWORD code) {
  char* buffer = nullptr;
  if (g_vyrErrorTextSlot != TLS_OUT_OF_INDEXES) {
    buffer = static_cast<char*>(TlsGetValue(g_vyrErrorTextSlot));
    if (buffer == nullptr) {
      buffer = static_cast<char*>(std::malloc(kVyrErrorTextSize));
      if (buffer != nullptr && !TlsSetValue(g_vyrErrorTextSlot, buffer)) {
        std::free(buffer);
        buffer = nullptr;
      }
    }
  }
  if (buffer == nullptr) buffer = t_fallbackErrorText;

  // Inserts are left as they stand: no arguments are passed for them, and a system text
  // with inserts must not make the call read arguments that are not there.
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0x400, buffer, kVyrErrorTextSize, nullptr);
  if (n == 0) std::snprintf(buffer, kVyrErrorTextSize, "Error %d", static_cast<int>(code));
  return buffer;
}

void VyrFreeThreadErrorText() {
  if (g_vyrErrorTextSlot == TLS_OUT_OF_INDEXES) return;
  void* buffer = TlsGetValue(g_vyrErrorTextSlot);
  if (buffer != nullptr) {
    std::free(buffer);
    TlsSetValue(g_vyrErrorTextSlot, nullptr);
  }
}
