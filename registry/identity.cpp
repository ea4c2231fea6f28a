// Installation identity and environment: the product's base keys, the group's number and
// name, and the process environment taken from the registry's environment keys.
#include <windows.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "VyrWin32Functions.h"
#include "v40.h"

namespace {

const char kHarvelBaseKey[] = "Software\\OrvekSoft\\Quillmar.40";
const char kCompanyBaseKey[] = "Software\\OrvekSoft";

// The group's number: -1 until known, then kept for the life of the process.
int g_groupId = -1;

// The group name handed out by GetQuillmar40GroupName. A name too long for it moves it to a
// larger block; the earlier block is kept, so that a pointer handed out before stays readable.
char g_groupNameInitial[128];
char* g_groupName = g_groupNameInitial;
size_t g_groupNameSize = sizeof g_groupNameInitial;

const char kMachineEnvironment[] =
    "System\\CurrentControlSet\\Control\\Session Manager\\Environment";
const char kUserEnvironment[] = "Environment";
const DWORD kExpandSize = 4096;

bool IsPathName(const char* name) {
  const char* path = "path";
  for (; *name != '\0' && *path != '\0'; ++name, ++path) {
    char c = *name;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != *path) return false;
  }
  return *name == '\0' && *path == '\0';
}

// The process's current "path" variable; empty when it is not set.
std::string CurrentPath() {
  std::vector<char> buffer(256);
  DWORD n = GetEnvironmentVariableA("path", buffer.data(), static_cast<DWORD>(buffer.size()));
  if (n >= buffer.size()) {
    buffer.assign(n, '\0');
    n = GetEnvironmentVariableA("path", buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n >= buffer.size()) return std::string();
  }
  return std::string(buffer.data(), n);
}

// The expansion of text with the process environment as it stands.
std::string Expand(const char* text) {
  std::vector<char> buffer(kExpandSize);
  DWORD n = ExpandEnvironmentStringsA(text, buffer.data(), kExpandSize);
  if (n > kExpandSize) {
    // Longer than the usual buffer: expand again into one of the size asked for rather than
    // setting a cut-off text.
    buffer.assign(n, '\0');
    n = ExpandEnvironmentStringsA(text, buffer.data(), n);
  }
  if (n == 0 || n > buffer.size()) return std::string(text);
  return std::string(buffer.data());
}

// Sets one variable for every REG_SZ or REG_EXPAND_SZ value of a key. With isUser 1 a "path"
// value is appended to the process's path once instead of replacing it.
int QueryRegAndSetEnv(HKEY root, const char* subKey, int isUser) {
  HKEY key = root;
  if (subKey != nullptr) {
    const LONG status = RegOpenKeyExA(root, subKey, 0, KEY_READ, &key);
    if (status != ERROR_SUCCESS) {
      HarvelReportSysError3(static_cast<DWORD>(status), "RegOpenKeyEx", "QueryRegAndSetEnv");
      return 0;
    }
  }

  for (DWORD index = 0;;) {
    char name[128];
    DWORD nameSize = sizeof name;
    DWORD type = REG_NONE;
    DWORD dataSize = 0;
    LONG status = RegEnumValueA(key, index, name, &nameSize, nullptr, &type, nullptr, &dataSize);
    if (status == ERROR_MORE_DATA) {
      // A name too long for any variable set here: skip it, not the values after it.
      ++index;
      continue;
    }
    if (status != ERROR_SUCCESS) break;

    char* data = static_cast<char*>(std::malloc(static_cast<size_t>(dataSize) + 2));
    if (data == nullptr) break;

    nameSize = sizeof name;
    DWORD size = dataSize + 1;
    status = RegEnumValueA(key, index, name, &nameSize, nullptr, &type,
                           reinterpret_cast<BYTE*>(data), &size);
    ++index;
    if (status != ERROR_SUCCESS) {
      std::free(data);
      continue;
    }

    name[nameSize < sizeof name ? nameSize : sizeof name - 1] = '\0';
    data[size <= dataSize + 1 ? size : dataSize + 1] = '\0';

    const bool userPath = isUser == 1 && IsPathName(name);
    std::string currentPath;
    if (userPath) currentPath = CurrentPath();

    std::string text;
    if (type == REG_SZ) {
      text = data;
    } else if (type == REG_EXPAND_SZ) {
      text = Expand(data);
    } else {
      std::free(data);
      continue;
    }

    if (userPath) {
      if (currentPath.find(text) == std::string::npos) {
        if (!currentPath.empty() && currentPath.back() != ';') currentPath += ';';
        currentPath += text;
      }
      text = currentPath;
    }

    if (!SetEnvironmentVariableA(name, text.c_str())) {
      HarvelReportSysError3(GetLastError(), "SetEnvironmentVariable", "QueryRegAndSetEnv");
    }
    std::free(data);
  }

  if (subKey != nullptr) RegCloseKey(key);
  return 1;
}

}  // namespace

