// The event log through the Win32 functions: writing, the record layout, reading in every
// direction, buffers, counts and argument checks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "platform/advapi32/eventlog/log_reader.h"
#include "support/temp_machine.h"

using vyrtest::Event;
using vyrtest::ReadAll;
using vyrtest::ReadLog;
using vyrtest::Report;

namespace {

// Checks the event log through the Win32 calls a program would make: register a source, report,
// open the log and read it back. Most checks go through ReadLog, which decodes the raw records
// without the platform's own parser, so a wrong layout shows up as a wrong field. EventLogReading
// adds five known records and one open handle whose read position carries over from call to call,
// which makes the order of reads inside its tests matter. Rejected calls are checked for their
// error code and for leaving the log or the position as it was.
class EventLog : public ::testing::Test {
 protected:
  vyrtest::TempMachine machine;
};

// S-1-5-21-1-2-3-1001 in its binary form.
const BYTE kSid[] = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0,    0, 1, 0,
                     0, 0, 2, 0, 0, 0, 3, 0, 0,  0, 0xe9, 3, 0, 0};

// Copies the bytes out, as an offset into a byte vector need not be aligned for a DWORD. The
// caller must make sure that four bytes exist at that offset.
DWORD ReadDword(const std::vector<BYTE>& b, size_t at) {
  DWORD v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

TEST_F(EventLog, RecordKeepsEveryFieldInTheDocumentedLayout) {
  const BYTE data[] = {0xde, 0xad, 0xbe, 0xef, 0x01};
  const char* strings[] = {"5", "RegOpenKeyEx", "Software\\OrvekSoft"};
  // Times in a record are whole seconds, so the two clock readings around the report give an
  // inclusive range for both of them.
  DWORD before = static_cast<DWORD>(time(nullptr));
  HANDLE src = RegisterEventSourceA(nullptr, "Harvel");
  ASSERT_NE(src, nullptr);
  ASSERT_TRUE(ReportEventA(src, EVENTLOG_ERROR_TYPE, 7, 0xC0001110, const_cast<BYTE*>(kSid), 3,
                           sizeof(data), strings, const_cast<BYTE*>(data)));
  ASSERT_TRUE(DeregisterEventSource(src));
  DWORD after = static_cast<DWORD>(time(nullptr));

  std::vector<Event> log = ReadLog();
  ASSERT_EQ(log.size(), 1u);
  const Event& e = log[0];
  EXPECT_EQ(e.number, 1u);
  EXPECT_EQ(e.id, 0xC0001110u);
  EXPECT_EQ(e.type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(e.category, 7);
  EXPECT_EQ(e.source, "Harvel");
  EXPECT_FALSE(e.computer.empty());
  EXPECT_EQ(e.sid, std::vector<BYTE>(kSid, kSid + sizeof(kSid)));
  EXPECT_EQ(e.strings, (std::vector<std::string>{"5", "RegOpenKeyEx", "Software\\OrvekSoft"}));
  EXPECT_EQ(e.data, std::vector<BYTE>(data, data + sizeof(data)));
  EXPECT_EQ(e.pid, static_cast<DWORD>(getpid()));
  EXPECT_GE(e.generated, before);
  // The four comparisons form one chain: before <= generated <= written <= after.
  EXPECT_LE(e.generated, e.written);
  EXPECT_LE(e.written, after);

  // The layout itself: signature, the Length at both ends, DWORD alignment.
  const std::vector<BYTE>& raw = e.raw;
  EVENTLOGRECORD r;
  std::memcpy(&r, raw.data(), sizeof(r));
  EXPECT_EQ(r.Reserved, ELF_LOG_SIGNATURE);
  EXPECT_EQ(r.Length % 4, 0u);
  // The length is repeated in the last four bytes of a record, so a reader can also step backwards
  // from its end.
  EXPECT_EQ(ReadDword(raw, r.Length - 4), r.Length);
  EXPECT_EQ(r.UserSidOffset % 4, 0u);
  EXPECT_EQ(r.UserSidLength, sizeof(kSid));
  EXPECT_EQ(r.NumStrings, 3);
  // The SID comes before the strings, and the data must end before the trailing length, hence the
  // Length - 4 in the next check.
  EXPECT_GE(r.StringOffset, r.UserSidOffset + r.UserSidLength);
  EXPECT_LE(r.DataOffset + r.DataLength, r.Length - 4);
  EXPECT_EQ(r.ClosingRecordNumber, 0u);
}

TEST_F(EventLog, EventWithoutStringsDataOrUser) {
  // Both ways of passing no strings are tried: an array that is not null with a count of 0, and a
  // null array. The count decides, so the null entry is not stored.
  const char* none[] = {nullptr};
  HANDLE src = RegisterEventSourceA(nullptr, "Harvel");
  ASSERT_TRUE(
      ReportEventA(src, EVENTLOG_INFORMATION_TYPE, 0, 0x40001070, nullptr, 0, 0, none, nullptr));
  ASSERT_TRUE(ReportEventA(src, EVENTLOG_WARNING_TYPE, 0, 2, nullptr, 0, 0, nullptr, nullptr));
  DeregisterEventSource(src);
  std::vector<Event> log = ReadLog();
  ASSERT_EQ(log.size(), 2u);
  for (const Event& e : log) {
    EXPECT_TRUE(e.strings.empty());
    EXPECT_TRUE(e.data.empty());
    EXPECT_TRUE(e.sid.empty());
  }
}

TEST_F(EventLog, NullEntryAmongStringsIsEmptyString) {
  const char* strings[] = {"a", nullptr, "c"};
  HANDLE src = RegisterEventSourceA(nullptr, "Harvel");
  ASSERT_TRUE(ReportEventA(src, 1, 0, 9, nullptr, 3, 0, strings, nullptr));
  DeregisterEventSource(src);
  // The null entry keeps its place as an empty string. Dropping it would move "c" from insert %3
  // to %2 in a rendered message.
  ASSERT_EQ(ReadLog().at(0).strings, (std::vector<std::string>{"a", "", "c"}));
}

TEST_F(EventLog, NullOrEmptySourceIsRecordedUnderTheProgramName) {
  // Null and "" must behave alike, and both records have to show the name of the running test
  // binary.
  ASSERT_TRUE(Report(nullptr, 1, 1, {}));
  ASSERT_TRUE(Report("", 1, 2, {}));
  std::vector<Event> log = ReadLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].source, program_invocation_short_name);
  EXPECT_EQ(log[1].source, program_invocation_short_name);
}

