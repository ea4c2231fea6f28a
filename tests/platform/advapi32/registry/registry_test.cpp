// The Win32 registry functions, result by result, on a fresh machine.
#include <gtest/gtest.h>
#include <windows.h>
#ifdef _WIN32
#include <lmcons.h>
#include <sddl.h>
#endif

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_machine.h"
#include "support/verdict.h"

namespace {

// prefix followed by the number n. Built by appending: GCC 12 in Release builds misreads
// "literal" + std::string as an overlapping copy (-Wrestrict).
std::string Numbered(const char* prefix, long long n) {
  // With prefix "T" and n = 3 this gives "T3".
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

// Gives each test a machine of its own and short forms of the common calls. Keys that Create and
// Open hand out belong to the test, which has to close them.
class Registry : public ::testing::Test {
 protected:
  vyrtest::TempMachine m;

  // Creates the whole path or opens what exists, and returns null after noting a failure. It uses
  // EXPECT because ASSERT cannot be used in a function that returns a value.
  HKEY Create(HKEY parent, const std::string& path, DWORD options = REG_OPTION_NON_VOLATILE,
              REGSAM sam = KEY_ALL_ACCESS) {
    HKEY key = nullptr;
    LSTATUS st =
        RegCreateKeyExA(parent, path.c_str(), 0, nullptr, options, sam, nullptr, &key, nullptr);
    EXPECT_EQ(st, ERROR_SUCCESS) << path;
    return key;
  }
  // Hands the status back unchecked, so that tests can expect a failure as well as a success.
  LSTATUS Open(HKEY parent, const std::string& path, REGSAM sam, HKEY* key) {
    return RegOpenKeyExA(parent, path.c_str(), 0, sam, key);
  }
  // Stores exactly data.size() bytes. Text that should include its terminating zero must count it,
  // as std::string("x", 2) does. A null name sets the default value.
  void Set(HKEY key, const char* name, DWORD type, const std::string& data) {
    ASSERT_EQ(RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                             static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
  }
  std::vector<std::string> Subkeys(HKEY key) {
    std::vector<std::string> names;
    for (DWORD i = 0;; ++i) {
      char name[256];
      // The length is the buffer size going in and the name's length coming out, so it has to be
      // set anew for each index. 256 leaves room for the longest key name, 255 characters, and its
      // zero.
      DWORD len = sizeof name;
      LSTATUS st = RegEnumKeyExA(key, i, name, &len, nullptr, nullptr, nullptr, nullptr);
      if (st == ERROR_NO_MORE_ITEMS) break;
      EXPECT_EQ(st, ERROR_SUCCESS);
      // Leaving on an unexpected error keeps the loop from running on forever, as only the two
      // breaks end it.
      if (st != ERROR_SUCCESS) break;
      names.emplace_back(name, len);
    }
    return names;
  }
  std::vector<std::string> Values(HKEY key) {
    std::vector<std::string> names;
    for (DWORD i = 0;; ++i) {
      // The longest value name has 16383 characters, as NameLimits shows, and one more byte is for
      // the zero.
      std::string name(16384, '\0');
      DWORD len = static_cast<DWORD>(name.size());
      LSTATUS st = RegEnumValueA(key, i, name.data(), &len, nullptr, nullptr, nullptr, nullptr);
      if (st == ERROR_NO_MORE_ITEMS) break;
      EXPECT_EQ(st, ERROR_SUCCESS);
      if (st != ERROR_SUCCESS) break;
      names.emplace_back(name.data(), len);
    }
    return names;
  }
};

TEST_F(Registry, CreatesNestedPathsAndOpensThemInAnyCase) {
  HKEY key = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Maker\\Product\\17.0", 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  RegCloseKey(key);
  // The same path in other case and with a backslash at the end must lead to the existing key,
  // which the disposition proves.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\maker\\PRODUCT\\17.0\\", 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_READ, nullptr, &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  RegCloseKey(key);

  HKEY sw = nullptr;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, "software", KEY_READ, &sw), ERROR_SUCCESS);
  ASSERT_EQ(Open(sw, "MAKER\\product", KEY_READ, &key), ERROR_SUCCESS);
  EXPECT_EQ(Subkeys(key), std::vector<std::string>{"17.0"});
  EXPECT_EQ(Subkeys(sw), std::vector<std::string>{"Maker"}) << "names keep their case";
  RegCloseKey(key);
  RegCloseKey(sw);
}

TEST_F(Registry, SubkeysAndValuesEnumerateInCaseInsensitiveOrder) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, "Software\\Order");
  // Upper-case order: '_' (0x5F) sorts after the letters, digits before them.
  for (const char* name : {"b", "_x", "Alpha", "c", "alpha2", "9", "B1"}) {
    RegCloseKey(Create(key, name));
    // Each name is used for a subkey and for a value, so both kinds can be compared with one
    // expected list. The names are added out of order on purpose.
    Set(key, name, REG_DWORD, std::string(4, '\1'));
  }
  Set(key, nullptr, REG_SZ, std::string("default", 8));
  // Names compare as if in upper case, and a shorter name comes before a longer one that begins
  // with it: "ALPHA", "ALPHA2", "B", "B1", "C", then "_X".
  const std::vector<std::string> expected = {"9", "Alpha", "alpha2", "b", "B1", "c", "_x"};
  EXPECT_EQ(Subkeys(key), expected);
  std::vector<std::string> values = expected;
  values.insert(values.begin(), "");
  EXPECT_EQ(Values(key), values) << "the default value has the empty name";
  // A name that differs only in case is the same key and the same value.
  DWORD disposition = 0;
  HKEY same = nullptr;
  ASSERT_EQ(RegCreateKeyExA(key, "ALPHA", 0, nullptr, 0, KEY_READ, nullptr, &same, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  RegCloseKey(same);
  // Type and data are replaced under the existing name "Alpha", so the list of names stays the
  // same and does not gain an "ALPHA".
  Set(key, "ALPHA", REG_SZ, std::string("x", 2));
  EXPECT_EQ(Values(key), values) << "a value set again keeps its first name";
  RegCloseKey(key);
}

TEST_F(Registry, PathRules) {
  HKEY base = Create(HKEY_LOCAL_MACHINE, "Software\\Paths\\Inner");
  RegCloseKey(base);
  // 255 characters is the longest key name. The two longer ones sit on either side of the point
  // where opening changes from not found to invalid parameter.
  const std::string level255(255, 'k'), level256(256, 'k'), level257(257, 'k');
  struct Case {
    std::string path;
    LSTATUS open;
    LSTATUS create;
  } cases[] = {
      {"\\Software\\Paths", ERROR_BAD_PATHNAME, ERROR_BAD_PATHNAME},
      {"\\\\Software\\Paths", ERROR_BAD_PATHNAME, ERROR_BAD_PATHNAME},
      // A run of backslashes inside or after the path counts as one.
      {"Software\\\\Paths", ERROR_SUCCESS, ERROR_SUCCESS},
      {"Software\\\\\\Paths\\\\Inner\\\\", ERROR_SUCCESS, ERROR_SUCCESS},
      {"Software\\\\Doubled\\\\New", ERROR_FILE_NOT_FOUND, ERROR_SUCCESS},
      {"Software\\Paths\\", ERROR_SUCCESS, ERROR_SUCCESS},
      {"Software\\Missing\\Inner", ERROR_FILE_NOT_FOUND, ERROR_SUCCESS},
      {"Software\\" + level255, ERROR_FILE_NOT_FOUND, ERROR_SUCCESS},
      // Longer than a key name may be: not found, or from 257 characters on an invalid
      // parameter, as Win32 gives.
      {"Software\\" + level256, ERROR_FILE_NOT_FOUND, ERROR_INVALID_PARAMETER},
      {"Software\\" + level257, ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
      {level257 + "\\Software", ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    HKEY key = nullptr;
    // Each row is opened before it is created, so the open result shows the state that earlier
    // rows left. "Software\\\\Doubled\\\\New" is missing at this point and exists after the create
    // below.
    EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, c.path, KEY_READ, &key), c.open) << c.path;
    if (key != nullptr && c.open == ERROR_SUCCESS) RegCloseKey(key);
    key = nullptr;
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, c.path.c_str(), 0, nullptr, 0, KEY_READ, nullptr,
                              &key, nullptr),
              c.create)
        << c.path;
    if (c.create == ERROR_SUCCESS) RegCloseKey(key);
  }
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, ("Software\\" + level257).c_str()),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, ("Software\\" + level256).c_str()),
            ERROR_FILE_NOT_FOUND);
  HKEY key = nullptr;
  // The loop above created this key, so a name of the full 255 characters can also be found again.
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, "Software\\" + level255, KEY_READ, &key), ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, "Software\\Doubled", KEY_READ, &key), ERROR_SUCCESS);
  EXPECT_EQ(Subkeys(key), std::vector<std::string>{"New"}) << "no key with an empty name";
  RegCloseKey(key);
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\\\Doubled\\\\New\\\\"), ERROR_SUCCESS);
  // An empty subkey opens the key itself; on a root it gives the root back.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, nullptr, 0, KEY_READ, &key), ERROR_SUCCESS);
  // No new handle is made for a root: the caller gets the predefined value itself.
  EXPECT_EQ(key, HKEY_LOCAL_MACHINE);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, nullptr),
            ERROR_INVALID_PARAMETER);
}

