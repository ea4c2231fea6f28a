// environment.cpp: the process environment, with Win32's case-blind names.
//
// The variables live in the real environ, so that libc and child processes see what the
// caller set. Win32 names differ in case only as spelling: "Path" and "PATH" are one variable.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "kernel32/base/base_internal.h"

extern char** environ;

namespace vyrwin32 {
namespace {

// The length of the name part of an environ entry; a leading '=' belongs to the name, as in
// Win32's hidden "=C:" variables.
size_t NameLength(const char* entry) {
  const char* eq = strchr(entry + (entry[0] == '=' ? 1 : 0), '=');
  return eq != nullptr ? static_cast<size_t>(eq - entry) : strlen(entry);
}

bool ValidName(const char* name) {
  return name != nullptr && name[0] != '\0' && strchr(name + 1, '=') == nullptr;
}

}  // namespace

bool LookupEnvironmentLocked(const char* name, std::string* value) {
  size_t len = strlen(name);
  const char* folded = nullptr;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (NameLength(*e) != len) continue;
    if (strncmp(*e, name, len) == 0) {
      *value = *e + len + 1;
      return true;
    }
    if (folded == nullptr && strncasecmp(*e, name, len) == 0) folded = *e;
  }
  if (folded == nullptr) return false;
  *value = folded + len + 1;
  return true;
}

}  // namespace vyrwin32

using vyrwin32::EnvironmentLock;
using vyrwin32::LookupEnvironmentLocked;

extern "C" {

VYRWIN32_API DWORD WINAPI GetEnvironmentVariableA(LPCSTR lpName, LPSTR lpBuffer, DWORD nSize) {
  if (lpName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string value;
  bool found;
  {
    std::lock_guard<std::mutex> lock(EnvironmentLock());
    found = vyrwin32::ValidName(lpName) && LookupEnvironmentLocked(lpName, &value);
  }
  if (!found) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  if (lpBuffer == nullptr || value.size() >= nSize) return static_cast<DWORD>(value.size() + 1);
  memcpy(lpBuffer, value.c_str(), value.size() + 1);
  return static_cast<DWORD>(value.size());
}

VYRWIN32_API BOOL WINAPI SetEnvironmentVariableA(LPCSTR lpName, LPCSTR lpValue) {
  if (!vyrwin32::ValidName(lpName)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(EnvironmentLock());
  // Every spelling of the name is the same variable: drop them all, then set the new one.
  size_t len = strlen(lpName);
  std::vector<std::string> spellings;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    if (vyrwin32::NameLength(*e) == len && strncasecmp(*e, lpName, len) == 0)
      spellings.emplace_back(*e, len);
  for (const std::string& s : spellings) unsetenv(s.c_str());
  const bool failed = lpValue != nullptr && setenv(lpName, lpValue, 1) != 0;
  const int err = errno;
  // Readers that keep settings look again (core.h), whether or not the new value was set.
  vyrwin32::EnvironmentChanged();
  if (failed) {
    SetLastError(vyrwin32::ErrorFromErrno(err));
    return FALSE;
  }
  return TRUE;
}

VYRWIN32_API DWORD WINAPI ExpandEnvironmentStringsA(LPCSTR lpSrc, LPSTR lpDst, DWORD nSize) {
  if (lpSrc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string out;
  {
    std::lock_guard<std::mutex> lock(EnvironmentLock());
    const char* p = lpSrc;
    while (*p != '\0') {
      if (*p != '%') {
        out += *p++;
        continue;
      }
      const char* close = strchr(p + 1, '%');
      if (close == nullptr) {  // a lone '%' stays as it stands
        out += p;
        break;
      }
      std::string name(p + 1, close);
      std::string value;
      if (!name.empty() && vyrwin32::ValidName(name.c_str()) &&
          LookupEnvironmentLocked(name.c_str(), &value)) {
        out += value;
        p = close + 1;
      } else {
        // Not a variable ("%%" included): the reference stays as it stands.
        out.append(p, close + 1);
        p = close + 1;
      }
    }
  }
  DWORD needed = static_cast<DWORD>(out.size() + 1);
  if (lpDst != nullptr && needed <= nSize) {
    memcpy(lpDst, out.c_str(), needed);
  } else {
    // Too small: the size needed comes back; no cut-off text can pass for the expansion.
    if (lpDst != nullptr && nSize > 0) lpDst[0] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
  }
  return needed;
}

}  // extern "C"
