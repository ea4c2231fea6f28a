// The log under damage: a flipped byte in any field of a record or of the state file, a segment
// cut short or removed, a page of zeros, a forged record. Damage costs the damaged records only:
// the records after it, and those reported afterwards (by the process that reported before the
// damage, with its descriptors cached), stay readable, also after a restart rebuilds the log.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/advapi32/eventlog/log_reader.h"
#include "support/temp_machine.h"

using vyrtest::Event;
using vyrtest::ReadLog;
using vyrtest::Report;

namespace {

namespace fs = std::filesystem;

constexpr DWORD kRecords = 40, kAfter = 5;
constexpr size_t kFrameHeader = 8;  // the frame's length and CRC ahead of each record

// A frame of the segment as written: its offset, and its record's length.
struct Frame {
  size_t offset;
  size_t length;
};

// The stream folder of this process's account in a machine's log.
std::string StreamOf(const std::string& root) {
  return root + "/eventlog/u" + std::to_string(geteuid());
}

std::string SegmentOf(const std::string& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("seg-", 0) == 0) return e.path().string();
  return std::string();
}

std::vector<Frame> FramesOf(const std::string& bytes) {
  std::vector<Frame> out;
  for (size_t at = 0; at + kFrameHeader <= bytes.size();) {
    uint32_t length;
    std::memcpy(&length, bytes.data() + at, 4);
    out.push_back({at, length});
    at += kFrameHeader + length;
  }
  return out;
}