TEST_F(EventLog, RemoteServerIsUnavailable) {
  EXPECT_EQ(RegisterEventSourceA("\\\\nosuchhost-elsewhere", "Harvel"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE));
  EXPECT_EQ(OpenEventLogA("\\\\nosuchhost-elsewhere", "Application"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE));
  // An empty server name means the local machine, just as null does, so this must succeed where
  // the named host failed.
  HANDLE local = RegisterEventSourceA("", "Harvel");
  EXPECT_NE(local, nullptr);
  DeregisterEventSource(local);
}

TEST_F(EventLog, ReportRejectsBadArguments) {
  HANDLE src = RegisterEventSourceA(nullptr, "Harvel");
  ASSERT_NE(src, nullptr);
  // The first byte of a SID is its revision. Valid ones have 1, as kSid does, so the 2 makes this
  // one invalid although its length fits.
  const BYTE badSid[] = {2, 1, 0, 0, 0, 0, 0, 5, 1, 0, 0, 0};
  // One character more than the longest string accepted further down.
  std::string tooLong(31840, 'x');
  const char* longStrings[] = {tooLong.c_str()};
  // 0xf001 is one byte more than the largest data size, 0xf000. The same buffer serves the
  // accepted call too, which passes the smaller size.
  std::vector<BYTE> bigData(0xf001);
  // Each row breaks a single argument and leaves the others acceptable, so the expected error can
  // come from that argument alone.
  struct Case {
    const char* what;
    HANDLE h;
    PSID sid;
    WORD count;
    LPCSTR* strings;
    DWORD size;
    void* data;
    DWORD error;
  } cases[] = {
      {"bad handle", reinterpret_cast<HANDLE>(0x7ffc), nullptr, 0, nullptr, 0, nullptr,
       ERROR_INVALID_HANDLE},
      {"strings missing", src, nullptr, 2, nullptr, 0, nullptr, ERROR_INVALID_PARAMETER},
      {"data missing", src, nullptr, 0, nullptr, 4, nullptr, ERROR_INVALID_PARAMETER},
      {"data too large", src, nullptr, 0, nullptr, 0xf001, bigData.data(),
       static_cast<DWORD>(RPC_S_INVALID_BOUND)},
      {"string too long", src, nullptr, 1, longStrings, 0, nullptr, ERROR_INVALID_PARAMETER},
      {"invalid SID", src, const_cast<BYTE*>(badSid), 0, nullptr, 0, nullptr, ERROR_INVALID_SID},
  };
  for (const Case& c : cases) {
    // Clears the code left by the row before, so that a call which fails without setting an error
    // is noticed.
    SetLastError(0);
    EXPECT_FALSE(ReportEventA(c.h, 1, 0, 1, c.sid, c.count, c.size, c.strings, c.data)) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  // The largest string and data Win32 takes are fine.
  std::string longest(31839, 'y');
  const char* ok[] = {longest.c_str()};
  EXPECT_TRUE(ReportEventA(src, 1, 0, 1, nullptr, 1, 0xf000, ok, bigData.data()));
  DeregisterEventSource(src);
  // Only the accepted report is in the log: the rejected ones must fail before anything is
  // written.
  EXPECT_EQ(ReadLog().size(), 1u);

  // A reading handle does not report, a source handle does not read, and both close once.
  HANDLE reader = OpenEventLogA(nullptr, "Application");
  EXPECT_FALSE(ReportEventA(reader, 1, 0, 1, nullptr, 0, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // The refused call must leave the reader open, since CloseEventLog has to succeed on it right
  // after. The second close then finds the handle gone.
  EXPECT_FALSE(DeregisterEventSource(reader));
  EXPECT_TRUE(CloseEventLog(reader));
  EXPECT_FALSE(CloseEventLog(reader));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// Starts each test with records 1 to 5, holding "event 1" to "event 5", and a handle opened on
// them. All reads through that handle share one position.
class EventLogReading : public EventLog {
 protected:
  void SetUp() override {
    for (int i = 1; i <= 5; ++i) {
      std::string text = "event " + std::to_string(i);
      ASSERT_TRUE(Report("Harvel", EVENTLOG_INFORMATION_TYPE, 100 + i, {text.c_str()}));
    }
    log = OpenEventLogA(nullptr, "Application");
    ASSERT_NE(log, nullptr);
  }
  void TearDown() override { CloseEventLog(log); }

  // The numbers of the records one read returns.
  std::vector<DWORD> Read(DWORD flags, DWORD offset, DWORD size, DWORD* error) {
    // The extra byte keeps buf.data() from being null when size is 0. The call is still told the
    // size without it.
    std::vector<BYTE> buf(size + 1);
    DWORD read = 0, needed = 0;
    std::vector<DWORD> numbers;
    *error = ERROR_SUCCESS;
    if (!ReadEventLogA(log, flags, offset, buf.data(), size, &read, &needed)) {
      *error = GetLastError();
      // Set only when a read fails, so a test must look at it right after the failing call.
      last_needed = needed;
      return numbers;
    }
    // The bytes read are whole records laid end to end, so each Length leads to the next record
    // and the loop ends exactly at read.
    for (DWORD at = 0; at < read;) {
      EVENTLOGRECORD r;
      std::memcpy(&r, buf.data() + at, sizeof(r));
      numbers.push_back(r.RecordNumber);
      at += r.Length;
    }
    return numbers;
  }

  HANDLE log = nullptr;
  DWORD last_needed = 0;
};

TEST_F(EventLogReading, SequentialForwardsAndBackwards) {
  std::vector<Event> fw = ReadAll(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ);
  ASSERT_EQ(fw.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(fw[i].number, static_cast<DWORD>(i + 1));
    EXPECT_EQ(fw[i].strings.at(0), "event " + std::to_string(i + 1));
  }
  // Reading forwards left the first handle at the end, so the backwards read gets a handle of its
  // own.
  HANDLE back = OpenEventLogA(nullptr, "Application");
  // The header alone is 56 bytes and each record also holds names and text, so five records cannot
  // fit in 200 bytes. ReadAll needs several reads, and none may repeat or skip a record.
  std::vector<Event> bw = ReadAll(back, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 200);
  CloseEventLog(back);
  ASSERT_EQ(bw.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(bw[i].number, static_cast<DWORD>(5 - i));
}

TEST_F(EventLogReading, BufferTakesWholeRecordsOnlyAndTellsTheSizeNeeded) {
  DWORD err;
  // Too small for even one record: nothing read, the size of the next record given.
  EXPECT_TRUE(Read(EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, 8, &err).empty());
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // The size of record 1. Record 2 is equally long, as its text differs in one digit only, so the
  // same number serves for the later buffers.
  DWORD one = last_needed;
  EXPECT_GT(one, sizeof(EVENTLOGRECORD));
  // The position did not move: a buffer of that size holds record 1, then 1.5 records hold 2.
  EXPECT_EQ(Read(EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, one, &err),
            std::vector<DWORD>{1});
  EXPECT_EQ(Read(EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, one + one / 2, &err),
            std::vector<DWORD>{2});
  // 0x7ffff is the largest buffer size that a read accepts, as FlagsAndBuffersAreChecked shows,
  // and it takes all that is left in one call.
  EXPECT_EQ(Read(EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, 0x7ffff, &err),
            (std::vector<DWORD>{3, 4, 5}));
  EXPECT_TRUE(Read(EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, 0x7ffff, &err).empty());
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_HANDLE_EOF));
  // New records are read on from where the handle stopped.
  ASSERT_TRUE(Report("Harvel", 1, 1, {}));
  EXPECT_EQ(Read(EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, 0x7ffff, &err),
            std::vector<DWORD>{6});
}

TEST_F(EventLogReading, SeekReadStartsAtTheRecordAndSequentialReadsGoOn) {
  DWORD err;
  DWORD one = 0;
  {
    std::vector<BYTE> tiny(1);
    DWORD read, needed;
    // A size of 0 with a valid pointer fails but reports the size of record 3. The one-byte vector
    // is there to supply that pointer.
    ReadEventLogA(log, EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, 3, tiny.data(), 0, &read,
                  &needed);
    one = needed;
  }
  // With room for exactly one record, the seek returns 3 alone and leaves the handle before 4,
  // which the sequential read then continues from.
  EXPECT_EQ(Read(EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, 3, one, &err), std::vector<DWORD>{3});
  EXPECT_EQ(Read(EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, 0x7ffff, &err),
            (std::vector<DWORD>{4, 5}));
  // A backwards seek includes the record it names and goes on down to the oldest. That leaves
  // nothing before the position, so the next backwards read meets the end.
  EXPECT_EQ(Read(EVENTLOG_SEEK_READ | EVENTLOG_BACKWARDS_READ, 4, 0x7ffff, &err),
            (std::vector<DWORD>{4, 3, 2, 1}));
  EXPECT_TRUE(Read(EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0, 0x7ffff, &err).empty());
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_HANDLE_EOF));
  // A record that is not in the log.
  for (DWORD missing : {0u, 6u, 1000u}) {
    // Numbers start at 1 and the newest is 5, so 0 and 6 lie just outside on either side.
    EXPECT_TRUE(Read(EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, missing, 0x7ffff, &err).empty());
    EXPECT_EQ(err, static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << missing;
  }
}

TEST_F(EventLogReading, FlagsAndBuffersAreChecked) {
  std::vector<BYTE> buf(0x80000);
  DWORD read, needed;
  // A read needs exactly one of sequential and seek, exactly one of forwards and backwards, and no
  // unknown bit. The rows cover a missing choice, a double choice and the stray bit 0x100.
  const DWORD badFlags[] = {
      0,
      EVENTLOG_SEQUENTIAL_READ,
      EVENTLOG_FORWARDS_READ,
      EVENTLOG_SEQUENTIAL_READ | EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ,
      EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ | EVENTLOG_BACKWARDS_READ,
      EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ | 0x100};
  for (DWORD flags : badFlags) {
    EXPECT_FALSE(ReadEventLogA(log, flags, 0, buf.data(), 0x1000, &read, &needed)) << flags;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << flags;
  }
  const DWORD fw = EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ;
  // One byte over the limit of 0x7ffff. The buffer really is that large, so the size itself is
  // what gets refused.
  EXPECT_FALSE(ReadEventLogA(log, fw, 0, buf.data(), 0x80000, &read, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // A null buffer is an invalid parameter even with size 0, unlike a valid pointer with size 0,
  // which gives the size needed.
  EXPECT_FALSE(ReadEventLogA(log, fw, 0, nullptr, 0, &read, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(ReadEventLogA(nullptr, fw, 0, buf.data(), 0x1000, &read, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // None of that moved the position.
  EXPECT_TRUE(ReadEventLogA(log, fw, 0, buf.data(), 0x7ffff, &read, &needed));
  EVENTLOGRECORD r;
  std::memcpy(&r, buf.data(), sizeof(r));
  // The first successful read still begins at record 1, so none of the refused calls advanced the
  // handle.
  EXPECT_EQ(r.RecordNumber, 1u);
}

TEST_F(EventLogReading, CountsAndOldest) {
  DWORD count = 0, oldest = 0;
  ASSERT_TRUE(GetNumberOfEventLogRecords(log, &count));
  ASSERT_TRUE(GetOldestEventLogRecord(log, &oldest));
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(oldest, 1u);
  EXPECT_FALSE(GetNumberOfEventLogRecords(log, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(GetOldestEventLogRecord(reinterpret_cast<HANDLE>(0x7ffc), &oldest));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(EventLogReading, ClearWithBackupKeepsTheRecordsAndNeverReusesNumbers) {
  // Opened before the clear and not read until after it, to show what a handle left over from the
  // old contents reports.
  HANDLE other = OpenEventLogA(nullptr, "Application");
  std::string backup = machine.scratch() + "/saved.evt";
  ASSERT_TRUE(ClearEventLogA(log, backup.c_str()));

  // The backup holds the five records, oldest first, in the read layout.
  std::string bytes = vyrtest::ReadFileText(backup);
  std::vector<DWORD> saved;
  // Steps through the file by each record's Length. The condition makes sure that a whole header
  // is left before it is copied.
  for (size_t at = 0; at + sizeof(EVENTLOGRECORD) <= bytes.size();) {
    EVENTLOGRECORD r;
    std::memcpy(&r, bytes.data() + at, sizeof(r));
    ASSERT_EQ(r.Reserved, ELF_LOG_SIGNATURE);
    saved.push_back(r.RecordNumber);
    at += r.Length;
  }
  EXPECT_EQ(saved, (std::vector<DWORD>{1, 2, 3, 4, 5}));
  // An existing backup file is never overwritten, and the log is not cleared then.
  ASSERT_TRUE(Report("Harvel", 1, 1, {}));
  EXPECT_FALSE(ClearEventLogA(log, backup.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

  DWORD count = 0, oldest = 0;
  GetNumberOfEventLogRecords(log, &count);
  GetOldestEventLogRecord(log, &oldest);
  EXPECT_EQ(count, 1u);
  // Numbering goes on after a clear: 1 to 5 were used, so the first record afterwards is 6.
  // Readers can therefore tell old records from new ones by number.
  EXPECT_EQ(oldest, 6u);
  std::vector<Event> after = ReadAll(log);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].number, 6u);

  // A handle opened before the clear learns that the log changed, then reads on.
  std::vector<BYTE> buf(0x1000);
  DWORD read, needed;
  EXPECT_FALSE(ReadEventLogA(other, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0,
                             buf.data(), buf.size(), &read, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_EVENTLOG_FILE_CHANGED));
  // The change is reported once. The handle is then set to the new contents and delivers record 6.
  EXPECT_EQ(ReadAll(other).size(), 1u);
  CloseEventLog(other);

  // Without a backup name the records are simply dropped. An empty log reports 0 as its oldest
  // record, a number no record has.
  ASSERT_TRUE(ClearEventLogA(log, nullptr));
  GetNumberOfEventLogRecords(log, &count);
  GetOldestEventLogRecord(log, &oldest);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(oldest, 0u);
}

TEST_F(EventLog, OtherLogNamesOpenTheApplicationLog) {
  ASSERT_TRUE(Report("Harvel", 1, 1, {}));
  // A name that is not known still opens a log, here the one that Report wrote to, while a null
  // name is refused.
  HANDLE h = OpenEventLogA(nullptr, "NoSuchLog");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ReadAll(h).size(), 1u);
  CloseEventLog(h);
  EXPECT_EQ(OpenEventLogA(nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(EventLog, TwoMachinesKeepTwoLogs) {
  ASSERT_TRUE(Report("Harvel", 1, 1, {}));
  {
    // While this second machine lives it is the current one, so its log starts empty. When it goes
    // out of scope the first machine and its single record are in force again.
    vyrtest::TempMachine second;
    EXPECT_TRUE(ReadLog().empty());
    ASSERT_TRUE(Report("Harvel", 1, 2, {}));
    ASSERT_TRUE(Report("Harvel", 1, 3, {}));
    EXPECT_EQ(ReadLog().size(), 2u);
  }
  ASSERT_EQ(ReadLog().size(), 1u);
}

}  // namespace
