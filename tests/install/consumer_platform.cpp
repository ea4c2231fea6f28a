// Uses the platform layer alone: a registry round trip through <windows.h>.
#include <windows.h>

#include <cstdio>

// Writes 42 as a REG_DWORD value under a per-user key, reads it back and checks status, type and
// number, so that exit code 1, 2 or 3 tells whether creating, writing or reading went wrong.
int main() {
  HKEY key;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Consumer", 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return 1;
  DWORD in = 42, out = 0, size = sizeof(out), type = 0;
  if (RegSetValueExA(key, "Answer", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&in), sizeof(in)) !=
      ERROR_SUCCESS)
    return 2;
  if (RegQueryValueExA(key, "Answer", nullptr, &type, reinterpret_cast<BYTE*>(&out), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD || out != 42)
    return 3;
  RegCloseKey(key);
  std::puts("platform consumer ok");
  return 0;
}
