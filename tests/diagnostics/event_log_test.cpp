// Event-log reporting: what each report writes, read back from the machine's log.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VyrWin32Functions.h"
#include "diagnostics/error_code_text.h"
#include "support/event_log_reader.h"
#include "support/temp_machine.h"
#include "registry/product_tree.h"

namespace {

using vyrtest::LoggedEvent;
using vyrtest::ReadLoggedEvents;

// The tests below expect exact event counts, so each must start from an empty log; googletest
// builds a new fixture, and with it a new machine_, for every test.
class EventLogReport : public ::testing::Test {
 protected:
  vyrtest::TempMachine machine_;
};

TEST_F(EventLogReport, SystemErrorsCarryTheCodeInSignedDecimalAndTheirTexts) {
  static const char kSource[] = "VyrReportTest";
  HarvelReportSourceName(kSource);
  // A nonzero return means the event was written. The reports only queue up here; their content is
  // checked together afterwards, in the order of the calls.
  EXPECT_NE(0, HarvelReportSysError3(5, "RegOpenKeyEx", vyr_tree::kProductKey));
  // As a signed 32-bit number this code is 3221225477 - 4294967296 = -1073741819, the text
  // expected in events[1].
  EXPECT_NE(0, HarvelReportSysError2(0xC0000005, "CreateProcess"));
  // The empty last argument must still arrive as a third, empty string rather than being dropped,
  // since a message text refers to its strings by position.
  EXPECT_NE(0, HarvelReportSysError3(0xFFFFFFFF, "RegQueryValueEx", ""));

  const std::vector<LoggedEvent> events = ReadLoggedEvents();
  // ASSERT rather than EXPECT, because the indexing below would run past the vector if an event
  // were missing.
  ASSERT_EQ(3u, events.size());
  EXPECT_EQ(0xC0001110u, events[0].id);
  EXPECT_EQ(EVENTLOG_ERROR_TYPE, events[0].type);
  EXPECT_EQ(0, events[0].category);
  EXPECT_EQ(kSource, events[0].source);
  EXPECT_EQ((std::vector<std::string>{"5", "RegOpenKeyEx", vyr_tree::kProductKey}),
            events[0].strings);
  EXPECT_TRUE(events[0].data.empty());

  // The form without a third argument logs under an id of its own and carries two strings, not
  // three with an empty one.
  EXPECT_EQ(0xC000110Fu, events[1].id);
  EXPECT_EQ(EVENTLOG_ERROR_TYPE, events[1].type);
  EXPECT_EQ((std::vector<std::string>{"-1073741819", "CreateProcess"}), events[1].strings);

  EXPECT_EQ((std::vector<std::string>{"-1", "RegQueryValueEx", ""}), events[2].strings);
}

TEST(ErrorCodeText, EveryReportOfACodeWritesItInSignedDecimal) {
  // The one formatting behind the system-error reports above and the text conversions'
  // reports (events 0xC0001107 and 0xC0001109), whose failures cannot be brought about here
  // with a code from 0x80000000 on.
  const struct {
    // The cases sit on both sides of the sign change: 0x7FFFFFFF is the last code written as a
    // positive number, 0x80000000 the first written as a negative one.
    DWORD code;
    const char* text;
  } cases[] = {
      {0, "0"},
      {1113, "1113"},
      {0x7FFFFFFF, "2147483647"},
      {0x80000000, "-2147483648"},
      {0xC0000005, "-1073741819"},
      {0xFFFFFFFF, "-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, vyr_diag::ErrorCodeText(c.code)) << c.code;
}

TEST_F(EventLogReport, EachFormPassesTypeIdStringsAndDataUnchanged) {
  HarvelReportSourceName("VyrReportTest");
  const char* three[] = {"one", "two", "three"};
  // The zero byte at the front shows that the data goes by its length and does not end at a
  // terminator; 0xFE and 0xFF show that high bytes survive.
  BYTE data[] = {0x00, 0x01, 0xFE, 0xFF, 0x7F};
  EXPECT_NE(0, HarvelReportEvent0(EVENTLOG_WARNING_TYPE, 0x40001001));
  EXPECT_NE(0, HarvelReportEvent1(EVENTLOG_INFORMATION_TYPE, 0x40001002, "only"));
  EXPECT_NE(0, HarvelReportEvent(EVENTLOG_INFORMATION_TYPE, 0x40001070, 3, three));
  EXPECT_NE(0, HarvelReportEventData(EVENTLOG_ERROR_TYPE, 0x40001003, sizeof data, data));
  // Both counts are smaller than the arrays behind them, so just "one", "two" and the bytes 0x00,
  // 0x01 may reach the log.
  EXPECT_NE(0, HarvelReportEventFull(EVENTLOG_WARNING_TYPE, 0x40001004, 2, three, 2, data));

  const std::vector<LoggedEvent> events = ReadLoggedEvents();
  ASSERT_EQ(5u, events.size());
  struct Expected {
    WORD type;
    DWORD id;
    std::vector<std::string> strings;
    std::vector<BYTE> data;
  };
  const Expected expected[] = {
      {EVENTLOG_WARNING_TYPE, 0x40001001, {}, {}},
      {EVENTLOG_INFORMATION_TYPE, 0x40001002, {"only"}, {}},
      {EVENTLOG_INFORMATION_TYPE, 0x40001070, {"one", "two", "three"}, {}},
      {EVENTLOG_ERROR_TYPE, 0x40001003, {}, {0x00, 0x01, 0xFE, 0xFF, 0x7F}},
      {EVENTLOG_WARNING_TYPE, 0x40001004, {"one", "two"}, {0x00, 0x01}},
  };
  // The size assertion above keeps expected[i] within its five entries.
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(expected[i].type, events[i].type);
    EXPECT_EQ(expected[i].id, events[i].id);
    EXPECT_EQ(expected[i].strings, events[i].strings);
    EXPECT_EQ(expected[i].data, events[i].data);
    EXPECT_EQ(0, events[i].category);
  }
}

TEST_F(EventLogReport, ReportsCarryTheCallersAccount) {
  HarvelReportSourceName("VyrReportTest");
  HarvelReportEvent0(EVENTLOG_INFORMATION_TYPE, 0x40001001);
  const std::vector<LoggedEvent> events = ReadLoggedEvents();
  ASSERT_EQ(1u, events.size());
  // Checks that a user SID is present, not which account it names.
  EXPECT_GT(events[0].userSidLength, 0u);
}

TEST_F(EventLogReport, SourceNameIsKeptUntilReplacedAndNullKeepsIt) {
  // Without a name the event is still written (under the program's own name).
  EXPECT_NE(0, HarvelReportEvent0(EVENTLOG_INFORMATION_TYPE, 0x40001001));
  HarvelReportSourceName("FirstSource");
  HarvelReportEvent0(EVENTLOG_INFORMATION_TYPE, 0x40001002);
  // Null must leave the name alone, so the event after this call still carries "FirstSource".
  HarvelReportSourceName(nullptr);
  HarvelReportEvent0(EVENTLOG_INFORMATION_TYPE, 0x40001003);
  HarvelReportSourceName("SecondSource");
  HarvelReportEvent0(EVENTLOG_INFORMATION_TYPE, 0x40001004);

  const std::vector<LoggedEvent> events = ReadLoggedEvents();
  ASSERT_EQ(4u, events.size());
#ifndef _WIN32
  // The platform's own choice for a null source: Win32 documents none.
  EXPECT_FALSE(events[0].source.empty());
#endif
  EXPECT_EQ("FirstSource", events[1].source);
  EXPECT_EQ("FirstSource", events[2].source);
  EXPECT_EQ("SecondSource", events[3].source);
}

// ---- Event-source registration ----

const char kSourcesKey[] = "System\\CurrentControlSet\\Services\\EventLog\\Application";

std::string SourceKey(const std::string& source) {
  return std::string(kSourcesKey) + "\\" + source;
}

// Takes a path below HKEY_LOCAL_MACHINE. Any failure to open counts as absent, not just a missing
// key; opening never creates the key, so asking does not change the result.
bool KeyExists(const std::string& path) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(key);
  return true;
}

class EventSourceRegistration : public ::testing::Test {
 protected:
  vyrtest::TempMachine machine_;
};

TEST_F(EventSourceRegistration, WritesMessageFileAndTypesAndOverwritesThem) {
  // 2 is ERROR_FILE_NOT_FOUND: the source is not registered yet.
  ASSERT_EQ(2, CheckEventLogEntry("VyrProduct"));
  // Path and types both differ from the second call's, so a value left over from this registration
  // would show up in the queries below.
  ASSERT_EQ(0, CreateEventLogEntry("VyrProduct", "/opt/vyr/old.cat", 7));
  ASSERT_EQ(0, CreateEventLogEntry("VyrProduct", "/opt/vyr/messages.cat", 5));
  EXPECT_EQ(0, CheckEventLogEntry("VyrProduct"));

  HKEY key;
  ASSERT_EQ(ERROR_SUCCESS,
            RegOpenKeyExA(HKEY_LOCAL_MACHINE, SourceKey("VyrProduct").c_str(), 0, KEY_READ, &key));
  char file[64] = {};
  DWORD type = 0;
  DWORD size = sizeof file;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "EventMessageFile", nullptr, &type,
                                            reinterpret_cast<BYTE*>(file), &size));
  EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
  // 21 characters and the terminator make 22.
  EXPECT_EQ(sizeof "/opt/vyr/messages.cat", size);  // with its zero byte
  EXPECT_STREQ("/opt/vyr/messages.cat", file);
  DWORD types = 0;
  // The previous query stored the length of the path in size, so it has to be set again to the
  // size of this buffer.
  size = sizeof types;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "TypesSupported", nullptr, &type,
                                            reinterpret_cast<BYTE*>(&types), &size));
  EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
  EXPECT_EQ(5u, types);
  RegCloseKey(key);

  // Registration reports nothing to the log.
  EXPECT_TRUE(ReadLoggedEvents().empty());
}

