// text_conversion.cpp: copies of zero-terminated texts converted between the ANSI code page and
// wide (UTF-16) characters, in memory the caller releases with GlobalFree.
#include <windows.h>

#include <climits>
#include <cstring>
#include <string>

#include "VyrWin32Functions.h"
#include "diagnostics/error_code_text.h"

namespace {

constexpr WORD kErrorEvent = 1;  // EVENTLOG_ERROR_TYPE

}  // namespace

extern "C" {

VYRWIN32UTIL_API WCHAR* VyrMultiByteToWideChar(const char* text) {
  if (text == nullptr) return nullptr;
  const size_t length = std::strlen(text);
  // One ANSI byte never gives more than one UTF-16 unit, so length + 1 units hold the copy.
  // The conversion counts in int; a text beyond that cannot be converted at all.
  if (length >= static_cast<size_t>(INT_MAX)) {
    HarvelReportEvent1(kErrorEvent, VYR_EVENT_CONVERSION_FAILED,
                       vyr_diag::ErrorCodeText(ERROR_INVALID_PARAMETER).c_str());
    return nullptr;
  }
  WCHAR* buffer = static_cast<WCHAR*>(GlobalAlloc(GMEM_ZEROINIT, (length + 1) * 2));
  if (buffer == nullptr) {
    HarvelReportEvent1(kErrorEvent, VYR_EVENT_CONVERSION_ALLOC,
                       vyr_diag::ErrorCodeText(GetLastError()).c_str());
    return nullptr;
  }
  if (MultiByteToWideChar(CP_ACP, 0, text, -1, buffer, static_cast<int>(length + 1)) == 0) {
    const DWORD error = GetLastError();
    HarvelReportEvent1(kErrorEvent, VYR_EVENT_CONVERSION_FAILED,
                       vyr_diag::ErrorCodeText(error).c_str());
    GlobalFree(buffer);
    return nullptr;
  }
  return buffer;
}

VYRWIN32UTIL_API char* VyrWideCharToMultiByte(const WCHAR* text) {
  if (text == nullptr) return nullptr;
  const int size = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size == 0) {
    // The description is taken before anything else can change the thread's last error.
    HarvelReportEvent1(kErrorEvent, VYR_EVENT_CONVERSION_FAILED, VyrWin32ErrorDesc(GetLastError()));
    return nullptr;
  }
  char* buffer = static_cast<char*>(GlobalAlloc(GMEM_ZEROINIT, static_cast<SIZE_T>(size) + 1));
  if (buffer == nullptr) {
    HarvelReportEvent1(kErrorEvent, VYR_EVENT_CONVERSION_ALLOC,
                       vyr_diag::ErrorCodeText(GetLastError()).c_str());
    return nullptr;
  }
  if (WideCharToMultiByte(CP_ACP, 0, text, -1, buffer, size, nullptr, nullptr) == 0) {
    HarvelReportEvent1(kErrorEvent, VYR_EVENT_CONVERSION_FAILED, VyrWin32ErrorDesc(GetLastError()));
    GlobalFree(buffer);
    return nullptr;
  }
  return buffer;
}

}  // extern "C"
