// Typed registry values: reading and writing texts, numbers, lists and file times, the
// group's automatic-start flag and the common dump lines.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "VyrWin32Util.h"
#include "support/event_log_reader.h"
#include "support/temp_machine.h"
#include "registry/product_tree.h"

namespace {

using vyrtest::LoggedEvent;

// The order matters: globals of one file are set up from top to bottom, and kGroupKey points into
// the text that kGroupKeyPath owns.
const std::string kGroupKeyPath = vyr_tree::GroupKeyPath("17.0", "G1");
const char* const kGroupKey = kGroupKeyPath.c_str();

class TypedValues : public ::testing::Test {
 protected:
  void SetUp() override {
    SetEnvironmentVariableA("HARVEL_GROUP_NAME", "G1");
    SetEnvironmentVariableA("QUILLMAR40_VERSION", nullptr);
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Values", 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, &key_, nullptr));
  }
  void TearDown() override { RegCloseKey(key_); }

  void Put(const char* name, DWORD type, const void* data, DWORD size) {
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExA(key_, name, 0, type, static_cast<const BYTE*>(data), size));
  }
  void PutText(const char* name, DWORD type, const std::string& text) {
    Put(name, type, text.c_str(), static_cast<DWORD>(text.size() + 1));
  }
  // The raw stored value.
  std::vector<BYTE> Get(const char* name, DWORD& type) {
    // The vector is cut to the stored size, closing zero included. A missing value gives an empty
    // vector.
    std::vector<BYTE> data(8192);
    DWORD size = static_cast<DWORD>(data.size());
    if (RegQueryValueExA(key_, name, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) {
      return {};
    }
    data.resize(size);
    return data;
  }
  static std::vector<LoggedEvent> Reports() { return vyrtest::ReadEventsWithId(0xC0001110); }

  vyrtest::TempMachine machine_;
  HKEY key_ = nullptr;
  // Built with the fixture, before SetUp names G1, so it must not be used where the group matters.
  // It serves calls that are given their key; the tests of the automatic start and of Dump build
  // their own views.
  CVyrRegistry registry_;
};

// Expansion needs both the type REG_EXPAND_SZ and the argument 1; 2 acts like 0, and a plain text
// keeps its percent signs. Only the variable is replaced, so the slashes of /opt/vyr stand beside
// the stored backslash. A name that is not set stays in the text and is no error.
TEST_F(TypedValues, TextsExpandOnlyExpandableValuesWithExpandOne) {
  ASSERT_TRUE(SetEnvironmentVariableA("VYR_HOME", "/opt/vyr"));
  PutText("Expandable", REG_EXPAND_SZ, "%VYR_HOME%\\bin");
  PutText("Plain", REG_SZ, "%VYR_HOME%\\bin");
  PutText("Unknown", REG_EXPAND_SZ, "%VYR_NOT_SET%\\bin");
  struct Case {
    const char* name;
    int expand;
    const char* expected;
  } cases[] = {
      {"Expandable", 1, "/opt/vyr\\bin"},   {"Expandable", 0, "%VYR_HOME%\\bin"},
      {"Expandable", 2, "%VYR_HOME%\\bin"}, {"Plain", 1, "%VYR_HOME%\\bin"},
      {"Unknown", 1, "%VYR_NOT_SET%\\bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " expand " + std::to_string(c.expand));
    std::string value = "before";
    EXPECT_EQ(1, registry_.ReadValue(key_, c.name, value, c.expand, 1));
    EXPECT_EQ(c.expected, value);
  }
  std::string value;
  // The form that opens the key itself takes no expand argument here and returns the stored text.
  EXPECT_EQ(1, CVyrRegistry::OpenKeyAndReadValue(HKEY_LOCAL_MACHINE, "Software\\Values",
                                                 "Expandable", value, 1));
  EXPECT_EQ("%VYR_HOME%\\bin", value);
  EXPECT_TRUE(Reports().empty());
}

TEST_F(TypedValues, LongExpansionsAreWholeOrFailWithoutChangingTheText) {
  // 3000 characters: more than the runtime library expands, within the expansion buffer.
  const std::string mid(3000, 'm');
  ASSERT_TRUE(SetEnvironmentVariableA("VYR_MID", mid.c_str()));
  PutText("Mid", REG_EXPAND_SZ, "<%VYR_MID%>");
  std::string value;
  EXPECT_EQ(1, registry_.ReadValue(key_, "Mid", value, 1, 1));
  EXPECT_EQ("<" + mid + ">", value);

  // 4095 characters and the zero fill the expansion buffer exactly.
  const std::string edge(4093, 'e');
  // The two angle brackets make up the rest: 4093 + 2 = 4095.
  ASSERT_TRUE(SetEnvironmentVariableA("VYR_EDGE", edge.c_str()));
  PutText("Edge", REG_EXPAND_SZ, "<%VYR_EDGE%>");
  EXPECT_EQ(1, registry_.ReadValue(key_, "Edge", value, 1, 1));
  EXPECT_EQ("<" + edge + ">", value);
  // One more character makes 4096 and leaves no room for the zero. The read then fails as a whole
  // and does not hand out a shortened text.
  PutText("OverEdge", REG_EXPAND_SZ, "<%VYR_EDGE%>!");
  value = "before";
  EXPECT_EQ(0, registry_.ReadValue(key_, "OverEdge", value, 1, 0));
  EXPECT_EQ("before", value);

  // Twice that does not fit: the read fails, says so, and leaves the caller's text alone.
  PutText("Big", REG_EXPAND_SZ, "%VYR_MID%%VYR_MID%");
  value = "before";
  EXPECT_EQ(0, registry_.ReadValue(key_, "Big", value, 1, 1));
  EXPECT_EQ("before", value);
  const std::vector<LoggedEvent> reports = Reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_NE("0", reports[0].strings.at(0));
  EXPECT_EQ("ExpandEnvironmentStrings", reports[0].strings.at(1));
  // For a failed expansion the report carries the stored text, not the value's name Big as a
  // failed query would.
  EXPECT_EQ("%VYR_MID%%VYR_MID%", reports[0].strings.at(2));
}

// The limit counts stored bytes. A text of 1203 characters just fits with its zero, and 1204 bytes
// without a zero come back whole, so the reader must not rely on finding one in the data. A longer
// value fails with 234 and is not cut.
TEST_F(TypedValues, TextBufferHoldsTwelveHundredFourBytes) {
  PutText("Fits", REG_SZ, std::string(1203, 'f'));               // 1204 bytes with the zero
  Put("Full", REG_BINARY, std::string(1204, 'b').data(), 1204);  // no zero at all
  PutText("TooLong", REG_SZ, std::string(1999, 'x'));            // 2000 bytes
  std::string value;
  EXPECT_EQ(1, registry_.ReadValue(key_, "Fits", value, 0, 1));
  EXPECT_EQ(std::string(1203, 'f'), value);
  EXPECT_EQ(1, registry_.ReadValue(key_, "Full", value, 0, 1));
  EXPECT_EQ(std::string(1204, 'b'), value);

  value = "before";
  EXPECT_EQ(0, registry_.ReadValue(key_, "TooLong", value, 0, 0));
  EXPECT_TRUE(Reports().empty());
  EXPECT_EQ(0, registry_.ReadValue(key_, "TooLong", value, 0, 1));
  EXPECT_EQ(0, registry_.ReadValue(key_, "Missing", value, 0, 1));
  EXPECT_EQ("before", value);
  const std::vector<LoggedEvent> reports = Reports();
  ASSERT_EQ(2u, reports.size());
  EXPECT_EQ((std::vector<std::string>{"234", "RegQueryValueEx", "TooLong"}), reports[0].strings);
  EXPECT_EQ((std::vector<std::string>{"2", "RegQueryValueEx", "Missing"}), reports[1].strings);
}

TEST_F(TypedValues, OtherTypesReadAsTextGiveTheirBytesUpToTheFirstZero) {
  const DWORD number = 0x00434241;  // "ABC" and a zero byte, little-endian
  Put("Number", REG_DWORD, &number, sizeof number);
  std::string value;
  EXPECT_EQ(1, registry_.ReadValue(key_, "Number", value, 1, 1));
  EXPECT_EQ("ABC", value);
}

// The size decides, not the type. "ab" with its zero is 3 bytes, 61 62 00, and reads as 0x6261
// with the lowest byte first. "abcd" with its zero is 5 bytes and fails with 234. Failed reads
// keep the caller's 77, and report 2 is silent.
TEST_F(TypedValues, NumbersTakeUpToFourBytesOfAnyType) {
  const DWORD five = 5;
  Put("Five", REG_DWORD, &five, sizeof five);
  PutText("Short", REG_SZ, "ab");
  PutText("Long", REG_SZ, "abcd");
  DWORD value = 77;
  EXPECT_EQ(1, registry_.ReadValue(key_, "Five", value, 1));
  EXPECT_EQ(5u, value);
  EXPECT_EQ(1, registry_.ReadValue(key_, "Short", value, 1));
  EXPECT_EQ(static_cast<DWORD>('a' | 'b' << 8), value);
  value = 77;
  EXPECT_EQ(0, registry_.ReadValue(key_, "Long", value, 1));
  EXPECT_EQ(0, registry_.ReadValue(key_, "Missing", value, 2));
  EXPECT_EQ(77u, value);
  const std::vector<LoggedEvent> reports = Reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ((std::vector<std::string>{"234", "RegQueryValueEx", "Long"}), reports[0].strings);
}

// This overload returns a Windows error code, so 0 is success, the reverse of the text and number
// readers. Entries go behind the caller's X. An empty text adds none, a number adds none and is
// still no error, and an expandable text comes back unexpanded.
TEST_F(TypedValues, ListsAppendAfterWhatTheCallerHolds) {
  // The 8 bytes include the zero that ends the literal itself: three letters with a zero each, the
  // zero that closes the list, and that one.
  Put("Multi", REG_MULTI_SZ, "A\0B\0C\0\0", 8);
  PutText("Single", REG_SZ, "One");
  PutText("Empty", REG_SZ, "");
  PutText("Expandable", REG_EXPAND_SZ, "%VYR_HOME%");
  const DWORD number = 5;
  Put("Number", REG_DWORD, &number, sizeof number);
  Put("EmptyMulti", REG_MULTI_SZ, "\0", 1);
  struct Case {
    const char* name;
    std::vector<std::string> expected;
  } cases[] = {
      {"Multi", {"X", "A", "B", "C"}},     {"Single", {"X", "One"}}, {"Empty", {"X"}},
      {"Expandable", {"X", "%VYR_HOME%"}}, {"Number", {"X"}},        {"EmptyMulti", {"X"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> values{"X"};
    EXPECT_EQ(0, registry_.ReadValue(key_, c.name, values, 1));
    EXPECT_EQ(c.expected, values);
  }
  std::vector<std::string> values{"X"};
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, registry_.ReadValue(key_, "Missing", values, 0));
  EXPECT_EQ(std::vector<std::string>{"X"}, values);
  EXPECT_TRUE(Reports().empty());
}

TEST_F(TypedValues, ListsStayWithinTheirBuffer) {
  // 4096 bytes of texts without the closing zeros, and one byte too many.
  std::string full;
  while (full.size() < 4096) full += std::string("entry") + '\0';
  // An entry takes 6 bytes, so the loop stops at 4098 and this cuts the data to 4096: 682 whole
  // entries, which are 4092 bytes, and the 4 bytes "entr".
  full.resize(4096, 'z');
  // Turns the tail into "entz", still without a zero, so the reader has to stop at the size. Only
  // the first entry is checked, which leaves the result for the unfinished one open.
  full[4095] = 'z';
  Put("Full", REG_MULTI_SZ, full.data(), 4096);
  std::vector<std::string> values;
  EXPECT_EQ(0, registry_.ReadValue(key_, "Full", values, 0));
  ASSERT_FALSE(values.empty());
  EXPECT_EQ("entry", values.front());

  std::string tooLong(4097, 'a');
  // One byte over the buffer gives one report and no entries at all, not even those that would
  // fit.
  Put("TooLong", REG_MULTI_SZ, tooLong.data(), 4097);
  values.clear();
  EXPECT_EQ(ERROR_MORE_DATA, registry_.ReadValue(key_, "TooLong", values, 1));
  EXPECT_TRUE(values.empty());
  ASSERT_EQ(1u, Reports().size());
}

// The argument's C++ type picks the stored type: a DWORD becomes REG_DWORD, a file time 8 bytes of
// REG_BINARY. Failures of these short forms show in the result alone.
TEST_F(TypedValues, WritersStoreTypeBytesAndZeroAndReportOnlyTheGeneralFormWithOne) {
  FILETIME time;
  time.dwLowDateTime = 0x04030201;
  time.dwHighDateTime = 0x08070605;
  EXPECT_EQ(1, registry_.WriteValue(key_, "Number", DWORD{0x11223344}));
  EXPECT_EQ(1, registry_.WriteValue(key_, "Text", std::string("%A%"), REG_EXPAND_SZ));
  EXPECT_EQ(1, registry_.WriteValue(key_, "Time", time));
  const BYTE raw[] = {9, 8, 7};
  EXPECT_EQ(1, registry_.WriteValue(key_, "Raw", REG_BINARY, raw, sizeof raw, 1));

  DWORD type = 0;
  // Lowest byte first: 0x11223344 is stored as 44 33 22 11.
  EXPECT_EQ((std::vector<BYTE>{0x44, 0x33, 0x22, 0x11}), Get("Number", type));
  EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
  EXPECT_EQ((std::vector<BYTE>{'%', 'A', '%', 0}), Get("Text", type));
  EXPECT_EQ(static_cast<DWORD>(REG_EXPAND_SZ), type);
  // The low half lies first and each half has its lowest byte first, hence 1 to 8 in order.
  EXPECT_EQ((std::vector<BYTE>{1, 2, 3, 4, 5, 6, 7, 8}), Get("Time", type));
  EXPECT_EQ(static_cast<DWORD>(REG_BINARY), type);
  EXPECT_EQ((std::vector<BYTE>{9, 8, 7}), Get("Raw", type));

  FILETIME back = {};
  EXPECT_EQ(1, registry_.ReadValue(key_, "Time", back, 1));
  EXPECT_EQ(0x04030201u, back.dwLowDateTime);
  EXPECT_EQ(0x08070605u, back.dwHighDateTime);
  FILETIME unchanged = time;
  PutText("Nine", REG_SZ, "123456789");  // 10 bytes: more than a file time
  EXPECT_EQ(0, registry_.ReadValue(key_, "Nine", unchanged, 0));
  EXPECT_EQ(0, registry_.ReadValue(key_, "Missing", unchanged, 0));
  EXPECT_EQ(0x04030201u, unchanged.dwLowDateTime);

  // A key opened for reading refuses writes: only the general form with report 1 reports.
  HKEY readOnly;
  ASSERT_EQ(ERROR_SUCCESS,
            RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Values", 0, KEY_READ, &readOnly));
  EXPECT_EQ(0, registry_.WriteValue(readOnly, "Number", DWORD{1}));
  EXPECT_EQ(0, registry_.WriteValue(readOnly, "Text", std::string("t"), REG_SZ));
  EXPECT_EQ(0, registry_.WriteValue(readOnly, "Time", time));
  EXPECT_EQ(0, registry_.WriteValue(readOnly, "Raw", REG_BINARY, raw, sizeof raw, 2));
  EXPECT_TRUE(Reports().empty());
  // Made after the check for no reports, so the single event must come from this call. Error 5 is
  // access denied.
  EXPECT_EQ(0, registry_.WriteValue(readOnly, "Raw", REG_BINARY, raw, sizeof raw, 1));
  RegCloseKey(readOnly);
  const std::vector<LoggedEvent> reports = Reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ((std::vector<std::string>{"5", "RegSetValueEx", "Raw"}), reports[0].strings);
}

// The writing form creates the key with its missing levels; the reading form fails on a missing
// key and reports it. DWORD and int go through separate overloads: 4000000000 is beyond int, and
// -2 is stored as the bits 0xFFFFFFFE and comes back as -2.
TEST_F(TypedValues, KeyPathFormsOpenOrCreateTheirKey) {
  EXPECT_EQ(1, CVyrRegistry::OpenKeyAndWriteValue(HKEY_LOCAL_MACHINE, "Software\\New\\Deep", "Text",
                                                  "hello", 1));
  EXPECT_EQ(1, CVyrRegistry::OpenKeyAndWriteValue(HKEY_LOCAL_MACHINE, "Software\\New\\Deep",
                                                  "Unsigned", DWORD{4000000000u}, 1));
  EXPECT_EQ(1, CVyrRegistry::OpenKeyAndWriteValue(HKEY_LOCAL_MACHINE, "Software\\New\\Deep",
                                                  "Signed", -2, 1));
  std::string text;
  DWORD unsignedValue = 0;
  int signedValue = 0;
  EXPECT_EQ(1, CVyrRegistry::OpenKeyAndReadValue(HKEY_LOCAL_MACHINE, "Software\\New\\Deep", "Text",
                                                 text, 1));
  EXPECT_EQ("hello", text);
  EXPECT_EQ(1, CVyrRegistry::OpenKeyAndReadValue(HKEY_LOCAL_MACHINE, "Software\\New\\Deep",
                                                 "Unsigned", unsignedValue, 1));
  EXPECT_EQ(4000000000u, unsignedValue);
  EXPECT_EQ(1, CVyrRegistry::OpenKeyAndReadValue(HKEY_LOCAL_MACHINE, "Software\\New\\Deep",
                                                 "Signed", signedValue, 1));
  EXPECT_EQ(-2, signedValue);

  HKEY deep;
  ASSERT_EQ(ERROR_SUCCESS,
            RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\New\\Deep", 0, KEY_READ, &deep));
  DWORD type = 0;
  DWORD size = 0;
  // A null data pointer asks for type and size alone. The size 6 is "hello" and its zero.
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(deep, "Text", nullptr, &type, nullptr, &size));
  EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
  EXPECT_EQ(6u, size);
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(deep, "Signed", nullptr, &type, nullptr, &size));
  EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
  RegCloseKey(deep);

  // A missing value leaves the caller's int as it was; a missing key is reported with report 1.
  int untouched = 17;
  EXPECT_EQ(0, CVyrRegistry::OpenKeyAndReadValue(HKEY_LOCAL_MACHINE, "Software\\New\\Deep",
                                                 "Missing", untouched, 0));
  EXPECT_EQ(17, untouched);
  EXPECT_TRUE(Reports().empty());
  EXPECT_EQ(0, CVyrRegistry::OpenKeyAndReadValue(HKEY_LOCAL_MACHINE, "Software\\Nowhere", "Text",
                                                 text, 1));
  const std::vector<LoggedEvent> reports = Reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ((std::vector<std::string>{"2", "RegOpenKeyEx", "Software\\Nowhere"}),
            reports[0].strings);
}

// The first view opens no keys, so GetAutoStart has nothing to read and gives 0 without a report.
// SetAutoStart does not need an open view: it creates the group key itself. The argument 1 stores
// TRUE, while 2 stores FALSE. Reading the flag takes a view built with 1 once the key exists.
TEST_F(TypedValues, AutoStartIsTrueOnlyForTrueInAnyCase) {
  CVyrRegistry closed;
  EXPECT_EQ(0, closed.GetAutoStart());
  EXPECT_TRUE(Reports().empty());

  EXPECT_EQ(1, closed.SetAutoStart(2));  // creates the group key
  std::string text;
  EXPECT_EQ(
      1, CVyrRegistry::OpenKeyAndReadValue(HKEY_LOCAL_MACHINE, kGroupKey, "AUTO_START", text, 1));
  EXPECT_EQ("FALSE", text);
  {
    CVyrRegistry open(1);
    EXPECT_EQ(0, open.GetAutoStart());
  }
  EXPECT_EQ(1, closed.SetAutoStart(1));
  EXPECT_EQ(
      1, CVyrRegistry::OpenKeyAndReadValue(HKEY_LOCAL_MACHINE, kGroupKey, "AUTO_START", text, 1));
  EXPECT_EQ("TRUE", text);

  // Written directly, since SetAutoStart stores capitals; the flag must still read as set.
  ASSERT_EQ(1, CVyrRegistry::OpenKeyAndWriteValue(HKEY_LOCAL_MACHINE, kGroupKey, "AUTO_START",
                                                  "true", 1));
  {
    CVyrRegistry open(1);
    EXPECT_EQ(1, open.GetAutoStart());
  }
  EXPECT_TRUE(Reports().empty());
}

// An open group key without the value is reported, unlike a view that holds no key at all.
TEST_F(TypedValues, MissingAutoStartIsReported) {
  HKEY group;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, kGroupKey, 0, nullptr, 0,
                                           KEY_ALL_ACCESS, nullptr, &group, nullptr));
  RegCloseKey(group);
  CVyrRegistry open(1);
  EXPECT_EQ(0, open.GetAutoStart());
  const std::vector<LoggedEvent> reports = Reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ((std::vector<std::string>{"2", "RegQueryValueEx", "AUTO_START"}), reports[0].strings);
}

// Dump's callback receives the line and nothing else, so CollectLine finds its vector through this
// global. It must be set before Dump is called, and it points to a local of the test, so it is not
// valid after that test ends.
std::vector<std::string>* g_lines;
void CollectLine(const char* line) { g_lines->push_back(line); }

// The callback gets each line without a closing newline; with null the same lines go to standard
// output with a newline after each. The newline in front of the first line belongs to its text and
// appears both ways.
TEST_F(TypedValues, DumpWritesTheProductPathAndTheGroupPath) {
  CVyrRegistry registry;
  std::vector<std::string> lines;
  g_lines = &lines;
  registry.Dump(&CollectLine);
  EXPECT_EQ((std::vector<std::string>{
                "\nRegistry path for Quillmar.40 Root  = " + std::string(vyr_tree::kProductKey),
                "Registry path for the current group = 17.0\\G1"}),
            lines);

  ::testing::internal::CaptureStdout();
  registry.Dump(nullptr);
  EXPECT_EQ("\nRegistry path for Quillmar.40 Root  = " + std::string(vyr_tree::kProductKey) +
                "\nRegistry path for the current group = 17.0\\G1\n",
            ::testing::internal::GetCapturedStdout());
}

}  // namespace
