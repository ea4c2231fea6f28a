// CVyrRegistry: one group's branch of the product's registry tree, its key wrappers, the typed
// value readers and writers, the group's automatic-start flag and the common dump lines.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "VyrWin32Functions.h"
#include "VyrWin32Util.h"
#include "registry/owned_key.h"
#include "registry/product_tree.h"
#include "registry/text_helpers.h"
#include "v40.h"

namespace {

// Read buffers: a text value, the expansion of an expandable text, a list value.
const DWORD kTextBufferSize = 1204;
const DWORD kExpandBufferSize = 4096;
// A list whose data exceeds this fails with ERROR_MORE_DATA and yields no entries at all, rather
// than a shortened list.
const DWORD kListBufferSize = 4096;

// Only a report of exactly 1 speaks up; other values stay silent. A null name means the key's
// default value to the registry, so it is reported as an empty text.
void ReportQueryFailure(LONG status, const char* name, int report) {
  if (report == 1) {
    HarvelReportSysError3(static_cast<DWORD>(status), "RegQueryValueEx", name ? name : "");
  }
}

// puts adds the line end itself, which is why the lines Dump passes carry none at their end.
void PrintLine(const char* line) { std::puts(line); }

// The first N bytes of a value, whatever its type; shorter data (a short text, say) leaves the
// rest zero. False, reported when report is 1, when the value cannot be read.
template <size_t N>
bool QueryFixed(HKEY key, const char* name, BYTE (&data)[N], int report) {
  // Cleared first because the query fills only as many bytes as the value holds, and callers
  // decode all N.
  for (BYTE& byte : data) byte = 0;
  DWORD type = REG_NONE;
  // A value longer than N bytes fails with ERROR_MORE_DATA, so it counts as unreadable and is not
  // cut.
  DWORD size = N;
  const LONG status = RegQueryValueExA(key, name, nullptr, &type, data, &size);
  if (status != ERROR_SUCCESS) {
    ReportQueryFailure(status, name, report);
    return false;
  }
  return true;
}

// Puts the number together byte by byte, lowest first: 2C 01 00 00 gives 0x2C + 0x01 * 256 = 300.
// The widening casts come before the shifts so that a high byte of 0x80 or more never lands in a
// signed int.
DWORD LittleEndian32(const BYTE* data) {
  return static_cast<DWORD>(data[0]) | static_cast<DWORD>(data[1]) << 8 |
         static_cast<DWORD>(data[2]) << 16 | static_cast<DWORD>(data[3]) << 24;
}

}  // namespace

// ---- Construction and the group's identity ----

CVyrRegistry::CVyrRegistry() : m_harvelKey(VYR_NO_KEY), m_groupKey(VYR_NO_KEY) {
  // Settles names only; both keys stay VYR_NO_KEY, so methods that need m_groupKey, such as
  // GetAutoStart, find nothing open.
  ResolveGroup(std::string(), std::string());
}

CVyrRegistry::CVyrRegistry(int openKeys) : m_harvelKey(VYR_NO_KEY), m_groupKey(VYR_NO_KEY) {
  ResolveGroup(std::string(), std::string());
  if (openKeys != 0) {
    // The product key has to be opened before the group key, because m_groupPath is relative to
    // it.
    m_harvelKey = OpenRegKey(HKEY_LOCAL_MACHINE, vyr_tree::kProductKey, KEY_READ, 1);
    // Tried even when the product key failed: the refusal is reported like any other.
    m_groupKey = OpenRegKey(m_harvelKey, m_groupPath.c_str(), KEY_READ, 1);
  }
}

CVyrRegistry::CVyrRegistry(std::string groupName, int openKeys)
    : m_harvelKey(VYR_NO_KEY), m_groupKey(VYR_NO_KEY) {
  ResolveGroup(std::move(groupName), std::string());
  if (openKeys != 0) {
    m_harvelKey = OpenRegKey(HKEY_LOCAL_MACHINE, vyr_tree::kProductKey, KEY_READ, 1);
    m_groupKey = OpenRegKey(m_harvelKey, m_groupPath.c_str(), KEY_READ, 1);
  }
}

