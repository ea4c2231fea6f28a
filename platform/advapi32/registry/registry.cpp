// registry.cpp: the Reg* functions: Win32's argument rules, the predefined roots (HKEY_USERS
// among them), and one call into the key tree (key_tree.h) or the enumeration
// (enumeration.h) through the key a handle names (key_handles.h).
#include <algorithm>

#include "advapi32/registry/enumeration.h"
#include "advapi32/registry/key_handles.h"
#include "advapi32/registry/key_tree.h"

namespace vyrwin32::reg {
namespace {

constexpr REGSAM kWriteRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;

REGSAM MapAccess(REGSAM sam, bool writable) {
  REGSAM a = sam & ~static_cast<REGSAM>(KEY_WOW64_RES);
  if (a & GENERIC_READ) a |= KEY_READ;
  if (a & GENERIC_WRITE) a |= KEY_WRITE;
  if (a & GENERIC_EXECUTE) a |= KEY_EXECUTE;
  if (a & GENERIC_ALL) a |= KEY_ALL_ACCESS;
  if (a & MAXIMUM_ALLOWED) a |= writable ? KEY_ALL_ACCESS : KEY_READ;
  return a & ~static_cast<REGSAM>(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL |
                                  MAXIMUM_ALLOWED);
}

// A path that starts with a backslash is malformed (ERROR_BAD_PATHNAME). A level longer than
// a key name may be is an invalid parameter when creating; opening and deleting refuse only a
// level of 257 characters or more (ERROR_INVALID_PARAMETER, as Win32), and do not find one of
// 256. On success *levels is the number of levels in the path.
LSTATUS CheckPath(std::string_view path, bool creating, uint32_t* levels) {
  if (!path.empty() && path[0] == '\\') return ERROR_BAD_PATHNAME;
  const size_t longest = creating ? kMaxKeyNameChars : kMaxKeyNameChars + 1;
  std::string_view rest = path, comp;
  uint32_t n = 0;
  while (NextComponent(rest, &comp)) {
    if (comp.size() > longest) return ERROR_INVALID_PARAMETER;
    ++n;
  }
  *levels = n;
  return ERROR_SUCCESS;
}

void ToFileTime(uint64_t t, PFILETIME ft) {
  ft->dwLowDateTime = static_cast<DWORD>(t & 0xffffffffu);
  ft->dwHighDateTime = static_cast<DWORD>(t >> 32);
}

std::string_view Name(LPCSTR s) { return s == nullptr ? std::string_view() : std::string_view(s); }

bool IsStringType(DWORD type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// The data buffer rules of RegQueryValueExA and RegEnumValueA: no buffer asks for the size;
// one too small gives ERROR_MORE_DATA with the size needed; data comes back byte for byte, and
// string data stored without its terminating zero gets one after it when the buffer has room
// (the size reported stays the stored one).
LSTATUS CopyData(const ValueView& vv, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  const DWORD size = static_cast<DWORD>(vv.data.size());
  if (lpType != nullptr) *lpType = vv.type;
  if (lpData == nullptr) {
    if (lpcbData != nullptr) *lpcbData = size;
    return ERROR_SUCCESS;
  }
  if (*lpcbData < size) {
    *lpcbData = size;
    return ERROR_MORE_DATA;
  }
  if (size != 0) memcpy(lpData, vv.data.data(), size);
  if (IsStringType(vv.type) && *lpcbData > size && (size == 0 || vv.data.back() != '\0'))
    lpData[size] = 0;
  *lpcbData = size;
  return ERROR_SUCCESS;
}

}  // namespace
}  // namespace vyrwin32::reg

using namespace vyrwin32::reg;

namespace {

// --- HKEY_USERS ----------------------------------------------------------------------------

// HKEY_USERS holds one key: the calling user's SID, which is HKEY_CURRENT_USER.
const std::string& CurrentUserSid() {
  static const std::string sid = [] {
    char name[UNLEN + 1];
    DWORD len = sizeof name;
    BYTE sid_bytes[SECURITY_MAX_SID_SIZE];
    DWORD sid_size = sizeof sid_bytes;
    char domain[256];
    DWORD domain_len = sizeof domain;
    SID_NAME_USE use;
    LPSTR text = nullptr;
    std::string out;
    if (GetUserNameA(name, &len) &&
        LookupAccountNameA(nullptr, name, sid_bytes, &sid_size, domain, &domain_len, &use) &&
        ConvertSidToStringSidA(sid_bytes, &text)) {
      out = text;
      LocalFree(text);
    }
    return out;
  }();
  return sid;
}

// A path below HKEY_USERS as a path below HKEY_CURRENT_USER: the first level must be the
// user's SID (in any case); *rest is what follows it.
LSTATUS UsersPath(std::string_view path, std::string_view* rest) {
  if (!path.empty() && path[0] == '\\') return ERROR_BAD_PATHNAME;
  std::string_view comp;
  *rest = path;
  if (!NextComponent(*rest, &comp)) return ERROR_FILE_NOT_FOUND;
  const size_t more = rest->find_first_not_of('\\');
  *rest = more == std::string_view::npos ? std::string_view() : rest->substr(more);
  const std::string& sid = CurrentUserSid();
  if (sid.empty() || comp.size() != sid.size()) return ERROR_FILE_NOT_FOUND;
  std::string a, b;
  FoldName(comp, a);
  FoldName(sid, b);
  return a == b ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

// RegOpenKeyExA / RegOpenKeyTransactedA; txn null outside a transaction.
LSTATUS OpenKey(HKEY hKey, LPCSTR lpSubKey, REGSAM samDesired, PHKEY phkResult,
                std::shared_ptr<Transaction> txn) {
  if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
  std::string_view path = Name(lpSubKey);
  bool via_users = false;
  if (hKey == HKEY_USERS && !path.empty()) {
    LSTATUS st = UsersPath(path, &path);
    if (st != ERROR_SUCCESS) return st;
    hKey = HKEY_CURRENT_USER;
    via_users = true;
  }
  if (path.empty() && hKey == HKEY_USERS) {
    *phkResult = hKey;
    return ERROR_SUCCESS;
  }
  Ref base;
  LSTATUS st = Resolve(hKey, &base, std::move(txn));
  if (st != ERROR_SUCCESS) return st;
  // An empty path on a root gives the root back, except through HKEY_USERS (a new handle).
  if (path.empty() && base.predefined() && !via_users) {
    *phkResult = hKey;
    return ERROR_SUCCESS;
  }
  uint32_t levels = 0;
  st = CheckPath(path, false, &levels);
  if (st != ERROR_SUCCESS) return st;
  Store& s = *base.store;
  REGSAM access = MapAccess(samDesired, s.writable());
  uint64_t id = 0;
  std::string loc;
  st = Walk(base, path, &id, &loc);
  if (st != ERROR_SUCCESS) return st;
  if (!s.writable() && (access & kWriteRights) != 0) return ERROR_ACCESS_DENIED;
  *phkResult = NewHandle(base, id, std::move(loc), levels, access);
  return ERROR_SUCCESS;
}

// RegCreateKeyExA / RegCreateKeyTransactedA; txn null outside a transaction.
LSTATUS CreateKey(HKEY hKey, LPCSTR lpSubKey, DWORD dwOptions, REGSAM samDesired, PHKEY phkResult,
                  LPDWORD lpdwDisposition, std::shared_ptr<Transaction> txn) {
  if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
  if ((dwOptions & ~static_cast<DWORD>(REG_LEGAL_OPTION)) != 0 ||
      (dwOptions & (REG_OPTION_CREATE_LINK | REG_OPTION_BACKUP_RESTORE)) != 0)
    return ERROR_INVALID_PARAMETER;
  std::string_view path = Name(lpSubKey);
  if (hKey == HKEY_USERS) {
    // Only the user's own hive is there; no key can be added beside it.
    LSTATUS st = UsersPath(path, &path);
    if (st == ERROR_FILE_NOT_FOUND) return ERROR_ACCESS_DENIED;
    if (st != ERROR_SUCCESS) return st;
    hKey = HKEY_CURRENT_USER;
  }
  Ref base;
  LSTATUS st = Resolve(hKey, &base, std::move(txn));
  if (st != ERROR_SUCCESS) return st;
  uint32_t levels = 0;
  st = CheckPath(path, true, &levels);
  if (st != ERROR_SUCCESS) return st;
  // Win32's registry is at most 512 levels deep.
  if (base.depth + levels > kMaxKeyDepth) return ERROR_INVALID_PARAMETER;
  Store& s = *base.store;
  const bool make_volatile = (dwOptions & REG_OPTION_VOLATILE) != 0;
  REGSAM access = MapAccess(samDesired, s.writable());

  // Most calls find the key there already: look first without taking the write lock.
  uint64_t id = 0;
  std::string loc;
  // A transaction goes straight to its writer: a look at its snapshot first could only make
  // the write conflict.
  const bool look_first = base.txn == nullptr || !s.writable();
  st = !look_first ? ERROR_FILE_NOT_FOUND : Walk(base, path, &id, &loc);
  DWORD disposition = REG_OPENED_EXISTING_KEY;
  if (st == ERROR_FILE_NOT_FOUND) {
    if (!s.writable()) return ERROR_ACCESS_DENIED;
    st = CreatePath(base, path, make_volatile, &id, &loc, &disposition);
  }
  if (st != ERROR_SUCCESS) return st;
  if (!s.writable() && (access & kWriteRights) != 0) return ERROR_ACCESS_DENIED;
  *phkResult = NewHandle(base, id, std::move(loc), levels, access);
  if (lpdwDisposition != nullptr) *lpdwDisposition = disposition;
  return ERROR_SUCCESS;
}

// RegDeleteKeyA / RegDeleteKeyTransactedA; txn null outside a transaction.
LSTATUS DeleteKey(HKEY hKey, LPCSTR lpSubKey, std::shared_ptr<Transaction> txn) {
  if (lpSubKey == nullptr) return ERROR_INVALID_PARAMETER;
  if (hKey == HKEY_USERS) {
    std::string_view rest;
    LSTATUS st = UsersPath(Name(lpSubKey), &rest);
    if (st != ERROR_SUCCESS) return st;
    uint32_t levels = 0;
    st = CheckPath(rest, false, &levels);
    if (st != ERROR_SUCCESS) return st;
    // The hive itself cannot be deleted.
    if (levels == 0) return ERROR_ACCESS_DENIED;
    lpSubKey = lpSubKey + (Name(lpSubKey).size() - rest.size());
    hKey = HKEY_CURRENT_USER;
  }
  Ref base;
  LSTATUS st = Resolve(hKey, &base, std::move(txn));
  if (st != ERROR_SUCCESS) return st;
  std::string_view path = Name(lpSubKey);
  uint32_t levels = 0;
  st = CheckPath(path, false, &levels);
  if (st != ERROR_SUCCESS) return st;
  return DeletePath(base, path);
}

// The transaction behind hTransaction for a Reg*Transacted call.
LSTATUS TransactionArg(HANDLE hTransaction, PVOID extended, std::shared_ptr<Transaction>* txn) {
  if (extended != nullptr) return ERROR_INVALID_PARAMETER;
  *txn = TransactionFromHandle(hTransaction);
  return *txn == nullptr ? ERROR_INVALID_HANDLE : ERROR_SUCCESS;
}

}  // namespace

extern "C" {

VYRWIN32_API LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions,
                                          REGSAM samDesired, PHKEY phkResult) {
  (void)ulOptions;
  return OpenKey(hKey, lpSubKey, samDesired, phkResult, nullptr);
}

VYRWIN32_API LSTATUS WINAPI RegOpenKeyTransactedA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions,
                                                  REGSAM samDesired, PHKEY phkResult,
                                                  HANDLE hTransaction, PVOID pExtendedParemeter) {
  (void)ulOptions;
  std::shared_ptr<Transaction> txn;
  LSTATUS st = TransactionArg(hTransaction, pExtendedParemeter, &txn);
  if (st != ERROR_SUCCESS) return st;
  return OpenKey(hKey, lpSubKey, samDesired, phkResult, std::move(txn));
}

VYRWIN32_API LSTATUS WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved,
                                            LPSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                                            const LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                            PHKEY phkResult, LPDWORD lpdwDisposition) {
  (void)Reserved;
  (void)lpClass;
  (void)lpSecurityAttributes;
  return CreateKey(hKey, lpSubKey, dwOptions, samDesired, phkResult, lpdwDisposition, nullptr);
}