TEST_F(Registry, StringDataAndItsTerminatingZero) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, "Software\\Strings");
  // Win32 (NT) also stores the zero that follows string data whose last given byte is not a
  // zero; other types, and data followed by something else, are stored as given.
  struct Case {
    DWORD type;
    const char* buffer;  // the bytes at lpData (the given ones and what follows)
    DWORD given;
    DWORD stored;
  } cases[] = {
      {REG_SZ, "abc", 3, 4},     {REG_EXPAND_SZ, "abc", 3, 4}, {REG_MULTI_SZ, "ab\0cd", 5, 6},
      {REG_SZ, "abcX", 3, 3},    {REG_SZ, "ab\0", 3, 3},       {REG_SZ, "", 0, 0},
      {REG_BINARY, "abc", 3, 3}, {REG_NONE, "abc", 3, 3},
  };
  for (const Case& c : cases) {
    // In the rows, "abc" with 3 bytes given is followed by the literal's own zero, so 4 bytes are
    // stored. In "abcX" the next byte is 'X' and it stays at 3. "ab\0" already ends in a zero, and
    // empty data stays empty.
    SCOPED_TRACE(std::string(c.buffer) + " type " + std::to_string(c.type));
    ASSERT_EQ(RegSetValueExA(key, "v", 0, c.type, reinterpret_cast<const BYTE*>(c.buffer), c.given),
              ERROR_SUCCESS);
    DWORD cb = 0;
    ASSERT_EQ(RegQueryValueExA(key, "v", nullptr, nullptr, nullptr, &cb), ERROR_SUCCESS);
    EXPECT_EQ(cb, c.stored);
  }
  // Unterminated string data read into a buffer with room gets a zero after it; the size
  // stays the stored one. An exact buffer, or another type, gets nothing more.
  ASSERT_EQ(RegSetValueExA(key, "u", 0, REG_SZ, reinterpret_cast<const BYTE*>("abcX"), 3),
            ERROR_SUCCESS);
  // The same three bytes as a binary value serve as the counterpart, which must never get a zero
  // added when read.
  Set(key, "b", REG_BINARY, std::string("abcX", 3));
  for (const char* name : {"u", "b"}) {
    // 3 is the exact size of the data, and 8 leaves room behind it.
    for (DWORD room : {3u, 8u}) {
      BYTE buf[8];
      // Filling the buffer with '#' makes a write to buf[3] visible: it stays '#' or turns to 0.
      memset(buf, '#', sizeof buf);
      DWORD cb = room;
      ASSERT_EQ(RegQueryValueExA(key, name, nullptr, nullptr, buf, &cb), ERROR_SUCCESS);
      EXPECT_EQ(cb, 3u);
      const bool zero = room > 3 && std::string(name) == "u";
      EXPECT_EQ(buf[3], zero ? 0 : '#') << name << " room " << room;
      DWORD len = 8, type = 0;
      char vname[8];
      memset(buf, '#', sizeof buf);
      cb = room;
      // Looks for the value by index, as its place depends on the other names in the key. If it
      // were missing, the ASSERT would end the test at the first index past the last value.
      for (DWORD i = 0;; ++i) {
        len = sizeof vname;
        ASSERT_EQ(RegEnumValueA(key, i, vname, &len, nullptr, &type, buf, &cb), ERROR_SUCCESS);
        if (std::string(vname) == name) break;
        // The size was overwritten with that of the value just passed over, so it is restored
        // before the next index.
        cb = room;
      }
      EXPECT_EQ(buf[3], zero ? 0 : '#') << "enumerated " << name << " room " << room;
    }
  }
  RegCloseKey(key);
}