// Ends the validity of the handles that GroupKey and HarvelKey gave out.
CVyrRegistry::~CVyrRegistry() {
  vyr_reg::CloseField(m_groupKey);
  vyr_reg::CloseField(m_harvelKey);
}

// Settles version and group name, each from the argument if not empty, else from the environment,
// else from a default. With no version given or set and the group "Demo", m_groupPath becomes
// "17.0\Demo".
void CVyrRegistry::ResolveGroup(std::string groupName, std::string version) {
  // The library calls this while no key is open; a key that is open is still the object's,
  // so it is closed rather than lost.
  vyr_reg::CloseField(m_harvelKey);
  vyr_reg::CloseField(m_groupKey);

  m_harvelKeyName = vyr_tree::kProductKey;

  if (!version.empty()) {
    m_version = std::move(version);
  } else {
    // A variable set to an empty text is taken as it stands.
    const char* fromEnvironment = v40_getenv(vyr_tree::kVersionVariable);
    m_version = fromEnvironment ? fromEnvironment : vyr_tree::kDefaultVersion;
  }

  if (!groupName.empty()) {
    m_groupName = std::move(groupName);
  } else {
    const char* fromEnvironment = v40_getenv(vyr_tree::kGroupNameVariable);
    // Without an argument or a variable the group name is empty, and the group path then ends in
    // its backslash, as in "17.0\".
    m_groupName = fromEnvironment ? fromEnvironment : "";
  }

  // Built last, since it joins the version and group name settled above; a later change to either
  // needs the path rebuilt.
  m_groupPath = vyr_tree::GroupPath(m_version, m_groupName);
}

// Looks the folder up on first use and keeps it once it is non-empty, so later changes to the
// variable go unseen. While it is unset or empty, each call looks again. ResolveGroup does not
// reset it.
std::string CVyrRegistry::GroupFolder() {
  if (m_groupFolder.empty()) {
    const char* fromEnvironment = v40_getenv(vyr_tree::kGroupFolderVariable);
    if (fromEnvironment != nullptr) m_groupFolder = fromEnvironment;
  }
  return m_groupFolder;
}

// Gives the path below HKEY_LOCAL_MACHINE, without that root's name, whereas m_groupPath starts
// below the product key.
std::string CVyrRegistry::GroupKeyName() {
  return vyr_tree::SubkeyPath(m_harvelKeyName, m_groupPath);
}
std::string CVyrRegistry::HarvelKeyName() { return m_harvelKeyName; }
std::string CVyrRegistry::GroupName() { return m_groupName; }
std::string CVyrRegistry::HarvelVersion() { return m_version; }
// The object keeps ownership of this handle and of HarvelKey's: callers must not close them or use
// them after the object is gone.
HKEY CVyrRegistry::GroupKey() { return m_groupKey; }
HKEY CVyrRegistry::HarvelKey() { return m_harvelKey; }

// ---- Key wrappers ----

HKEY CVyrRegistry::OpenRegKey(HKEY parent, const char* subKey, DWORD access, int report) {
  vyr_reg::Key key;
  const LONG status = vyr_reg::OpenKey(parent, subKey, access, &key);
  // Ownership passes to the caller here; without Release the local Key would close the handle on
  // return.
  if (status == ERROR_SUCCESS) return key.Release();
  if (report == 1) {
    HarvelReportSysError3(static_cast<DWORD>(status), "RegOpenKeyEx", subKey ? subKey : "");
  }
  return VYR_NO_KEY;
}