// The numbers of the records that read back, in a process of its own (which has nothing
// cached); ~0u marks a child that failed.
std::set<DWORD> ReadInChild(const std::string& boot) {
  int fd[2];
  if (pipe(fd) != 0) return {~0u};
  pid_t pid = fork();
  if (pid == 0) {
    close(fd[0]);
    if (!boot.empty()) setenv("VYRWIN32_BOOT_ID", boot.c_str(), 1);
    for (const Event& e : ReadLog()) {
      // Each record is the one reported under its number, whole.
      const bool intact = e.strings.size() == 2 && e.strings[0] == std::to_string(e.id) &&
                          e.strings[1] == std::string(e.id % 50 + 10, 'x');
      DWORD n = intact ? e.id : ~0u;
      if (write(fd[1], &n, sizeof n) != sizeof n) _exit(1);
    }
    _exit(0);
  }
  close(fd[1]);
  std::set<DWORD> out;
  DWORD n;
  while (read(fd[0], &n, sizeof n) == sizeof n) out.insert(n);
  close(fd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out.insert(~0u);
  return out;
}

BOOL ReportNumbered(DWORD id, WORD type) {
  std::string n = std::to_string(id), filler(id % 50 + 10, 'x');
  return Report("Damage", type, id, {n.c_str(), filler.c_str()});
}

// One damage: what it does to the files, and which of the records 1..kRecords it costs.
struct DamageCase {
  std::string name;
  std::function<void(const std::string& segment, const std::string& state)> apply;
  std::set<DWORD> lost;
};

void Flip(const std::string& path, size_t at) {
  std::string bytes = vyrtest::ReadFileText(path);
  ASSERT_LT(at, bytes.size()) << path;
  bytes[at] = static_cast<char>(bytes[at] ^ 0x5a);
  ASSERT_TRUE(vyrtest::WriteFileText(path, bytes));
}

void Cut(const std::string& path, size_t size) { fs::resize_file(path, size); }

void Zero(const std::string& path, size_t at, size_t n) {
  std::string bytes = vyrtest::ReadFileText(path);
  ASSERT_LE(at + n, bytes.size());
  std::memset(bytes.data() + at, 0, n);
  ASSERT_TRUE(vyrtest::WriteFileText(path, bytes));
}

std::set<DWORD> Range(DWORD from, DWORD to) {
  std::set<DWORD> out;
  for (DWORD n = from; n <= to; ++n) out.insert(n);
  return out;
}

// The cases, from the layout of the segment the records were written to.
std::vector<DamageCase> Cases(const std::vector<Frame>& frames) {
  // The fields of a frame and of its EVENTLOGRECORD, at their offsets in the frame.
  const std::vector<std::pair<std::string, size_t>> record_fields = {
      {"frame length", 0},
      {"frame CRC", 4},
      {"Length", kFrameHeader + offsetof(EVENTLOGRECORD, Length)},
      {"Reserved", kFrameHeader + offsetof(EVENTLOGRECORD, Reserved)},
      {"RecordNumber", kFrameHeader + offsetof(EVENTLOGRECORD, RecordNumber)},
      {"TimeGenerated", kFrameHeader + offsetof(EVENTLOGRECORD, TimeGenerated)},
      {"TimeWritten", kFrameHeader + offsetof(EVENTLOGRECORD, TimeWritten)},
      {"EventID", kFrameHeader + offsetof(EVENTLOGRECORD, EventID)},
      {"EventType", kFrameHeader + offsetof(EVENTLOGRECORD, EventType)},
      {"NumStrings", kFrameHeader + offsetof(EVENTLOGRECORD, NumStrings)},
      {"EventCategory", kFrameHeader + offsetof(EVENTLOGRECORD, EventCategory)},
      {"ReservedFlags", kFrameHeader + offsetof(EVENTLOGRECORD, ReservedFlags)},
      {"ClosingRecordNumber", kFrameHeader + offsetof(EVENTLOGRECORD, ClosingRecordNumber)},
      {"StringOffset", kFrameHeader + offsetof(EVENTLOGRECORD, StringOffset)},
      {"UserSidLength", kFrameHeader + offsetof(EVENTLOGRECORD, UserSidLength)},
      {"UserSidOffset", kFrameHeader + offsetof(EVENTLOGRECORD, UserSidOffset)},
      {"DataLength", kFrameHeader + offsetof(EVENTLOGRECORD, DataLength)},
      {"DataOffset", kFrameHeader + offsetof(EVENTLOGRECORD, DataOffset)},
      {"source name", kFrameHeader + sizeof(EVENTLOGRECORD)},
  };
  std::vector<DamageCase> cases;
  for (DWORD r : {1u, 20u, kRecords}) {
    const Frame f = frames[r - 1];
    auto at_end = [f](size_t back) { return kFrameHeader + f.length - back; };
    std::vector<std::pair<std::string, size_t>> fields = record_fields;
    fields.push_back({"process-id trailer", at_end(12)});
    fields.push_back({"closing Length", at_end(4)});
    for (const auto& [field, within] : fields) {
      const size_t at = f.offset + within;
      cases.push_back({"record " + std::to_string(r) + ": a byte of its " + field,
                       [at](const std::string& seg, const std::string&) { Flip(seg, at); },
                       {r}});
    }
  }
  // The state record's fields (the summary every append rewrites): a damaged state is rebuilt.
  const std::vector<std::pair<std::string, size_t>> state_fields = {
      {"magic", 0},   {"format", 8},          {"generation", 12},    {"log id", 16},
      {"boot", 24},   {"next", 32},           {"count", 36},         {"oldest", 40},
      {"newest", 44}, {"oldest segment", 48}, {"oldest offset", 56}, {"newest segment", 64},
      {"end", 72},    {"bytes", 80},          {"CRC", 124}};
  for (const auto& [field, at] : state_fields)
    cases.push_back({"state: a byte of its " + field,
                     [at](const std::string&, const std::string& st) { Flip(st, at); },
                     {}});
  cases.push_back(
      {"state: cut to nothing", [](const std::string&, const std::string& st) { Cut(st, 0); }, {}});
  const Frame mid = frames[19];
  cases.push_back({"segment: cut inside record 20",
                   [mid](const std::string& seg, const std::string&) {
                     Cut(seg, mid.offset + kFrameHeader + mid.length / 2);
                   },
                   Range(20, kRecords)});
  cases.push_back({"segment: cut to nothing",
                   [](const std::string& seg, const std::string&) { Cut(seg, 0); },
                   Range(1, kRecords)});
  cases.push_back({"segment: removed",
                   [](const std::string& seg, const std::string&) { fs::remove(seg); },
                   Range(1, kRecords)});
  // Zeros from inside record 10 to inside record 12.
  const Frame z0 = frames[9], z1 = frames[11];
  cases.push_back({"segment: zeros across records 10 to 12",
                   [z0, z1](const std::string& seg, const std::string&) {
                     Zero(seg, z0.offset + 20, z1.offset + 20 - (z0.offset + 20));
                   },
                   {10, 11, 12}});
  return cases;
}

TEST(EventLogDamage, DamageCostsOnlyTheDamagedRecordsAndLaterReportsStayReadable) {
  std::vector<Frame> frames;
  {
    vyrtest::TempMachine layout;
    for (DWORD n = 1; n <= kRecords; ++n) ASSERT_TRUE(ReportNumbered(n, EVENTLOG_INFORMATION_TYPE));
    frames = FramesOf(vyrtest::ReadFileText(SegmentOf(StreamOf(layout.root()))));
    ASSERT_EQ(frames.size(), kRecords);
  }
  for (const DamageCase& c : Cases(frames)) {
    SCOPED_TRACE(c.name);
    vyrtest::TempMachine machine;
    const std::string dir = StreamOf(machine.root());
    for (DWORD n = 1; n <= kRecords; ++n) ASSERT_TRUE(ReportNumbered(n, EVENTLOG_INFORMATION_TYPE));
    c.apply(SegmentOf(dir), dir + "/state");
    if (HasFatalFailure()) return;
    // This process goes on reporting (errors: synced before each report returns).
    for (DWORD n = kRecords + 1; n <= kRecords + kAfter; ++n)
      ASSERT_TRUE(ReportNumbered(n, EVENTLOG_ERROR_TYPE)) << GetLastError();
    std::set<DWORD> want = Range(1, kRecords + kAfter);
    for (DWORD n : c.lost) want.erase(n);
    EXPECT_EQ(ReadInChild(std::string()), want) << "read in the same boot";
    EXPECT_EQ(ReadInChild("after-a-restart"), want) << "read after a restart rebuilt the log";
    // Numbers go on after the records that survived.
    setenv("VYRWIN32_BOOT_ID", "after-a-restart", 1);
    ASSERT_TRUE(ReportNumbered(kRecords + kAfter + 1, EVENTLOG_INFORMATION_TYPE));
    std::vector<Event> after = ReadLog();
    unsetenv("VYRWIN32_BOOT_ID");
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back().id, kRecords + kAfter + 1);
    for (size_t i = 1; i < after.size(); ++i) EXPECT_GT(after[i].number, after[i - 1].number);
  }
}