TEST_F(Registry, UsersHoldTheCurrentUsersHiveUnderItsSid) {
  char user[UNLEN + 1];
  DWORD len = sizeof user;
  // The SID text is found in three steps: the user name, the account's binary SID, then its string
  // form, which is the name of the hive's key under HKEY_USERS.
  ASSERT_TRUE(GetUserNameA(user, &len));
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sid_size = sizeof sid;
  char domain[256];
  DWORD domain_len = sizeof domain;
  SID_NAME_USE use;
  ASSERT_TRUE(LookupAccountNameA(nullptr, user, sid, &sid_size, domain, &domain_len, &use));
  LPSTR text = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidA(sid, &text));
  // The string is copied first because ConvertSidToStringSidA allocates it, and the caller has to
  // release that memory with LocalFree.
  const std::string sid_text = text;
  LocalFree(text);

  HKEY mine = Create(HKEY_CURRENT_USER, "Software\\Mine");
  Set(mine, "v", REG_SZ, std::string("x", 2));
  RegCloseKey(mine);
  HKEY key = nullptr;
  // Written through HKEY_CURRENT_USER and read through HKEY_USERS in other case: both paths lead
  // to one store.
  ASSERT_EQ(Open(HKEY_USERS, sid_text + "\\software\\MINE", KEY_READ, &key), ERROR_SUCCESS);
  EXPECT_EQ(Values(key), std::vector<std::string>{"v"});
  RegCloseKey(key);
  ASSERT_EQ(Open(HKEY_USERS, sid_text, KEY_READ, &key), ERROR_SUCCESS);
  EXPECT_NE(key, HKEY_CURRENT_USER) << "a handle of its own";
  EXPECT_EQ(Subkeys(key), std::vector<std::string>{"Software"});
  RegCloseKey(key);
  EXPECT_EQ(Subkeys(HKEY_USERS), std::vector<std::string>{sid_text});
  DWORD subkeys = 0;
  ASSERT_EQ(RegQueryInfoKeyA(HKEY_USERS, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 1u);
  EXPECT_EQ(Open(HKEY_USERS, "S-1-5-21-9-9-9-9", KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  // HKEY_USERS itself takes no new subkeys. Below the SID, creating works, as the next call shows.
  EXPECT_EQ(
      RegCreateKeyExA(HKEY_USERS, "Other", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
      ERROR_ACCESS_DENIED);
  // Now the other way round: created through HKEY_USERS, then found through HKEY_CURRENT_USER.
  key = Create(HKEY_USERS, sid_text + "\\Software\\ViaUsers");
  RegCloseKey(key);
  ASSERT_EQ(Open(HKEY_CURRENT_USER, "Software\\ViaUsers", KEY_READ, &key), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(RegDeleteKeyA(HKEY_USERS, (sid_text + "\\Software\\ViaUsers").c_str()), ERROR_SUCCESS);
  // The hive's own key cannot be deleted, while keys inside it can.
  EXPECT_EQ(RegDeleteKeyA(HKEY_USERS, sid_text.c_str()), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegCloseKey(HKEY_USERS), ERROR_SUCCESS);
}

TEST_F(Registry, ClosingInvalidHandleValueSucceedsAsWin32) {
  EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE)), ERROR_SUCCESS);
  // The null handle is the contrast: it is not a predefined value, so closing it is an error.
  EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
}

TEST_F(Registry, KeysAreAtMost512LevelsDeep) {
  // Builds a path of n parts: levels(3) is "L0\\L1\\L2".
  auto levels = [](int n) {
    std::string path;
    for (int i = 0; i < n; ++i) path += (i == 0 ? "L" : "\\L") + std::to_string(i);
    return path;
  };
  HKEY deep = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, levels(500).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &deep, nullptr),
            ERROR_SUCCESS);
  // Counted from the root, through a handle too.
  HKEY key = nullptr;
  // The handle is already 500 levels deep, so 12 more reach the limit of 512 exactly, and the 13
  // tried below would make 513.
  EXPECT_EQ(RegCreateKeyExA(deep, levels(12).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(RegCreateKeyExA(deep, levels(13).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_INVALID_PARAMETER);
  // The same limit in a single call from the root, where 513 levels are refused.
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, levels(513).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (levels(500) + "\\" + levels(12)).c_str(), 0,
                          KEY_READ, &key),
            ERROR_SUCCESS);
  RegCloseKey(key);
  RegCloseKey(deep);
}