VYRWIN32_API LSTATUS WINAPI RegCreateKeyTransactedA(
    HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions, REGSAM samDesired,
    const LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult, LPDWORD lpdwDisposition,
    HANDLE hTransaction, PVOID pExtendedParemeter) {
  (void)Reserved;
  (void)lpClass;
  (void)lpSecurityAttributes;
  std::shared_ptr<Transaction> txn;
  LSTATUS st = TransactionArg(hTransaction, pExtendedParemeter, &txn);
  if (st != ERROR_SUCCESS) return st;
  return CreateKey(hKey, lpSubKey, dwOptions, samDesired, phkResult, lpdwDisposition,
                   std::move(txn));
}

VYRWIN32_API LSTATUS WINAPI RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
  return DeleteKey(hKey, lpSubKey, nullptr);
}

VYRWIN32_API LSTATUS WINAPI RegDeleteKeyTransactedA(HKEY hKey, LPCSTR lpSubKey, REGSAM samDesired,
                                                    DWORD Reserved, HANDLE hTransaction,
                                                    PVOID pExtendedParameter) {
  (void)samDesired;
  (void)Reserved;
  std::shared_ptr<Transaction> txn;
  LSTATUS st = TransactionArg(hTransaction, pExtendedParameter, &txn);
  if (st != ERROR_SUCCESS) return st;
  return DeleteKey(hKey, lpSubKey, std::move(txn));
}

