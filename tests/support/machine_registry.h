// machine_registry.h: setting up and reading back keys and values of the test machine's
// HKEY_LOCAL_MACHINE, through the registry functions themselves.
#ifndef VYR_TESTS_SUPPORT_MACHINE_REGISTRY_H
#define VYR_TESTS_SUPPORT_MACHINE_REGISTRY_H

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

namespace vyrtest {

// The key below HKEY_LOCAL_MACHINE, created (with its parents) when missing; null on failure.
// The caller closes it.
inline HKEY CreateMachineKey(const std::string& path) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return nullptr;
  }
  return key;
}

inline bool CreateKeyPath(const std::string& path) {
  HKEY key = CreateMachineKey(path);
  if (key == nullptr) return false;
  RegCloseKey(key);
  return true;
}

inline bool KeyExists(const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(key);
  return true;
}

// Sets a value in the key, created when missing.
inline bool WriteBytes(const std::string& path, const char* name, DWORD type, const void* data,
                       size_t size) {
  HKEY key = CreateMachineKey(path);
  if (key == nullptr) return false;
  const LONG status =
      RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(size));
  RegCloseKey(key);
  return status == ERROR_SUCCESS;
}

// A text with its terminating zero.
inline bool WriteText(const std::string& path, const char* name, const std::string& text,
                      DWORD type = REG_SZ) {
  return WriteBytes(path, name, type, text.c_str(), text.size() + 1);
}

inline bool WriteDword(const std::string& path, const char* name, DWORD value) {
  return WriteBytes(path, name, REG_DWORD, &value, sizeof value);
}

// A REG_MULTI_SZ list: each text with its zero, then the closing zero.
inline bool WriteMulti(const std::string& path, const char* name,
                       const std::vector<std::string>& items) {
  std::string data;
  for (const std::string& item : items) data += item + '\0';
  data += '\0';
  return WriteBytes(path, name, REG_MULTI_SZ, data.data(), data.size());
}

// A value as stored: its type and bytes.
struct Value {
  bool found = false;
  DWORD type = 0;
  std::vector<BYTE> data;
  std::string Text() const {
    return std::string(reinterpret_cast<const char*>(data.data()),
                       strnlen(reinterpret_cast<const char*>(data.data()), data.size()));
  }
  DWORD Dword() const {
    DWORD v = 0;
    if (data.size() == 4) std::memcpy(&v, data.data(), 4);
    return v;
  }
};

inline Value ReadValue(const std::string& path, const char* name) {
  Value value;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return value;
  }
  BYTE buffer[8192];
  DWORD size = sizeof buffer;
  if (RegQueryValueExA(key, name, nullptr, &value.type, buffer, &size) == ERROR_SUCCESS) {
    value.found = true;
    value.data.assign(buffer, buffer + size);
  }
  RegCloseKey(key);
  return value;
}

}  // namespace vyrtest

#endif
