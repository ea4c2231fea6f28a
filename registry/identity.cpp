// Installation identity and environment: the product's base keys, the group's number and
// name, and the process environment taken from the registry's environment keys.
#include <windows.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "VyrWin32Functions.h"
#include "registry/key_walk.h"
#include "registry/owned_key.h"
#include "registry/product_tree.h"
#include "v40.h"

namespace {

// The group's number: -1 until known, then kept for the life of the process.
int g_groupId = -1;

// The group name handed out by GetQuillmar40GroupName. A name too long for it moves it to a
// larger block; the earlier block is kept, so that a pointer handed out before stays readable.
char g_groupNameInitial[128];
char* g_groupName = g_groupNameInitial;
size_t g_groupNameSize = sizeof g_groupNameInitial;

const DWORD kExpandSize = 4096;

// Names of the variables the environment keys set are shorter than this.
const DWORD kVariableNameSize = 128;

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
  vyr_reg::Key opened;
  if (subKey != nullptr) {
    const LONG status = vyr_reg::OpenKey(root, subKey, KEY_READ, &opened);
    if (status != ERROR_SUCCESS) {
      HarvelReportSysError3(static_cast<DWORD>(status), "RegOpenKeyEx", "QueryRegAndSetEnv");
      return 0;
    }
  }
  const HKEY key = subKey != nullptr ? opened.get() : root;

  // The scan of the key ends at the first value it cannot size: after the last one, or at a
  // name too long for a variable. What it set until then stays; the scan still counts as done.
  vyr_reg::WalkValues(
      key, kVariableNameSize, [isUser](const char* name, DWORD type, const char* data) {
        // Other types name no variable.
        std::string text;
        if (type == REG_SZ) {
          text = data;
        } else if (type == REG_EXPAND_SZ) {
          text = Expand(data);
        } else {
          return;
        }

        // The user's path extends the machine's path rather than replacing it.
        if (isUser == 1 && IsPathName(name)) {
          std::string currentPath = CurrentPath();
          if (currentPath.find(text) == std::string::npos) {
            if (!currentPath.empty() && currentPath.back() != ';') currentPath += ';';
            currentPath += text;
          }
          text = currentPath;
        }

        if (!SetEnvironmentVariableA(name, text.c_str())) {
          HarvelReportSysError3(GetLastError(), "SetEnvironmentVariable", "QueryRegAndSetEnv");
        }
      });
  return 1;
}

}  // namespace

const char* GetHarvelBaseKey(void) { return vyr_tree::kProductKey; }

const char* GetCompanyBaseKey(void) { return vyr_tree::kCompanyKey; }

int GetQuillmar40GroupId(void) {
  if (g_groupId != -1) return g_groupId;

  const char* group = v40_getenv(vyr_tree::kGroupNameVariable);
  if (group == nullptr) return g_groupId;
  const std::string groupName(group);

  // This default is the full version number, unlike the registry view's "17.0".
  const char* version = v40_getenv(vyr_tree::kVersionVariable);
  const std::string versionText(version != nullptr ? version : vyr_tree::kIdentityDefaultVersion);

  std::vector<BYTE> record(V40_PROFILE_SIZE, 0);
  const int request = 1;
  std::memcpy(&record[V40_PROFILE_REQUEST_OFFSET], &request, sizeof request);
  if (GetQM40Profile(record.data()) == 0) {
    int id;
    std::memcpy(&id, &record[V40_PROFILE_GROUP_ID_OFFSET], sizeof id);
    if (id > 0) g_groupId = id;
    FreeQM40Profile(record.data());
  }

  const std::string path = vyr_tree::GroupKeyPath(versionText, groupName);
  vyr_reg::Key key;
  if (vyr_reg::OpenKey(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ, &key) != ERROR_SUCCESS) {
    return g_groupId;
  }

  char text[256];
  DWORD type = REG_NONE;
  DWORD size = sizeof text - 1;
  if (RegQueryValueExA(key.get(), vyr_tree::kGroupIdValue, nullptr, &type,
                       reinterpret_cast<BYTE*>(text), &size) != ERROR_SUCCESS) {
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
  return g_groupId;
}

const char* GetQuillmar40GroupName(void) {
  const char* group = v40_getenv(vyr_tree::kGroupNameVariable);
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
  if (!QueryRegAndSetEnv(HKEY_LOCAL_MACHINE, vyr_tree::kMachineEnvironmentKey, 0)) return 0;
  if (!QueryRegAndSetEnv(HKEY_LOCAL_MACHINE, vyr_tree::kMachineEnvironmentKey, 0)) return 0;
  if (!QueryRegAndSetEnv(userRoot, vyr_tree::kUserEnvironmentKey, 1)) return 0;
  if (!QueryRegAndSetEnv(userRoot, vyr_tree::kUserEnvironmentKey, 1)) return 0;
  return 1;
}