VYRWIN32_API LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved,
                                             LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr))
    return ERROR_INVALID_PARAMETER;
  Ref ref;
  LSTATUS st = Resolve(hKey, &ref);
  if (st != ERROR_SUCCESS) return st;
  if ((ref.access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  std::string_view name = Name(lpValueName);
  if (name.size() > kMaxValueNameChars) return ERROR_FILE_NOT_FOUND;
  return ReadValue(ref, name, [&](const ValueView& vv) -> LSTATUS {
    return CopyData(vv, lpType, lpData, lpcbData);
  });
}

VYRWIN32_API LSTATUS WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved,
                                           DWORD dwType, const BYTE* lpData, DWORD cbData) {
  (void)Reserved;
  Ref ref;
  LSTATUS st = Resolve(hKey, &ref);
  if (st != ERROR_SUCCESS) return st;
  if ((ref.access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  std::string_view name = Name(lpValueName);
  if (name.size() > kMaxValueNameChars) return ERROR_INVALID_PARAMETER;
  if (lpData == nullptr && cbData != 0) return ERROR_NOACCESS;
  // NT's rule for string data whose last given byte is not a zero: the zero that follows it
  // in the caller's buffer is stored too (callers often pass strlen() as the size).
  if (IsStringType(dwType) && cbData > 0 && lpData[cbData - 1] != 0 && lpData[cbData] == 0)
    ++cbData;
  return SetValue(ref, name, dwType, lpData, cbData);
}

VYRWIN32_API LSTATUS WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
  Ref ref;
  LSTATUS st = Resolve(hKey, &ref);
  if (st != ERROR_SUCCESS) return st;
  if ((ref.access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  std::string_view name = Name(lpValueName);
  if (name.size() > kMaxValueNameChars) return ERROR_FILE_NOT_FOUND;
  return DeleteValue(ref, name);
}

VYRWIN32_API LSTATUS WINAPI RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName,
                                          LPDWORD lpReserved, LPSTR lpClass, LPDWORD lpcchClass,
                                          PFILETIME lpftLastWriteTime) {
  if (lpName == nullptr || lpcchName == nullptr || lpReserved != nullptr ||
      (lpClass != nullptr && lpcchClass == nullptr))
    return ERROR_INVALID_PARAMETER;
  if (hKey == HKEY_USERS) {
    const std::string& sid = CurrentUserSid();
    if (dwIndex > 0 || sid.empty()) return ERROR_NO_MORE_ITEMS;
    if (*lpcchName <= sid.size()) return ERROR_MORE_DATA;
    memcpy(lpName, sid.c_str(), sid.size() + 1);
    *lpcchName = static_cast<DWORD>(sid.size());
    if (lpClass != nullptr && *lpcchClass > 0) lpClass[0] = '\0';
    if (lpcchClass != nullptr) *lpcchClass = 0;
    if (lpftLastWriteTime != nullptr) ToFileTime(FileTimeNow(), lpftLastWriteTime);
    return ERROR_SUCCESS;
  }
  Ref ref;
  LSTATUS st = Resolve(hKey, &ref);
  if (st != ERROR_SUCCESS) return st;
  if ((ref.access & KEY_ENUMERATE_SUB_KEYS) == 0) return ERROR_ACCESS_DENIED;
  return EnumAt(ref, dwIndex, EnumOf::kSubkeys, [&](const MDB_val& d) -> LSTATUS {
    KeyView child;
    if (!ParseKey(d, &child)) return ERROR_REGISTRY_CORRUPT;
    // Too small a buffer: ERROR_MORE_DATA, and the size is not passed back.
    if (*lpcchName <= child.name.size()) return ERROR_MORE_DATA;
    if (lpClass != nullptr) {
      if (*lpcchClass < 1) return ERROR_MORE_DATA;
      lpClass[0] = '\0';
      *lpcchClass = 0;
    } else if (lpcchClass != nullptr) {
      *lpcchClass = 0;
    }
    memcpy(lpName, child.name.data(), child.name.size());
    lpName[child.name.size()] = '\0';
    *lpcchName = static_cast<DWORD>(child.name.size());
    if (lpftLastWriteTime != nullptr) ToFileTime(child.rec.write_time, lpftLastWriteTime);
    return ERROR_SUCCESS;
  });
}

VYRWIN32_API LSTATUS WINAPI RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName,
                                          LPDWORD lpcchValueName, LPDWORD lpReserved,
                                          LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (lpValueName == nullptr || lpcchValueName == nullptr || lpReserved != nullptr ||
      (lpData != nullptr && lpcbData == nullptr))
    return ERROR_INVALID_PARAMETER;
  Ref ref;
  LSTATUS st = Resolve(hKey, &ref);
  if (st != ERROR_SUCCESS) return st;
  if ((ref.access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  return EnumAt(ref, dwIndex, EnumOf::kValues, [&](const MDB_val& d) -> LSTATUS {
    ValueView vv;
    if (!ParseValue(d, &vv)) return ERROR_REGISTRY_CORRUPT;
    const DWORD size = static_cast<DWORD>(vv.data.size());
    // A name or data that does not fit: ERROR_MORE_DATA with the name's count left as it was;
    // a name that does not fit comes back cut to the buffer (and terminated), as Win32 writes
    // it; the type and the size the data needs still come back.
    if (*lpcchValueName <= vv.name.size() || (lpData != nullptr && *lpcbData < size)) {
      if (*lpcchValueName <= vv.name.size() && *lpcchValueName > 0) {
        memcpy(lpValueName, vv.name.data(), *lpcchValueName - 1);
        lpValueName[*lpcchValueName - 1] = '\0';
      }
      if (lpType != nullptr) *lpType = vv.type;
      if (lpcbData != nullptr) *lpcbData = size;
      return ERROR_MORE_DATA;
    }
    memcpy(lpValueName, vv.name.data(), vv.name.size());
    lpValueName[vv.name.size()] = '\0';
    *lpcchValueName = static_cast<DWORD>(vv.name.size());
    return CopyData(vv, lpType, lpData, lpcbData);
  });
}

VYRWIN32_API LSTATUS WINAPI RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass,
                                             LPDWORD lpReserved, LPDWORD lpcSubKeys,
                                             LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                                             LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen,
                                             LPDWORD lpcbMaxValueLen,
                                             LPDWORD lpcbSecurityDescriptor,
                                             PFILETIME lpftLastWriteTime) {
  if (lpReserved != nullptr || (lpClass != nullptr && lpcchClass == nullptr))
    return ERROR_INVALID_PARAMETER;
  if (hKey == HKEY_USERS) {
    const std::string& sid = CurrentUserSid();
    if (lpClass != nullptr && *lpcchClass > 0) lpClass[0] = '\0';
    if (lpcchClass != nullptr) *lpcchClass = 0;
    if (lpcSubKeys != nullptr) *lpcSubKeys = sid.empty() ? 0 : 1;
    if (lpcbMaxSubKeyLen != nullptr) *lpcbMaxSubKeyLen = static_cast<DWORD>(sid.size());
    for (LPDWORD zero :
         {lpcbMaxClassLen, lpcValues, lpcbMaxValueNameLen, lpcbMaxValueLen, lpcbSecurityDescriptor})
      if (zero != nullptr) *zero = 0;
    if (lpftLastWriteTime != nullptr) ToFileTime(FileTimeNow(), lpftLastWriteTime);
    return ERROR_SUCCESS;
  }
  Ref ref;
  LSTATUS st = Resolve(hKey, &ref);
  if (st != ERROR_SUCCESS) return st;
  if ((ref.access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  KeyInfo info;
  st = QueryKeyInfo(ref, &info);
  if (st != ERROR_SUCCESS) return st;
  if (lpClass != nullptr) {
    if (*lpcchClass < 1) return ERROR_MORE_DATA;
    lpClass[0] = '\0';
  }
  if (lpcchClass != nullptr) *lpcchClass = 0;
  if (lpcSubKeys != nullptr) *lpcSubKeys = info.subkeys;
  if (lpcbMaxSubKeyLen != nullptr) *lpcbMaxSubKeyLen = info.longest_subkey;
  if (lpcbMaxClassLen != nullptr) *lpcbMaxClassLen = 0;
  if (lpcValues != nullptr) *lpcValues = info.values;
  if (lpcbMaxValueNameLen != nullptr) *lpcbMaxValueNameLen = info.longest_value_name;
  if (lpcbMaxValueLen != nullptr) *lpcbMaxValueLen = info.longest_data;
  if (lpcbSecurityDescriptor != nullptr) *lpcbSecurityDescriptor = 0;
  if (lpftLastWriteTime != nullptr) ToFileTime(info.write_time, lpftLastWriteTime);
  return ERROR_SUCCESS;
}

VYRWIN32_API LSTATUS WINAPI RegFlushKey(HKEY hKey) {
  Ref ref;
  LSTATUS st = Resolve(hKey, &ref);
  if (st != ERROR_SUCCESS) return st;
  Store& s = *ref.home;
  // A handle whose key is gone has nothing to flush.
  st = ReadIn(ref, &s, [&](MDB_txn* txn) -> LSTATUS {
    KeyView kv;
    return LoadKey(s, txn, ref.id, *ref.loc, &kv);
  });
  if (st != ERROR_SUCCESS) return st;
  return s.Flush();
}

VYRWIN32_API LSTATUS WINAPI RegCloseKey(HKEY hKey) {
  // The predefined roots are never really open; closing them succeeds and changes nothing. So
  // does INVALID_HANDLE_VALUE, which is the current process's pseudo-handle to Win32.
  if (hKey == reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE) || hKey == HKEY_LOCAL_MACHINE ||
      hKey == HKEY_CURRENT_USER || hKey == HKEY_CLASSES_ROOT || hKey == HKEY_USERS ||
      hKey == HKEY_PERFORMANCE_DATA || hKey == HKEY_CURRENT_CONFIG || hKey == HKEY_DYN_DATA ||
      hKey == HKEY_CURRENT_USER_LOCAL_SETTINGS)
    return ERROR_SUCCESS;
  return RemoveKey(hKey) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

}  // extern "C"