// Gives 1 or 0 and reports nothing. An existing key is opened instead, and on failure the caller's
// *key is left untouched. On success the caller owns the handle, and any handle *key held before
// is overwritten, not closed.
int CVyrRegistry::CreateKey(HKEY parent, const std::string& subKey, HKEY* key, DWORD access,
                            DWORD isVolatile) {
  vyr_reg::Key created;
  if (vyr_reg::CreateKey(parent, subKey.c_str(), access, isVolatile != 0, &created) !=
      ERROR_SUCCESS) {
    return 0;
  }
  *key = created.Release();
  return 1;
}

int CVyrRegistry::DeleteKey(HKEY parent, const std::string& subKey) {
  // RegDeleteKeyA refuses a key that still has subkeys, so these have to be deleted first. A
  // failure is reported without a switch to silence it, even when the key was simply not there.
  const LONG status = RegDeleteKeyA(parent, subKey.c_str());
  if (status != ERROR_SUCCESS) {
    HarvelReportSysError3(static_cast<DWORD>(status), "RegDeleteKey", subKey.c_str());
    return 0;
  }
  return 1;
}

// ---- Typed values ----

int CVyrRegistry::ReadValue(HKEY key, const char* name, std::string& value, int expand,
                            int report) {
  // One byte more than is offered, so that a value filling the whole buffer still ends.
  char raw[kTextBufferSize + 1];
  DWORD type = REG_NONE;
  DWORD size = kTextBufferSize;
  LONG status = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(raw), &size);
  if (status != ERROR_SUCCESS) {
    ReportQueryFailure(status, name, report);
    return 0;
  }
  // size now holds the bytes read, at most 1204, so the index stays within the 1205 of raw.
  // Registry texts may be stored without a closing zero.
  raw[size] = '\0';

  if (type == REG_EXPAND_SZ && expand == 1) {
    char expanded[kExpandBufferSize];
    // The library's own expansion is tried first; a result other than 0 hands the raw text to
    // Windows instead.
    if (v40_expand_var(raw, expanded) != 0) {
      const DWORD n = ExpandEnvironmentStringsA(raw, expanded, kExpandBufferSize);
      // The count includes the closing zero, so exactly 4096 still fits, while a larger count is
      // the size that would have been needed.
      if (n == 0 || n > kExpandBufferSize) {
        status = static_cast<LONG>(GetLastError());
        // A failed expansion is never a success, whatever the thread's last error says.
        if (status == ERROR_SUCCESS) status = n == 0 ? ERROR_INVALID_DATA : ERROR_MORE_DATA;
        if (report == 1) {
          HarvelReportSysError3(static_cast<DWORD>(status), "ExpandEnvironmentStrings", raw);
        }
        // The caller's text stays as it was rather than taking a cut-off expansion.
        return 0;
      }
    }
    value = expanded;
  } else {
    // The type is not checked: a value of another type is taken as text up to its first zero byte.
    value = raw;
  }
  return status == ERROR_SUCCESS ? 1 : 0;
}

int CVyrRegistry::ReadValue(HKEY key, const char* name, DWORD& value, int report) {
  BYTE data[4];
  if (!QueryFixed(key, name, data, report)) return 0;
  // The type is not checked either: a REG_SZ "1" holds the bytes 31 00 and reads as 49, not 1. On
  // failure value keeps what the caller put in it.
  value = LittleEndian32(data);
  return 1;
}

// Unlike the other readers this gives the registry status, so success is 0 and not 1. Entries are
// appended; what values already holds stays.
int CVyrRegistry::ReadValue(HKEY key, const char* name, std::vector<std::string>& values,
                            int report) {
  // Two zero bytes beyond what is offered end any walk, even over a list that fills the
  // buffer without its closing zeros.
  std::vector<char> data(kListBufferSize + 2, '\0');
  DWORD type = REG_NONE;
  DWORD size = kListBufferSize;
  const LONG status =
      RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
  if (status != ERROR_SUCCESS) {
    ReportQueryFailure(status, name, report);
    return status;
  }
  if (size < kListBufferSize) data[size] = '\0';

  if (type == REG_MULTI_SZ) {
    const char* p = data.data();
    const char* end = data.data() + size;
    // Ends at the empty entry that closes the list or at the end of the data. For "a", zero, "bc",
    // zero, zero (size 6), p goes 0, 2, 5 and stops there with two entries.
    while (p < end && *p != '\0') {
      const std::string entry(p);
      values.push_back(entry);
      p += entry.size() + 1;
    }
  } else if (type == REG_SZ || type == REG_EXPAND_SZ) {
    // A plain text counts as a list of one, with its %names% not expanded. Types other than these
    // three add nothing and still give ERROR_SUCCESS.
    if (data[0] != '\0') values.push_back(std::string(data.data()));
  }
  return ERROR_SUCCESS;
}

