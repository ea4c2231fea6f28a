// group_list.cpp: CVyrGroupList, the groups of one product version, all of them or the ones the
// membership library accepts.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "VyrWin32Functions.h"
#include "VyrWin32Util.h"
#include "registry/key_walk.h"
#include "registry/owned_key.h"
#include "registry/product_tree.h"
#include "registry/text_helpers.h"

namespace {

const char kEmpty[] = "";

// Group names are at most 127 characters; a longer one ends the enumeration.
const DWORD kNameBuffer = 128;

const char kMembershipLibrary[] = "vyrntutil.dll";
const DWORD kFolderBuffer = 2048;

// VyrIsGroupMember(0, group name, 0, query): the caller removes the arguments. Only a result
// of exactly 1 means that the group is a member.
typedef int(__cdecl* VyrIsGroupMemberProc)(int, const char*, int, int);

// Loaded once for the process and never released; tried again while it has not loaded.
HMODULE g_membershipModule = nullptr;

// The maker's common-files folder from the Setup key: "ORVEKCOMMON" (a trailing backslash is
// taken off), else "ORVEKCOMMONDir" as it stands. buffer holds at least *size + 1 bytes; on
// success *size is the folder's length. Nothing is reported.
int FindCommonFolder(char* buffer, DWORD* size) {
  vyr_reg::Key key;
  if (vyr_reg::OpenKey(HKEY_LOCAL_MACHINE, vyr_tree::kSetupKey, KEY_READ, &key) != ERROR_SUCCESS) {
    return 0;
  }

  DWORD n = *size;
  if (RegQueryValueExA(key.get(), vyr_tree::kCommonFolderValue, nullptr, nullptr,
                       reinterpret_cast<BYTE*>(buffer), &n) == ERROR_SUCCESS) {
    if (n < 2 || n >= *size) return 0;
    // A value stored without its zero byte still ends here.
    buffer[n] = '\0';
    if (buffer[n - 2] == '\\') buffer[n - 2] = '\0';
    *size = static_cast<DWORD>(std::strlen(buffer));
    return 1;
  }

  n = *size;
  if (RegQueryValueExA(key.get(), vyr_tree::kCommonFolderDirValue, nullptr, nullptr,
                       reinterpret_cast<BYTE*>(buffer), &n) != ERROR_SUCCESS) {
    return 0;
  }
  buffer[n] = '\0';
  *size = static_cast<DWORD>(std::strlen(buffer));
  // An empty value names no folder: the library would be looked for in the root.
  return *size > 0 ? 1 : 0;
}

void LoadMembershipLibrary() {
  OSVERSIONINFOA version;
  std::memset(&version, 0, sizeof version);
  version.dwOSVersionInfoSize = sizeof version;
  // The library exists for NT systems only.
  if (!GetVersionExA(&version) || version.dwPlatformId != VER_PLATFORM_WIN32_NT) return;

  char folder[kFolderBuffer];
  DWORD size = kFolderBuffer - 1;
  if (FindCommonFolder(folder, &size) != 1) return;

  char path[kFolderBuffer];
  const int length = std::snprintf(path, sizeof path, "%s\\%s", folder, kMembershipLibrary);
  // A path cut off by the buffer names some other file.
  if (length < 0 || static_cast<size_t>(length) >= sizeof path) return;
  g_membershipModule = LoadLibraryExA(path, nullptr, 0);
}

VyrIsGroupMemberProc MembershipFunction() {
  if (g_membershipModule == nullptr) LoadMembershipLibrary();
  if (g_membershipModule == nullptr) return nullptr;
  return reinterpret_cast<VyrIsGroupMemberProc>(
      reinterpret_cast<void*>(GetProcAddress(g_membershipModule, "VyrIsGroupMember")));
}

}  // namespace

CVyrGroupList::CVyrGroupList() : CVyrGroupList(std::string()) {}

CVyrGroupList::CVyrGroupList(const std::string& version) : m_versionKey(VYR_NO_KEY) {
  m_registry.ResolveGroup(std::string(), version);
}

CVyrGroupList::~CVyrGroupList() { vyr_reg::CloseField(m_versionKey); }

int CVyrGroupList::GetList(int allGroups, int secondQuery) {
  // Open the version's key; the list keeps it open in place of an earlier one.
  const std::string path = vyr_tree::VersionKeyPath(m_registry.HarvelVersion());
  vyr_reg::Key key(m_registry.OpenRegKey(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ, 1));
  if (!key.IsOpen()) return 0;
  vyr_reg::Adopt(m_versionKey, std::move(key));

  // Walk its subkeys, appending the groups to what an earlier call listed.
  const LONG status = vyr_reg::WalkSubkeys(m_versionKey, kNameBuffer, [&](const char* name) {
    // Only a key with a "GroupID" is a group.
    std::string id;
    const std::string groupPath = vyr_tree::SubkeyPath(path, name);
    if (CVyrRegistry::OpenKeyAndReadValue(HKEY_LOCAL_MACHINE, groupPath.c_str(),
                                          vyr_tree::kGroupIdValue, id, 0) == 0) {
      return true;
    }

    // Every group, or those the membership library accepts (asked a second time on request).
    bool listed = allGroups == 1;
    if (!listed) {
      const VyrIsGroupMemberProc isMember = MembershipFunction();
      if (isMember != nullptr) {
        listed = isMember(0, name, 0, 0) == 1;
        if (!listed && secondQuery == 1) listed = isMember(0, name, 0, 1) == 1;
      }
    }

    if (listed) {
      m_groupNames.emplace_back(name);
      m_groupIds.push_back(id);
    }
    return true;
  });

  // Only a walk that reached the end has seen every group.
  return status == ERROR_NO_MORE_ITEMS ? 1 : 0;
}

int CVyrGroupList::IsInList(const std::string& name) const {
  if (name.empty()) return 0;
  for (const std::string& group : m_groupNames) {
    if (vyr_text::EqualNoCase(group, name)) return 1;
  }
  return 0;
}

DWORD CVyrGroupList::GetItemCount() const { return static_cast<DWORD>(m_groupNames.size()); }

const char* CVyrGroupList::GetItem(DWORD i) const {
  if (i == 0 || i > m_groupNames.size()) return kEmpty;
  return m_groupNames[i - 1].c_str();
}

int CVyrGroupList::GetItem(DWORD i, std::string& name, std::string& id) const {
  if (i == 0 || i > m_groupNames.size() || i > m_groupIds.size()) return 0;
  name = m_groupNames[i - 1];
  id = m_groupIds[i - 1];
  return 1;
}

int CVyrGroupList::GetItem(std::string& name, int id) const {
  if (id == 0) return 0;
  char text[16];
  std::snprintf(text, sizeof text, "%d", id);
  if (m_groupNames.size() != m_groupIds.size()) return 0;
  for (size_t i = 0; i < m_groupIds.size(); ++i) {
    if (vyr_text::EqualNoCase(m_groupIds[i], text)) {
      name = m_groupNames[i];
      return 1;
    }
  }
  return 0;
}