TEST_F(Registry, QueryBufferRulesAndDataOfEveryTypeByteForByte) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, "Software\\Data");
  // Covers the ordinary types along with odd ones: a REG_DWORD of one byte, an unknown type
  // number, empty data, a large block and a value name with a backslash. Type and size are kept as
  // given, without being made to match.
  struct Case {
    const char* name;
    DWORD type;
    std::string data;
  } cases[] = {
      {"Text", REG_SZ, std::string("hello", 6)},
      {"Expand", REG_EXPAND_SZ, std::string("%PATH%\\x", 9)},
      {"Multi", REG_MULTI_SZ, std::string("one\0two\0\0", 9)},
      {"Binary", REG_BINARY, std::string("\0\1\2\0\xff", 5)},
      {"Dword", REG_DWORD, std::string("\x78\x56\x34\x12", 4)},
      {"ShortDword", REG_DWORD, std::string("\x01", 1)},
      {"Qword", REG_QWORD, std::string("\1\2\3\4\5\6\7\x08", 8)},
      {"Empty", REG_BINARY, std::string()},
      {"Odd type", 0x12345, std::string("any")},
      {"Big", REG_BINARY, std::string(300000, '\x5a')},
      {"Back\\slash", REG_SZ, std::string("v", 2)},
  };
  // All the values are written before any is read, so a value damaged by a later write would be
  // noticed.
  for (const Case& c : cases) Set(key, c.name, c.type, c.data);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DWORD size = static_cast<DWORD>(c.data.size());
    DWORD type = 0, cb = 0;
    // No buffer: the size.
    ASSERT_EQ(RegQueryValueExA(key, c.name, nullptr, &type, nullptr, &cb), ERROR_SUCCESS);
    EXPECT_EQ(cb, size);
    EXPECT_EQ(type, c.type);
    // Empty data is left out here, as size - 1 would wrap around to the largest DWORD.
    if (size > 0) {
      // A buffer one byte short must fail, yet still give the type and the full size so that the
      // caller can try again.
      std::string small(size - 1, '#');
      cb = size - 1;
      type = 0;
      EXPECT_EQ(
          RegQueryValueExA(key, c.name, nullptr, &type, reinterpret_cast<BYTE*>(small.data()), &cb),
          ERROR_MORE_DATA);
      EXPECT_EQ(cb, size) << "the size needed";
      EXPECT_EQ(type, c.type);
    }
    // 16 bytes of '#' behind the data show how far the call writes. The strings here already end
    // in a zero, so no further one is added.
    std::string buf(size + 16, '#');
    cb = static_cast<DWORD>(buf.size());
    ASSERT_EQ(
        RegQueryValueExA(key, c.name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &cb),
        ERROR_SUCCESS);
    EXPECT_EQ(cb, size);
    EXPECT_EQ(buf.substr(0, size), c.data);
    EXPECT_EQ(buf[size], '#') << "nothing written past the data";
  }
  DWORD cb = 4;
  BYTE b[4];
  EXPECT_EQ(RegQueryValueExA(key, "missing", nullptr, nullptr, b, &cb), ERROR_FILE_NOT_FOUND);
  // A data buffer without a size is refused, because the call could not know how much fits.
  EXPECT_EQ(RegQueryValueExA(key, "Dword", nullptr, nullptr, b, nullptr), ERROR_INVALID_PARAMETER);
  // The reserved argument must be null. A pointer to 0 is refused as well.
  DWORD reserved = 0;
  EXPECT_EQ(RegQueryValueExA(key, "Dword", &reserved, nullptr, b, &cb), ERROR_INVALID_PARAMETER);
  // Null data with a length of 4 gives an error of its own, ERROR_NOACCESS, and not an invalid
  // parameter.
  EXPECT_EQ(RegSetValueExA(key, "x", 0, REG_BINARY, nullptr, 4), ERROR_NOACCESS);
  // Set again: replaced, with a new type.
  Set(key, "Dword", REG_SZ, std::string("now text", 9));
  char text[16];
  cb = sizeof text;
  DWORD type = 0;
  ASSERT_EQ(RegQueryValueExA(key, "DWORD", nullptr, &type, reinterpret_cast<BYTE*>(text), &cb),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_STREQ(text, "now text");
  // Deleting a value.
  EXPECT_EQ(RegDeleteValueA(key, "dword"), ERROR_SUCCESS);
  // Deleting ignores case too, so "dword" has already removed "Dword" and the second try finds
  // nothing.
  EXPECT_EQ(RegDeleteValueA(key, "dword"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegQueryValueExA(key, "Dword", nullptr, nullptr, nullptr, &cb), ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);
}

TEST_F(Registry, EnumerationBufferRules) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, "Software\\Enum");
  RegCloseKey(Create(key, "Child"));
  Set(key, "Value", REG_BINARY, std::string("12345678", 8));

  char name[32];
  DWORD len = 5;  // "Child" needs 6 with its terminator
  EXPECT_EQ(RegEnumKeyExA(key, 0, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  EXPECT_EQ(len, 5u) << "the name's size is not passed back";
  len = 6;
  FILETIME ft{0, 0};
  // Starts with text in it, so the empty string found afterwards must have been written by the
  // call.
  char cls[4] = "xx";
  DWORD cls_len = sizeof cls;
  ASSERT_EQ(RegEnumKeyExA(key, 0, name, &len, nullptr, cls, &cls_len, &ft), ERROR_SUCCESS);
  EXPECT_STREQ(name, "Child");
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(cls_len, 0u);
  EXPECT_STREQ(cls, "");
  EXPECT_NE(ft.dwHighDateTime, 0u) << "last write time";
  len = sizeof name;
  // The key has one subkey, so index 1 is the first one past the end.
  EXPECT_EQ(RegEnumKeyExA(key, 1, name, &len, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(RegEnumKeyExA(key, 0, nullptr, &len, nullptr, nullptr, nullptr, nullptr),
            ERROR_INVALID_PARAMETER);

  len = 5;  // "Value" needs 6
  DWORD type = 0, cb = 0;
  EXPECT_EQ(RegEnumValueA(key, 0, name, &len, nullptr, &type, nullptr, &cb), ERROR_MORE_DATA);
  EXPECT_EQ(len, 5u);
  len = sizeof name;
  ASSERT_EQ(RegEnumValueA(key, 0, name, &len, nullptr, &type, nullptr, &cb), ERROR_SUCCESS);
  EXPECT_EQ(cb, 8u) << "no data buffer asks for the size";
  EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
  BYTE data[8];
  // One byte short of the 8 stored. The name's length has to be set again before each call, as a
  // successful call replaces it with 5.
  cb = 7;
  len = sizeof name;
  EXPECT_EQ(RegEnumValueA(key, 0, name, &len, nullptr, &type, data, &cb), ERROR_MORE_DATA);
  EXPECT_EQ(cb, 8u) << "the data size needed";
  cb = 8;
  len = sizeof name;
  ASSERT_EQ(RegEnumValueA(key, 0, name, &len, nullptr, &type, data, &cb), ERROR_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 8), "12345678");
  EXPECT_STREQ(name, "Value");
  EXPECT_EQ(len, 5u);
  len = sizeof name;
  EXPECT_EQ(RegEnumValueA(key, 1, name, &len, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);
  // As with a query, a data buffer needs a size alongside it.
  EXPECT_EQ(RegEnumValueA(key, 0, name, &len, nullptr, nullptr, data, nullptr),
            ERROR_INVALID_PARAMETER);
  RegCloseKey(key);
}

TEST_F(Registry, EnumValueBufferCases) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, "Software\\EnumValue");
  Set(key, "Value", REG_BINARY, std::string("12345678", 8));
  // One value named "Value" (5 characters) holding 8 bytes. A name or data that does not fit
  // gives ERROR_MORE_DATA and leaves the name's count as it was, but passes back the type and
  // the data's size; a name that does not fit comes back cut to the buffer, as Win32 writes it.
  struct Case {
    const char* what;
    // The size of the name buffer with its zero counted: 5 leaves room for "Valu" and 3 for "Va",
    // while the full name needs 6.
    DWORD name_len;
    bool with_type;
    bool with_data;
    // Whether a size pointer is passed at all. Without it cb_after is not checked, so the 0 in
    // that row means nothing.
    bool with_cb;
    DWORD cb;
    LSTATUS status;
    // On success the count without the zero, 5 for "Value". On ERROR_MORE_DATA it is the same
    // number that went in.
    DWORD len_after;
    DWORD cb_after;
    const char* name_after;  // null: nothing stored
  } cases[] = {
      {"name too small, size asked", 5, true, false, true, 0, ERROR_MORE_DATA, 5, 8, "Valu"},
      {"name too small, data would fit", 5, true, true, true, 16, ERROR_MORE_DATA, 5, 8, "Valu"},
      {"name too small, data too small", 5, true, true, true, 7, ERROR_MORE_DATA, 5, 8, "Valu"},
      {"name too small, nothing else", 5, false, false, false, 0, ERROR_MORE_DATA, 5, 0, "Valu"},
      {"two characters", 3, true, false, true, 0, ERROR_MORE_DATA, 3, 8, "Va"},
      {"empty name buffer", 0, true, false, true, 0, ERROR_MORE_DATA, 0, 8, nullptr},
      {"data too small", 6, true, true, true, 7, ERROR_MORE_DATA, 6, 8, nullptr},
      {"no room for data", 32, true, true, true, 0, ERROR_MORE_DATA, 32, 8, nullptr},
      {"size asked", 6, true, false, true, 0, ERROR_SUCCESS, 5, 8, "Value"},
      {"exact sizes", 6, true, true, true, 8, ERROR_SUCCESS, 5, 8, "Value"},
      {"room to spare", 32, true, true, true, 16, ERROR_SUCCESS, 5, 8, "Value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char name[32];
    // The fill lets the test tell an untouched name buffer from one that received a cut or full
    // name.
    memset(name, '#', sizeof name);
    BYTE data[16];
    memset(data, '#', sizeof data);
    // 99 is none of the expected types, so finding REG_BINARY later proves that the type was
    // stored.
    DWORD len = c.name_len, type = 99, cb = c.cb;
    EXPECT_EQ(RegEnumValueA(key, 0, name, &len, nullptr, c.with_type ? &type : nullptr,
                            c.with_data ? data : nullptr, c.with_cb ? &cb : nullptr),
              c.status);
    EXPECT_EQ(len, c.len_after);
    // Checked for failing rows too, since the type is passed back even when the name or data does
    // not fit.
    if (c.with_type) {
      EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    }
    if (c.with_cb) {
      EXPECT_EQ(cb, c.cb_after);
    }
    if (c.name_after != nullptr) {
      EXPECT_STREQ(name, c.name_after);
    } else {
      EXPECT_EQ(name[0], '#') << "no name stored";
    }
    if (c.status == ERROR_SUCCESS && c.with_data) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 8), "12345678");
    }
  }
  RegCloseKey(key);
}