int CVyrRegistry::ReadValue(HKEY key, const char* name, FILETIME& value, int report) {
  BYTE data[8];
  if (!QueryFixed(key, name, data, report)) return 0;
  // Low half first, as the FILETIME writer stores it; a value of only 4 bytes reads with a high
  // half of 0.
  value.dwLowDateTime = LittleEndian32(data);
  value.dwHighDateTime = LittleEndian32(data + 4);
  return 1;
}

// The other WriteValue overloads end here. The key must have been opened with KEY_SET_VALUE
// access, which the KEY_READ keys of this object lack.
int CVyrRegistry::WriteValue(HKEY key, std::string name, DWORD type, const BYTE* data, DWORD size,
                             int report) {
  const LONG status = RegSetValueExA(key, name.c_str(), 0, type, data, size);
  if (status != ERROR_SUCCESS) {
    if (report == 1)
      HarvelReportSysError3(static_cast<DWORD>(status), "RegSetValueEx", name.c_str());
    return 0;
  }
  return 1;
}

int CVyrRegistry::WriteValue(HKEY key, std::string name, DWORD value) {
  const BYTE data[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8),
                        static_cast<BYTE>(value >> 16), static_cast<BYTE>(value >> 24)};
  // Passes 0 for report, as the text and FILETIME overloads do, so the result is the only sign of
  // a failure.
  return WriteValue(key, std::move(name), REG_DWORD, data, sizeof data, 0);
}

int CVyrRegistry::WriteValue(HKEY key, std::string name, std::string value, DWORD type) {
  // The extra byte stores the closing zero, so "TRUE" takes 5 bytes. For a REG_MULTI_SZ whose
  // entries each end in a zero, it is also the zero that closes the list.
  return WriteValue(key, std::move(name), type, reinterpret_cast<const BYTE*>(value.c_str()),
                    static_cast<DWORD>(value.size() + 1), 0);
}

int CVyrRegistry::WriteValue(HKEY key, std::string name, FILETIME value) {
  const DWORD lo = value.dwLowDateTime;
  const DWORD hi = value.dwHighDateTime;
  const BYTE data[8] = {static_cast<BYTE>(lo),       static_cast<BYTE>(lo >> 8),
                        static_cast<BYTE>(lo >> 16), static_cast<BYTE>(lo >> 24),
                        static_cast<BYTE>(hi),       static_cast<BYTE>(hi >> 8),
                        static_cast<BYTE>(hi >> 16), static_cast<BYTE>(hi >> 24)};
  return WriteValue(key, std::move(name), REG_BINARY, data, sizeof data, 0);
}

// ---- Values under a key path ----

int CVyrRegistry::OpenKeyAndReadValue(HKEY root, const char* subKey, const char* name,
                                      std::string& value, int report) {
  // Serves only to reach the member functions; the default constructor opens no key of its own.
  CVyrRegistry registry;
  const vyr_reg::Key key(registry.OpenRegKey(root, subKey, KEY_READ, report));
  if (!key.IsOpen()) return 0;
  // Expansion is off, so a REG_EXPAND_SZ comes back with its %names% as stored.
  return registry.ReadValue(key.get(), name, value, 0, report);
}

