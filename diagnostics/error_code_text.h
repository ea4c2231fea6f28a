// error_code_text.h: a Win32 error code as the library's event-log reports carry it, in signed
// decimal ("%d"): a code from 0x80000000 on (an NTSTATUS or HRESULT failure) reads negative,
// as the product's message texts and the tools that read the log expect.
#ifndef VYR_DIAGNOSTICS_ERROR_CODE_TEXT_H
#define VYR_DIAGNOSTICS_ERROR_CODE_TEXT_H

#include <windows.h>

#include <cstdio>
#include <string>

namespace vyr_diag {

inline std::string ErrorCodeText(DWORD code) {
  char text[12];  // any 32-bit value, sign and zero included
  std::snprintf(text, sizeof text, "%d", static_cast<int>(code));
  return text;
}

}  // namespace vyr_diag

#endif