TEST_F(EventSourceRegistration, RefusesMissingTextsAndPathsBeyondTheKeyBuffer) {
  // The prefix in kSourcesKey has 54 characters and the backslash one, so 456 more give 511, or
  // 512 with the terminator; 457 is one too many.
  const std::string longest(456, 's');
  const std::string tooLong(457, 's');
  struct Case {
    const char* source;
    const char* file;
    int create;
    // What CheckEventLogEntry returns after the refused creation; for "Named" it is
    // ERROR_FILE_NOT_FOUND because no key may have been left behind.
    int check;
  } cases[] = {
      {nullptr, "/f.cat", ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND},
      {"Named", nullptr, ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND},
      {tooLong.c_str(), "/f.cat", ERROR_INVALID_DATA, ERROR_INVALID_DATA},
  };
  for (const Case& c : cases) {
    // A std::string cannot be built from null, and the cut to 8 characters keeps the overlong name
    // out of the failure output.
    SCOPED_TRACE(c.source ? std::string(c.source).substr(0, 8) : "null");
    EXPECT_EQ(c.create, CreateEventLogEntry(c.source, c.file, 7));
    EXPECT_EQ(c.check, CheckEventLogEntry(c.source));
  }
  EXPECT_FALSE(KeyExists(SourceKey("Named")));
  EXPECT_FALSE(KeyExists(kSourcesKey + std::string("\\") + tooLong));

  // 456 characters just fit the key path; whether the store takes a key name that long is
  // the registry's business, but the call is not refused for its length.
  EXPECT_NE(ERROR_INVALID_DATA, CreateEventLogEntry(longest.c_str(), "/f.cat", 7));
  EXPECT_NE(ERROR_INVALID_DATA, CheckEventLogEntry(longest.c_str()));
}

}  // namespace