TEST_F(Registry, EnumerationByIndexFollowsChangesBetweenCalls) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, "Software\\Many");
  std::vector<std::string> expected;
  for (int i = 0; i < 1024; ++i) {
    char name[16];
    // Four digits with leading zeros make the name order equal the creation order. Without them
    // "K10" would come before "K2".
    snprintf(name, sizeof name, "K%04d", i);
    RegCloseKey(Create(key, name));
    expected.emplace_back(name);
  }
  EXPECT_EQ(Subkeys(key), expected);
  // Walk part way, change the key, and go on: indexes count the key as it is now.
  char name[32];
  DWORD len = sizeof name;
  ASSERT_EQ(RegEnumKeyExA(key, 10, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, "K0010");
  // K0003 lies before the position, so all later keys move down by one: K0012 goes from index 12
  // to 11, and K0011 is passed over.
  ASSERT_EQ(RegDeleteKeyA(key, "K0003"), ERROR_SUCCESS);
  len = sizeof name;
  ASSERT_EQ(RegEnumKeyExA(key, 11, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, "K0012");
  // "A" sorts before every "K" name and moves the keys up again, so index 12 gives K0012 a second
  // time.
  RegCloseKey(Create(key, "A"));
  len = sizeof name;
  ASSERT_EQ(RegEnumKeyExA(key, 12, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, "K0012");
  // Deleting every subkey through index 0, as callers do.
  for (;;) {
    len = sizeof name;
    LSTATUS st = RegEnumKeyExA(key, 0, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (st != ERROR_SUCCESS) {
      EXPECT_EQ(st, ERROR_NO_MORE_ITEMS);
      break;
    }
    // With the first key gone the next one takes index 0, so the index must not be increased in
    // this loop.
    ASSERT_EQ(RegDeleteKeyA(key, name), ERROR_SUCCESS);
  }
  // Starts at 99 so that the 0 expected below has to come from the call.
  DWORD subkeys = 99;
  ASSERT_EQ(RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 0u);
  RegCloseKey(key);
}

TEST_F(Registry, HandleAccessRights) {
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, "Software\\Rights\\Child"));
  struct Case {
    // Access asked for when opening the key. The statuses below are what a query, a set and the
    // two enumerations then give through that handle.
    REGSAM sam;
    LSTATUS query, set, enum_keys, enum_values;
  } cases[] = {
      {KEY_READ, ERROR_SUCCESS, ERROR_ACCESS_DENIED, ERROR_SUCCESS, ERROR_SUCCESS},
      {KEY_WRITE, ERROR_ACCESS_DENIED, ERROR_SUCCESS, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
      {KEY_QUERY_VALUE, ERROR_SUCCESS, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, ERROR_SUCCESS},
      {KEY_ENUMERATE_SUB_KEYS, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, ERROR_SUCCESS,
       ERROR_ACCESS_DENIED},
      {KEY_SET_VALUE, ERROR_ACCESS_DENIED, ERROR_SUCCESS, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
      {KEY_ALL_ACCESS, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_SUCCESS},
      {GENERIC_READ, ERROR_SUCCESS, ERROR_ACCESS_DENIED, ERROR_SUCCESS, ERROR_SUCCESS},
      {MAXIMUM_ALLOWED, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_SUCCESS},
  };
  HKEY writer = Create(HKEY_LOCAL_MACHINE, "Software\\Rights");
  // The value, like the subkey created above, gives each query and enumeration something to find,
  // so a failure can only be due to missing rights.
  Set(writer, "V", REG_SZ, std::string("v", 2));
  RegCloseKey(writer);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "sam 0x" << std::hex << c.sam);
    HKEY key = nullptr;
    // Opening succeeds for every row. The rights are enforced later, on each use of the handle.
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, "Software\\Rights", c.sam, &key), ERROR_SUCCESS);
    char buf[16];
    DWORD cb = sizeof buf;
    EXPECT_EQ(RegQueryValueExA(key, "V", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &cb),
              c.query);
    EXPECT_EQ(RegSetValueExA(key, "V", 0, REG_SZ, reinterpret_cast<const BYTE*>("w"), 2), c.set);
    cb = sizeof buf;
    EXPECT_EQ(RegEnumKeyExA(key, 0, buf, &cb, nullptr, nullptr, nullptr, nullptr), c.enum_keys);
    cb = sizeof buf;
    EXPECT_EQ(RegEnumValueA(key, 0, buf, &cb, nullptr, nullptr, nullptr, nullptr), c.enum_values);
    RegCloseKey(key);
  }
  // Creating and deleting subkeys depend on the store, not on the handle's rights.
  HKEY reader = nullptr;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, "Software\\Rights", KEY_QUERY_VALUE, &reader), ERROR_SUCCESS);
  HKEY made = nullptr;
  // The reader may only query values, yet creating and deleting a subkey through it both succeed.
  ASSERT_EQ(RegCreateKeyExA(reader, "Made", 0, nullptr, 0, KEY_READ, nullptr, &made, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(made);
  EXPECT_EQ(RegDeleteKeyA(reader, "Made"), ERROR_SUCCESS);
  RegCloseKey(reader);
}

TEST_F(Registry, DeletedKeysAndInvalidHandles) {
  HKEY parent = Create(HKEY_LOCAL_MACHINE, "Software\\Del");
  // Kept open while the key is deleted, to show what a handle to a deleted key does.
  HKEY child = Create(parent, "Child");
  RegCloseKey(Create(child, "Grandchild"));
  EXPECT_EQ(RegDeleteKeyA(parent, "Child"), ERROR_ACCESS_DENIED) << "a key with subkeys";
  EXPECT_EQ(RegDeleteKeyA(parent, "Nothing"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyA(parent, "\\Child"), ERROR_BAD_PATHNAME);
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Del\\Child\\Grandchild"), ERROR_SUCCESS);
  // This works only after the grandchild is gone, as a key with subkeys is refused above.
  EXPECT_EQ(RegDeleteKeyA(parent, "CHILD"), ERROR_SUCCESS);
  EXPECT_TRUE(Subkeys(parent).empty());

  // The open handle now names a deleted key, even after a new key of that name appears.
  RegCloseKey(Create(parent, "Child"));
  char buf[16];
  DWORD cb = sizeof buf;
  HKEY sub = nullptr;
  // A handle stands for the key it was opened on and not for the path, so it does not pick up the
  // new "Child". Each use gives ERROR_KEY_DELETED, not an invalid handle.
  EXPECT_EQ(RegQueryValueExA(child, "x", nullptr, nullptr, nullptr, &cb), ERROR_KEY_DELETED);
  EXPECT_EQ(RegSetValueExA(child, "x", 0, REG_SZ, reinterpret_cast<const BYTE*>("a"), 2),
            ERROR_KEY_DELETED);
  EXPECT_EQ(RegEnumKeyExA(child, 0, buf, &cb, nullptr, nullptr, nullptr, nullptr),
            ERROR_KEY_DELETED);
  EXPECT_EQ(RegEnumValueA(child, 0, buf, &cb, nullptr, nullptr, nullptr, nullptr),
            ERROR_KEY_DELETED);
  EXPECT_EQ(RegCreateKeyExA(child, "New", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr),
            ERROR_KEY_DELETED);
  EXPECT_EQ(Open(child, "", KEY_READ, &sub), ERROR_KEY_DELETED);
  EXPECT_EQ(RegFlushKey(child), ERROR_KEY_DELETED);
  // The handle itself is still valid and has to be closed like any other.
  EXPECT_EQ(RegCloseKey(child), ERROR_SUCCESS);

  // Deleting a key through its own handle and the empty subkey; the root cannot go.
  HKEY again = nullptr;
  ASSERT_EQ(Open(parent, "Child", KEY_READ, &again), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(again, ""), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(again, ""), ERROR_KEY_DELETED);
  RegCloseKey(again);
  // The empty subkey means the key itself, which for a root is refused.
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, ""), ERROR_ACCESS_DENIED);

  // Invalid handles: 0, -1, a closed one, one never handed out.
  HKEY closed = Create(parent, "Closed");
  ASSERT_EQ(RegCloseKey(closed), ERROR_SUCCESS);
  // HKEY_CLASSES_ROOT is in the list because it is a predefined root that has no store here, so
  // using it fails like a made-up handle.
  for (HKEY bad : {static_cast<HKEY>(nullptr), reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE), closed,
                   reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x7654320)), HKEY_CLASSES_ROOT}) {
    SCOPED_TRACE(reinterpret_cast<uintptr_t>(bad));
    cb = sizeof buf;
    EXPECT_EQ(Open(bad, "x", KEY_READ, &sub), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCreateKeyExA(bad, "x", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr),
              ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegDeleteKeyA(bad, "x"), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegQueryValueExA(bad, "x", nullptr, nullptr, nullptr, &cb), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegSetValueExA(bad, "x", 0, REG_SZ, reinterpret_cast<const BYTE*>("a"), 2),
              ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegEnumKeyExA(bad, 0, buf, &cb, nullptr, nullptr, nullptr, nullptr),
              ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegEnumValueA(bad, 0, buf, &cb, nullptr, nullptr, nullptr, nullptr),
              ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegDeleteValueA(bad, "x"), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegFlushKey(bad), ERROR_INVALID_HANDLE);
    // A predefined root without a store, and INVALID_HANDLE_VALUE, close as Win32 closes
    // them: successfully.
    if (bad != HKEY_CLASSES_ROOT && bad != reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE)) {
      EXPECT_EQ(RegCloseKey(bad), ERROR_INVALID_HANDLE);
    }
  }
  // Closing a predefined root succeeds, though the program never opened it.
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(HKEY_CURRENT_USER), ERROR_SUCCESS);
  RegCloseKey(parent);
}

