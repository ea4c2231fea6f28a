// guarded_call_win32.cpp: VyrWin32CallGuarded on a vectored exception handler (Windows build
// only; see guarded_call_win32.h). The handler does not jump out of the system's exception
// dispatch: it sends the faulting thread, with the fault's context, to a landing function that
// jumps back to the guarded call, and lets the thread continue there.
#include "diagnostics/guarded_call_win32.h"

#include <atomic>

namespace {

// The innermost guarded call of a thread; the buffer is GCC's __builtin_setjmp's (five words).
struct GuardFrame {
  void* jump[5];
  GuardFrame* outer;
  DWORD code;
};

// The thread slot of the innermost frame, and the handler; both made by the first guarded call.
std::atomic<DWORD> g_frameSlot{TLS_OUT_OF_INDEXES};
std::atomic<PVOID> g_handler{nullptr};

bool IsHardwareFault(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_STACK_CHECK:
    case EXCEPTION_FLT_UNDERFLOW:
      return true;
    default:
      return false;
  }
}

GuardFrame* CurrentFrame() {
  const DWORD slot = g_frameSlot.load();
  if (slot == TLS_OUT_OF_INDEXES) return nullptr;
  // TlsGetValue clears the thread's last error, which the fault's other handlers may read.
  const DWORD lastError = GetLastError();
  GuardFrame* frame = static_cast<GuardFrame*>(TlsGetValue(slot));
  SetLastError(lastError);
  return frame;
}

// Where a faulting thread continues: back to its innermost guarded call.
[[noreturn]] void Land() { __builtin_longjmp(CurrentFrame()->jump, 1); }

LONG CALLBACK OnException(EXCEPTION_POINTERS* exception) {
  const DWORD code = exception->ExceptionRecord->ExceptionCode;
  if (!IsHardwareFault(code)) return EXCEPTION_CONTINUE_SEARCH;
  GuardFrame* frame = CurrentFrame();
  if (frame == nullptr) return EXCEPTION_CONTINUE_SEARCH;
  frame->code = code;
  // The landing function runs on the faulting stack, well below where the fault stood and
  // aligned as at a function's entry.
  CONTEXT* context = exception->ContextRecord;
#if defined(__x86_64__)
  context->Rsp = ((context->Rsp - 512) & ~static_cast<DWORD64>(15)) - 8;
  context->Rip = reinterpret_cast<DWORD64>(&Land);
#elif defined(__i386__)
  context->Esp = ((context->Esp - 512) & ~static_cast<DWORD>(15)) - 4;
  context->Eip = reinterpret_cast<DWORD>(&Land);
#else
#error "guarded calls know the registers of x86 and x86-64 only"
#endif
  return EXCEPTION_CONTINUE_EXECUTION;
}

// The slot and the handler, made once; false when either cannot be had.
bool Install() {
  if (g_frameSlot.load() == TLS_OUT_OF_INDEXES) {
    const DWORD mine = TlsAlloc();
    if (mine == TLS_OUT_OF_INDEXES) return false;
    DWORD expected = TLS_OUT_OF_INDEXES;
    if (!g_frameSlot.compare_exchange_strong(expected, mine)) TlsFree(mine);
  }
  if (g_handler.load() == nullptr) {
    // Last in the list: handlers the program added before see their faults first.
    PVOID mine = AddVectoredExceptionHandler(0, &OnException);
    if (mine == nullptr) return false;
    PVOID expected = nullptr;
    if (!g_handler.compare_exchange_strong(expected, mine)) RemoveVectoredExceptionHandler(mine);
  }
  return true;
}

}  // namespace

DWORD WINAPI VyrWin32CallGuarded(VYRWIN32_GUARDED_ROUTINE lpRoutine, LPVOID lpContext) {
  // Without its handler the routine runs unguarded, as it would have without the guard.
  if (!Install()) {
    lpRoutine(lpContext);
    return 0;
  }
  const DWORD slot = g_frameSlot.load();
  GuardFrame frame;
  frame.outer = static_cast<GuardFrame*>(TlsGetValue(slot));
  frame.code = 0;
  if (__builtin_setjmp(frame.jump) != 0) {
    TlsSetValue(slot, frame.outer);
    return frame.code;
  }
  TlsSetValue(slot, &frame);
  lpRoutine(lpContext);
  TlsSetValue(slot, frame.outer);
  return 0;
}

void VyrReleaseCallGuard() {
  PVOID handler = g_handler.exchange(nullptr);
  if (handler != nullptr) RemoveVectoredExceptionHandler(handler);
  const DWORD slot = g_frameSlot.exchange(TLS_OUT_OF_INDEXES);
  if (slot != TLS_OUT_OF_INDEXES) TlsFree(slot);
}
