// The runtime support library: environment look-ups and %NAME% expansion on the process
// environment, and a group profile look-up that this build cannot answer.
#include "v40.h"

#include <windows.h>

#include <cstring>
#include <map>
#include <string>

namespace {

// One value per variable name and thread: a returned pointer stays valid until the same
// variable is looked up again on the same thread, so a caller that reads two variables
// before copying them is safe too.
thread_local std::map<std::string, std::string> t_values;

// The variable's value; false when it is not set. An empty value is a value.
bool ReadVariable(const char* name, std::string& value) {
  DWORD size = 256;
  std::string buffer;
  for (;;) {
    buffer.assign(size, '\0');
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableA(name, &buffer[0], size);
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
      value.clear();
      return true;
    }
    if (n < size) {
      value.assign(buffer.data(), n);
      return true;
    }
    // Too small: n is the size needed, terminating zero included.
    size = n + 1;
  }
}

std::string UpperName(const char* name) {
  std::string key(name);
  for (char& c : key) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return key;
}

}  // namespace

extern "C" {

V40_API const char* V40_CALL v40_getenv(const char* name) {
  if (name == nullptr || *name == '\0') return nullptr;
  std::string value;
  if (!ReadVariable(name, value)) return nullptr;
  std::string& kept = t_values[UpperName(name)];
  kept.swap(value);
  return kept.c_str();
}

V40_API int V40_CALL v40_expand_var(const char* text, char* out) {
  if (text == nullptr || out == nullptr) return 1;
  // Callers pass 2048 or 4096 bytes; never write more than the smaller one.
  std::string result;
  const char* p = text;
  while (*p != '\0') {
    if (*p != '%') {
      const char* next = std::strchr(p, '%');
      const size_t n = next ? static_cast<size_t>(next - p) : std::strlen(p);
      result.append(p, n);
      p += n;
      if (result.size() >= V40_EXPAND_MAX) return 3;
      continue;
    }
    const char* close = std::strchr(p + 1, '%');
    if (close == nullptr || close == p + 1) {
      // A lone percent sign, or "%%", names no variable: copied as it stands.
      const size_t n = (close == nullptr) ? std::strlen(p) : 2;
      result.append(p, n);
      p += n;
      continue;
    }
    const std::string name(p + 1, close);
    std::string value;
    if (!ReadVariable(name.c_str(), value)) return 2;
    result += value;
    p = close + 1;
    if (result.size() >= V40_EXPAND_MAX) return 3;
  }
  if (result.size() >= V40_EXPAND_MAX) return 3;
  std::memcpy(out, result.c_str(), result.size() + 1);
  return 0;
}

V40_API int V40_CALL GetQM40Profile(void*) { return 1; }

V40_API int V40_CALL FreeQM40Profile(void*) { return 0; }

}  // extern "C"