int CVyrRegistry::OpenKeyAndReadValue(HKEY root, const char* subKey, const char* name, DWORD& value,
                                      int report) {
  CVyrRegistry registry;
  const vyr_reg::Key key(registry.OpenRegKey(root, subKey, KEY_READ, report));
  if (!key.IsOpen()) return 0;
  return registry.ReadValue(key.get(), name, value, report);
}

int CVyrRegistry::OpenKeyAndReadValue(HKEY root, const char* subKey, const char* name, int& value,
                                      int report) {
  DWORD read = 0;
  const int result = OpenKeyAndReadValue(root, subKey, name, read, report);
  // The bits are kept, so a stored 0xFFFFFFFF arrives as -1; on failure value stays as it was.
  if (result == 1) value = static_cast<int>(read);
  return result;
}

namespace {

// Creates the key path, non-volatile, when it is missing, so a write can leave new keys behind.
// report covers only the writing of the value; a key that cannot be opened or created gives a
// silent 0.
int OpenKeyAndWrite(HKEY root, const char* subKey, const char* name, DWORD type, const BYTE* data,
                    DWORD size, int report) {
  if (subKey == nullptr || name == nullptr) return 0;
  vyr_reg::Key key;
  if (vyr_reg::CreateKey(root, subKey, KEY_SET_VALUE, false, &key) != ERROR_SUCCESS) return 0;
  try {
    return CVyrRegistry().WriteValue(key.get(), name, type, data, size, report);
  } catch (...) {
    // Out of memory while building the name fails the write like any other failure.
    return 0;
  }
}

}  // namespace

int CVyrRegistry::OpenKeyAndWriteValue(HKEY root, const char* subKey, const char* name,
                                       const char* value, int report) {
  if (value == nullptr) return 0;
  return OpenKeyAndWrite(root, subKey, name, REG_SZ, reinterpret_cast<const BYTE*>(value),
                         static_cast<DWORD>(std::strlen(value) + 1), report);
}

int CVyrRegistry::OpenKeyAndWriteValue(HKEY root, const char* subKey, const char* name, DWORD value,
                                       int report) {
  const BYTE data[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8),
                        static_cast<BYTE>(value >> 16), static_cast<BYTE>(value >> 24)};
  return OpenKeyAndWrite(root, subKey, name, REG_DWORD, data, sizeof data, report);
}

int CVyrRegistry::OpenKeyAndWriteValue(HKEY root, const char* subKey, const char* name, int value,
                                       int report) {
  return OpenKeyAndWriteValue(root, subKey, name, static_cast<DWORD>(value), report);
}

// ---- The group's automatic-start flag ----

int CVyrRegistry::GetAutoStart() {
  // Needs an object built with openKeys set and a group key that existed at that time.
  if (m_groupKey == VYR_NO_KEY) return 0;
  std::string text;
  if (!ReadValue(m_groupKey, vyr_tree::kAutoStartValue, text, 0, 1)) return 0;
  // Any text other than TRUE, such as "1", counts as off, the same result as a missing value.
  return vyr_text::EqualNoCase(text, "TRUE") ? 1 : 0;
}

int CVyrRegistry::SetAutoStart(int on) {
  // Goes by path because m_groupKey is opened for reading only; this works without open keys and
  // creates a missing group key. Only 1 turns the flag on: 2 writes "FALSE".
  return OpenKeyAndWriteValue(HKEY_LOCAL_MACHINE, GroupKeyName().c_str(), vyr_tree::kAutoStartValue,
                              on == 1 ? "TRUE" : "FALSE", 0);
}

// ---- Description ----

void CVyrRegistry::Dump(VyrDumpCallback callback) {
  if (callback == nullptr) callback = PrintLine;
  const std::string root = "\nRegistry path for Quillmar.40 Root  = " + m_harvelKeyName;
  // The text lives only until Dump returns, so a callback that keeps it must copy it.
  callback(root.c_str());
  const std::string group = "Registry path for the current group = " + m_groupPath;
  callback(group.c_str());
}
