// key_walk.h: the walks over a key's subkeys and over its values, by index as the registry
// enumerates them. A failed subkey enumeration is reported as every failed registry call is
// (the call's name without its A suffix, through the event log); a failed value enumeration
// only ends its walk. Both hand the status back to the caller.
#ifndef VYR_REGISTRY_KEY_WALK_H
#define VYR_REGISTRY_KEY_WALK_H

#include <windows.h>

#include <string>
#include <vector>

#include "VyrWin32Functions.h"

namespace vyr_reg {

// Calls visit(const char* name) for each subkey of key; visit gives true to go on, false to
// stop. nameSize is the name buffer's size, terminating zero included: a longer name fails with
// ERROR_MORE_DATA, which ends the walk like any other failure. Gives ERROR_NO_MORE_ITEMS after
// the last subkey, ERROR_SUCCESS when visit stopped the walk, else the failed status, reported
// as "RegEnumKeyEx".
template <typename Visit>
LONG WalkSubkeys(HKEY key, DWORD nameSize, Visit visit) {
  std::vector<char> name(nameSize, '\0');
  for (DWORD index = 0;; ++index) {
    DWORD length = nameSize;
    const LONG status =
        RegEnumKeyExA(key, index, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) return status;
    if (status != ERROR_SUCCESS) {
      HarvelReportSysError2(static_cast<DWORD>(status), "RegEnumKeyEx");
      return status;
    }
    if (!visit(static_cast<const char*>(name.data()))) return ERROR_SUCCESS;
  }
}

// Calls visit(const char* name, DWORD type, const char* data) for each value of key, data
// zero-terminated (one zero byte beyond what the value holds). The walk ends at the first value
// that cannot be sized: no more values, a name of nameSize characters or more, or any other
// failure; nothing is reported, the status is handed back. A value that changed between sizing
// and reading it is skipped, not the values after it.
template <typename Visit>
LONG WalkValues(HKEY key, DWORD nameSize, Visit visit) {
  std::vector<char> name(nameSize, '\0');
  std::vector<char> data;
  for (DWORD index = 0;; ++index) {
    DWORD nameLength = nameSize;
    DWORD type = REG_NONE;
    DWORD dataSize = 0;
    LONG status =
        RegEnumValueA(key, index, name.data(), &nameLength, nullptr, &type, nullptr, &dataSize);
    if (status != ERROR_SUCCESS) return status;

    data.assign(static_cast<size_t>(dataSize) + 2, '\0');
    nameLength = nameSize;
    DWORD size = dataSize + 1;
    status = RegEnumValueA(key, index, name.data(), &nameLength, nullptr, &type,
                           reinterpret_cast<BYTE*>(data.data()), &size);
    if (status != ERROR_SUCCESS) continue;
    name[nameLength < nameSize ? nameLength : nameSize - 1] = '\0';
    data[size <= dataSize + 1 ? size : dataSize + 1] = '\0';
    visit(static_cast<const char*>(name.data()), type, static_cast<const char*>(data.data()));
  }
}

}  // namespace vyr_reg

#endif