// A record whose frame checksum holds but whose string offset lies past its end (a forged or
// badly written record): a reader that trusts EVENTLOGRECORD's offsets would read past it.
// ReadEventLogA never hands it out, and says on standard error that it skipped it.
TEST(EventLogDamage, AWellFramedRecordWithOffsetsPastItsEndIsSkippedAndCounted) {
  vyrtest::TempMachine machine;
  for (DWORD n = 1; n <= 3; ++n) ASSERT_TRUE(ReportNumbered(n, EVENTLOG_INFORMATION_TYPE));
  const std::string seg = SegmentOf(StreamOf(machine.root()));
  std::string bytes = vyrtest::ReadFileText(seg);
  const Frame f = FramesOf(bytes)[1];
  BYTE* rec = reinterpret_cast<BYTE*>(bytes.data() + f.offset + kFrameHeader);
  const DWORD far = 0x7fff0000;
  std::memcpy(rec + offsetof(EVENTLOGRECORD, StringOffset), &far, sizeof far);
  // The frame's CRC covers its length and the record, as the log computes it.
  const uint32_t length = static_cast<uint32_t>(f.length);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(&length), sizeof length);
  crc = crc32(crc, rec, length);
  const uint32_t crc32v = static_cast<uint32_t>(crc);
  std::memcpy(bytes.data() + f.offset + 4, &crc32v, sizeof crc32v);
  ASSERT_TRUE(vyrtest::WriteFileText(seg, bytes));

  testing::internal::CaptureStderr();
  std::vector<Event> log = ReadLog();
  const std::string told = testing::internal::GetCapturedStderr();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].id, 1u);
  EXPECT_EQ(log[1].id, 3u);
  EXPECT_NE(told.find("1 malformed record(s) are skipped"), std::string::npos) << told;
  // A seek to the forged record finds nothing there.
  HANDLE h = OpenEventLogA(nullptr, "Application");
  ASSERT_NE(h, nullptr);
  BYTE buf[4096];
  DWORD read = 0, needed = 0;
  EXPECT_FALSE(ReadEventLogA(h, EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, 2, buf, sizeof buf,
                             &read, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  CloseEventLog(h);
}

}  // namespace