TEST_F(Registry, VolatileKeys) {
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, "Software\\Vol"));
  HKEY vol = Create(HKEY_LOCAL_MACHINE, "Software\\Vol\\Running", REG_OPTION_VOLATILE);
  HKEY child = nullptr;
  // A lasting key below one that disappears at a restart would lose its parent, so the option has
  // to match and the call is refused.
  EXPECT_EQ(RegCreateKeyExA(vol, "Durable", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ, nullptr,
                            &child, nullptr),
            ERROR_CHILD_MUST_BE_VOLATILE);
  ASSERT_EQ(RegCreateKeyExA(vol, "Task", 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr,
                            &child, nullptr),
            ERROR_SUCCESS);
  Set(child, "Pid", REG_DWORD, std::string("\x10\0\0\0", 4));
  // An existing key opens whatever the option says.
  HKEY same = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Vol\\Running\\Task", 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_READ, nullptr, &same, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  RegCloseKey(same);
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Vol", 0, nullptr, 0x100, KEY_READ,
                            nullptr, &same, nullptr),
            ERROR_INVALID_PARAMETER)
      << "an unknown option";

  // A restart: the boot identity changes, the volatile keys are gone and their handles with
  // them; the non-volatile parent stays.
  VYR_ONLY_ON_POSIX("VYRWIN32_BOOT_ID is the platform's boot identity; Windows needs a restart");
  // Changing the variable stands for a restart while the process and its open handles live on.
  vyrtest::SetEnv("VYRWIN32_BOOT_ID", "after-restart");
  HKEY key = nullptr;
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, "Software\\Vol\\Running", KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  DWORD cb = 0;
  // The handle survived, but its key did not, so it answers just as it does after an ordinary
  // delete.
  EXPECT_EQ(RegQueryValueExA(child, "Pid", nullptr, nullptr, nullptr, &cb), ERROR_KEY_DELETED);
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, "Software\\Vol", KEY_READ, &key), ERROR_SUCCESS);
  EXPECT_TRUE(Subkeys(key).empty());
  RegCloseKey(key);
  RegCloseKey(child);
  RegCloseKey(vol);
  // Every key one call creates gets the call's option, missing parents too.
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, "Software\\AllVolatile\\Leaf", REG_OPTION_VOLATILE));
  // A second, different value makes another restart. Keeping "after-restart" would leave the
  // volatile keys in place.
  vyrtest::SetEnv("VYRWIN32_BOOT_ID", "second-restart");
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, "Software\\AllVolatile", KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
}