const char* GetHarvelBaseKey(void) { return kHarvelBaseKey; }

const char* GetCompanyBaseKey(void) { return kCompanyBaseKey; }

int GetQuillmar40GroupId(void) {
  if (g_groupId != -1) return g_groupId;

  const char* group = v40_getenv("HARVEL_GROUP_NAME");
  if (group == nullptr) return g_groupId;
  const std::string groupName(group);

  // This default is the full version number, unlike the registry view's "17.0".
  const char* version = v40_getenv("QUILLMAR40_VERSION");
  const std::string versionText(version != nullptr ? version : "17.0.0.266");

  std::vector<BYTE> record(V40_PROFILE_SIZE, 0);
  const int request = 1;
  std::memcpy(&record[V40_PROFILE_REQUEST_OFFSET], &request, sizeof request);
  if (GetQM40Profile(record.data()) == 0) {
    int id;
    std::memcpy(&id, &record[V40_PROFILE_GROUP_ID_OFFSET], sizeof id);
    if (id > 0) g_groupId = id;
    FreeQM40Profile(record.data());
  }

  const std::string path = "SOFTWARE\\OrvekSoft\\Quillmar.40\\" + versionText + "\\" + groupName;
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return g_groupId;
  }

  char text[256];
  DWORD type = REG_NONE;
  DWORD size = sizeof text - 1;
  if (RegQueryValueExA(key, "GroupID", nullptr, &type, reinterpret_cast<BYTE*>(text), &size) !=
      ERROR_SUCCESS) {
    RegCloseKey(key);
    return g_groupId;
  }
  text[size < sizeof text ? size : sizeof text - 1] = '\0';

  // Only a text that starts with a decimal number (after blanks, with an optional sign) that
  // fits an int is understood; anything else leaves the id as it was.
  // Read as 64 bits: where long has 32, an overlong number would come back clamped to the
  // largest int and pass as a group number.
  char* end = nullptr;
  const long long number = std::strtoll(text, &end, 10);
  if (end != text && number >= INT_MIN && number <= INT_MAX) g_groupId = static_cast<int>(number);
  RegCloseKey(key);
  return g_groupId;
}

const char* GetQuillmar40GroupName(void) {
  const char* group = v40_getenv("HARVEL_GROUP_NAME");
  // Callers rely on not getting past this without a group.
  if (group == nullptr) std::exit(203);
  const size_t needed = std::strlen(group) + 1;
  if (needed > g_groupNameSize) {
    g_groupName = new char[needed];
    g_groupNameSize = needed;
  }
  std::memcpy(g_groupName, group, needed);
  return g_groupName;
}

int ScanEnvironmentFromRegistry(HKEY userRoot) {
  if (userRoot == nullptr || userRoot == reinterpret_cast<HKEY>(static_cast<LONG_PTR>(-1))) {
    userRoot = HKEY_CURRENT_USER;
  }
  // Each key twice: a value that refers to one defined later in the same key expands fully
  // the second time.
  if (!QueryRegAndSetEnv(HKEY_LOCAL_MACHINE, kMachineEnvironment, 0)) return 0;
  if (!QueryRegAndSetEnv(HKEY_LOCAL_MACHINE, kMachineEnvironment, 0)) return 0;
  if (!QueryRegAndSetEnv(userRoot, kUserEnvironment, 1)) return 0;
  if (!QueryRegAndSetEnv(userRoot, kUserEnvironment, 1)) return 0;
  return 1;
}
