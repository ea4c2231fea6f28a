// last_error.cpp: the thread's last error code.
#include "core/core.h"

namespace {
thread_local DWORD t_last_error = ERROR_SUCCESS;
}

extern "C" {

VYRWIN32_API DWORD WINAPI GetLastError(void) { return t_last_error; }

VYRWIN32_API void WINAPI SetLastError(DWORD dwErrCode) { t_last_error = dwErrCode; }

}  // extern "C"