// A key's volatile and non-volatile subkeys are one set of subkeys: one order, one count, and
// a key with either kind left cannot be deleted.
TEST_F(Registry, VolatileAndDurableSubkeysOfOneKey) {
  HKEY mix = Create(HKEY_LOCAL_MACHINE, "Software\\Mix");
  for (const auto& [name, options] :
       std::vector<std::pair<const char*, DWORD>>{{"b", REG_OPTION_NON_VOLATILE},
                                                  {"A", REG_OPTION_VOLATILE},
                                                  {"DD", REG_OPTION_NON_VOLATILE},
                                                  {"c", REG_OPTION_VOLATILE}})
    RegCloseKey(Create(mix, name, options));
  // Sorted without regard to case and with both kinds mixed: "A" and "c" are volatile, "b" and
  // "DD" are not.
  EXPECT_EQ(Subkeys(mix), (std::vector<std::string>{"A", "b", "c", "DD"}));
  DWORD subkeys = 0, longest = 0;
  ASSERT_EQ(RegQueryInfoKeyA(mix, nullptr, nullptr, nullptr, &subkeys, &longest, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 4u);
  // The longest name is "DD" with 2 characters. It is a durable key, while the count of 4 includes
  // the volatile ones.
  EXPECT_EQ(longest, 2u);

  // A path through a volatile subkey opens from any key above it; an existing volatile key
  // opens whatever the option says, and keeps only volatile subkeys.
  HKEY key = nullptr;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, "Software\\Mix\\C", KEY_READ, &key), ERROR_SUCCESS);
  RegCloseKey(key);
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExA(mix, "c", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ, nullptr, &key,
                            &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  RegCloseKey(key);
  // The parent "c" is volatile, so a durable "d" below it is refused even though the path starts
  // at a durable key.
  EXPECT_EQ(RegCreateKeyExA(mix, "c\\d", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ, nullptr,
                            &key, nullptr),
            ERROR_CHILD_MUST_BE_VOLATILE);
  RegCloseKey(Create(mix, "c\\d", REG_OPTION_VOLATILE));

  // Enumeration by index goes on across a change of either kind.
  char name[16];
  DWORD len = sizeof name;
  ASSERT_EQ(RegEnumKeyExA(mix, 0, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, "A");
  ASSERT_EQ(RegDeleteKeyA(mix, "A"), ERROR_SUCCESS);
  len = sizeof name;
  // Without "A" the order is "b", "c", "DD", so index 1 now gives "c".
  ASSERT_EQ(RegEnumKeyExA(mix, 1, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, "c");
  EXPECT_EQ(Subkeys(mix), (std::vector<std::string>{"b", "c", "DD"}));

  // Only volatile subkeys left: still not deleted.
  ASSERT_EQ(RegDeleteKeyA(mix, "b"), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteKeyA(mix, "DD"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Mix"), ERROR_ACCESS_DENIED);
  // "c" still holds "d", so the subkeys have to go from the bottom up: first "c\\d", then "c",
  // then the key itself.
  EXPECT_EQ(RegDeleteKeyA(mix, "c"), ERROR_ACCESS_DENIED);
  ASSERT_EQ(RegDeleteKeyA(mix, "c\\d"), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteKeyA(mix, "c"), ERROR_SUCCESS);
  EXPECT_TRUE(Subkeys(mix).empty());
  RegCloseKey(mix);
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Mix"), ERROR_SUCCESS);
}

TEST_F(Registry, NameLimits) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, "Software\\Limits");
  const std::string longest(16383, 'v');
  Set(key, longest.c_str(), REG_SZ, std::string("a", 2));
  const std::string too_long(16384, 'v');
  EXPECT_EQ(RegSetValueExA(key, too_long.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>("a"), 2),
            ERROR_INVALID_PARAMETER);
  // Long names that share a long beginning stay apart.
  std::string a(5000, 'n'), b(5000, 'n');
  // The two names now agree in their first 5001 characters and differ in the last one only, so a
  // comparison that stops early would mix them up.
  a += "-A";
  b += "-b";
  Set(key, a.c_str(), REG_DWORD, std::string("\1\0\0\0", 4));
  Set(key, b.c_str(), REG_DWORD, std::string("\2\0\0\0", 4));
  DWORD v = 0, cb = sizeof v;
  ASSERT_EQ(RegQueryValueExA(key, a.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &cb),
            ERROR_SUCCESS);
  EXPECT_EQ(v, 1u);
  cb = sizeof v;
  std::string b_upper = b;
  // toupper is undefined for negative values, hence the cast to unsigned char before the call.
  for (char& c : b_upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  ASSERT_EQ(
      RegQueryValueExA(key, b_upper.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &cb),
      ERROR_SUCCESS);
  EXPECT_EQ(v, 2u);
  auto names = Values(key);
  ASSERT_EQ(names.size(), 3u);
  // In upper case the long names begin with 'N' and this one with 'V', so it comes last.
  EXPECT_EQ(names[2], longest);
  DWORD values = 0, max_name = 0;
  ASSERT_EQ(RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                             &max_name, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(values, 3u);
  EXPECT_EQ(max_name, 16383u);
  RegCloseKey(key);
}

TEST_F(Registry, MachineAndUserStoresAreApart) {
  HKEY user = Create(HKEY_CURRENT_USER, "Software\\Mine");
  Set(user, "Where", REG_SZ, std::string("user", 5));
  RegCloseKey(user);
  HKEY key = nullptr;
  // The key made in the user's store must not show up under the same path in the machine's store.
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, "Software\\Mine", KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(Open(HKEY_CURRENT_USER, "software\\mine", KEY_READ, &key), ERROR_SUCCESS);
  char buf[8];
  DWORD cb = sizeof buf;
  ASSERT_EQ(RegQueryValueExA(key, "where", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &cb),
            ERROR_SUCCESS);
  EXPECT_STREQ(buf, "user");
  EXPECT_EQ(RegFlushKey(key), ERROR_SUCCESS);
  RegCloseKey(key);
}

TEST_F(Registry, NonAsciiNamesFoldAsTheAnsiCodePage) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, "Software\\\xc4rger");  // "Ärger" in code page 1252
  RegCloseKey(key);
  HKEY same = nullptr;
  // 0xE4 is the lower-case form of 0xC4 in that code page, so folding has to cover letters outside
  // ASCII as well.
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\\xe4RGER", KEY_READ, &same), ERROR_SUCCESS);
  RegCloseKey(same);
}

TEST_F(Registry, LastErrorIsPerThread) {
  SetLastError(77);
  DWORD other = 0;
  // Joined at once, so the other thread has set its own error code before this thread's code is
  // checked again. If they shared one code, the 77 would now be 5.
  std::thread([&] {
    SetLastError(5);
    other = GetLastError();
  }).join();
  EXPECT_EQ(other, 5u);
  EXPECT_EQ(GetLastError(), 77u);
}

TEST_F(Registry, ThreadsShareHandlesAndStores) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, "Software\\Threads");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. The key
    // is captured by reference and stays valid, as all threads are joined before it is closed.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string name = Numbered("T", t) + Numbered("_", i);
        // The value encodes the thread and the step, for example 3 * 1000 + 17 = 3017, so reading
        // another thread's data would be noticed.
        DWORD v = static_cast<DWORD>(t * 1000 + i);
        EXPECT_EQ(RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4),
                  ERROR_SUCCESS);
        HKEY sub = nullptr;
        EXPECT_EQ(
            RegCreateKeyExA(key, name.c_str(), 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr),
            ERROR_SUCCESS);
        EXPECT_EQ(RegCloseKey(sub), ERROR_SUCCESS);
        DWORD back = 0, cb = 4;
        EXPECT_EQ(RegQueryValueExA(key, name.c_str(), nullptr, nullptr,
                                   reinterpret_cast<BYTE*>(&back), &cb),
                  ERROR_SUCCESS);
        EXPECT_EQ(back, v);
      }
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads with 200 names each make 1600 values and as many subkeys, so no update was lost.
  EXPECT_EQ(Values(key).size(), 1600u);
  EXPECT_EQ(Subkeys(key).size(), 1600u);
  RegCloseKey(key);
}

}  // namespace
