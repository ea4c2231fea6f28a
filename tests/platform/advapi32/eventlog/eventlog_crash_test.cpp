// The log after a system crash and across formats: the states a file system may leave when
// unsynced writes are lost or land out of order, and a log written by the LMDB format.
//
// The crash states are built from a real workload's files: segments that a later segment
// followed were synced before it began, so what a crash can touch is the newest segment (cut
// short anywhere, or a page of it lost while later pages landed), its directory entry, and the
// state file (any earlier version of it, torn, or gone). Each state is opened under a new boot
// identity in a child process of its own, which must read a prefix of what was reported, with
// every record intact, and go on numbering after it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lmdb.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/advapi32/eventlog/log_reader.h"
#include "support/temp_machine.h"

using vyrtest::Event;
using vyrtest::ReadLog;
using vyrtest::Report;

namespace {

namespace fs = std::filesystem;

class EventLogCrash : public ::testing::Test {
 protected:
  vyrtest::TempMachine machine;
  std::string LogDir() const { return machine.root() + "/eventlog"; }
  // The stream folder of this process's account: its state and segments.
  std::string StreamDir() const { return LogDir() + "/u" + std::to_string(geteuid()); }
};

std::string ReadBytes(const std::string& path) {
  std::string out = vyrtest::ReadFileText(path);
  return out;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  ASSERT_TRUE(vyrtest::WriteFileText(path, bytes)) << path;
}

// The newest segment of a log folder (the one with the highest first number).
std::string NewestSegment(const std::string& dir) {
  std::string newest;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.rfind("seg-", 0) == 0 && name > newest) newest = name;
  }
  return newest;
}

// What one crash state may hold, relative to the workload's final files.
struct CrashState {
  std::string label;
  std::string newest;  // bytes of the newest segment
  bool newest_present = true;
  std::string state;  // bytes of the state file
  bool state_present = true;
};

// Opens the state under a new boot in a child; the child's exit code tells what went wrong.
enum Verdict {
  kGood = 0,
  kOpenFailed = 10,
  kNotPrefix,
  kDamaged,
  kTooShort,
  kReportFailed,
  kNumberReused,
  kAfterReport
};

int CheckInChild(const std::string& root, DWORD reported, DWORD synced_through, DWORD handed_out) {
  pid_t pid = fork();
  if (pid != 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  setenv("VYRWIN32_ROOT", root.c_str(), 1);
  setenv("VYRWIN32_BOOT_ID", "after-the-crash", 1);
  HANDLE h = OpenEventLogA(nullptr, "Application");
  if (h == nullptr) _exit(kOpenFailed);
  std::vector<Event> log = vyrtest::ReadAll(h);
  CloseEventLog(h);
  // Consecutive numbers, each record the one reported under its number.
  for (size_t i = 0; i < log.size(); ++i) {
    if (i > 0 && log[i].number != log[i - 1].number + 1) _exit(kNotPrefix);
    if (log[i].strings.size() != 2 || log[i].strings[0] != std::to_string(log[i].number) ||
        log[i].source != "Work")
      _exit(kDamaged);
  }
  if (!log.empty() && log.back().number > reported) _exit(kNotPrefix);
  if (synced_through > 0 && (log.empty() || log.back().number < synced_through)) _exit(kTooShort);
  const DWORD last = log.empty() ? 0 : log.back().number;
  if (!Report("Work", EVENTLOG_INFORMATION_TYPE, 1, {"after", "x"})) _exit(kReportFailed);
  std::vector<Event> after = ReadLog();
  if (after.empty() || after.back().strings.at(0) != "after") _exit(kAfterReport);
  if (after.back().number <= last || after.back().number <= handed_out) _exit(kNumberReused);
  // Only the oldest may have gone, to keep the log within its bound.
  if (after.size() > log.size() + 1) _exit(kAfterReport);
  for (size_t i = 0; i + 1 < after.size(); ++i)
    if (after[after.size() - 2 - i].number != log[log.size() - 1 - i].number) _exit(kAfterReport);
  _exit(kGood);
}

TEST_F(EventLogCrash, EveryCrashStateOpensAsAPrefixOfWhatWasReported) {
  setenv("VYRWIN32_EVENTLOG_MAX_BYTES", "64K", 1);  // segments of 8 KiB: several of them
  const std::string dir = StreamDir();
  const std::string stream = dir.substr(LogDir().size());
  const std::string filler(400, 'f');
  constexpr DWORD kReports = 200;
  std::vector<std::string> states;  // the state file after each report
  for (DWORD i = 1; i <= kReports; ++i) {
    std::string n = std::to_string(i);
    ASSERT_TRUE(Report("Work", EVENTLOG_INFORMATION_TYPE, i, {n.c_str(), filler.c_str()}));
    states.push_back(ReadBytes(dir + "/state"));
  }
  const std::string newest_name = NewestSegment(dir);
  ASSERT_FALSE(newest_name.empty());
  const DWORD newest_first = static_cast<DWORD>(std::stoul(newest_name.substr(4), nullptr, 16));
  ASSERT_GT(newest_first, 1u) << "the workload should fill more than one segment";
  const std::string newest = ReadBytes(dir + "/" + newest_name);
  const std::string final_state = states.back();

  // The state file: final, some earlier versions, torn between two, gone.
  struct StateVariant {
    std::string label, bytes;
    bool present;
    DWORD handed_out;  // numbers a surviving state says were given out
  };
  std::vector<StateVariant> variants = {
      {"final state", final_state, true, kReports},
      {"state 1 report old", states[kReports - 2], true, kReports - 1},
      {"state 25 reports old", states[kReports - 26], true, kReports - 25},
      {"torn state", final_state.substr(0, 64) + states[kReports - 10].substr(64), true, 0},
      {"zeroed state", std::string(final_state.size(), '\0'), true, 0},
      {"no state", "", false, 0},
  };
  std::vector<CrashState> crashes;
  for (const StateVariant& v : variants) {
    auto add = [&](std::string label, std::string seg, bool present) {
      crashes.push_back({v.label + ", " + label, std::move(seg), present, v.bytes, v.present});
    };
    add("all written", newest, true);
    add("segment's entry lost", "", false);
    for (size_t cut = 0; cut < newest.size(); cut += 97)
      add("cut at " + std::to_string(cut), newest.substr(0, cut), true);
    for (size_t page = 0; page * 4096 < newest.size(); ++page) {
      std::string lost = newest;
      size_t end = std::min(lost.size(), (page + 1) * 4096);
      std::memset(lost.data() + page * 4096, 0, end - page * 4096);
      add("page " + std::to_string(page) + " lost", lost, true);
    }
  }

  const std::string stage = machine.scratch() + "/states";
  fs::create_directories(stage);
  int index = 0, bad = 0;
  for (const CrashState& c : crashes) {
    std::string root = stage + "/" + std::to_string(index++);
    fs::create_directories(root);
    fs::copy(LogDir(), root + "/eventlog", fs::copy_options::recursive);
    const std::string copy = root + "/eventlog" + stream;
    if (c.newest_present)
      WriteBytes(copy + "/" + newest_name, c.newest);
    else
      fs::remove(copy + "/" + newest_name);
    if (c.state_present)
      WriteBytes(copy + "/state", c.state);
    else
      fs::remove(copy + "/state");
    DWORD handed_out = 0;
    for (const StateVariant& v : variants)
      if (c.label.rfind(v.label + ",", 0) == 0) handed_out = v.handed_out;
    int verdict = CheckInChild(root, kReports, newest_first - 1, handed_out);
    if (verdict != kGood) {
      ADD_FAILURE() << c.label << ": verdict " << verdict;
      if (++bad > 10) break;
    } else {
      vyrtest::RemoveTree(root);
    }
  }
  EXPECT_GT(crashes.size(), 100u);
}

TEST_F(EventLogCrash, ARestartKeepsTheLogAndItsNumbering) {
  ASSERT_TRUE(Report("Work", EVENTLOG_INFORMATION_TYPE, 1, {"1", "x"}));
  // A restart (new boot identity) rebuilds the state, after which the log reads as before.
  setenv("VYRWIN32_BOOT_ID", "second-boot", 1);
  ASSERT_TRUE(Report("Work", EVENTLOG_INFORMATION_TYPE, 2, {"2", "x"}));
  std::vector<Event> log = ReadLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].number, 1u);
  EXPECT_EQ(log[1].number, 2u);
}

// --- the LMDB format --------------------------------------------------------------------

// A record in EVENTLOGRECORD layout, as the LMDB format stored it.
std::vector<BYTE> OldRecord(DWORD number, const std::string& text) {
  std::vector<BYTE> r(sizeof(EVENTLOGRECORD));
  auto append = [&r](const std::string& s) { r.insert(r.end(), s.begin(), s.end() + 1); };
  append("Old");
  append("host");
  while (r.size() % 4) r.push_back(0);
  const DWORD strings_at = static_cast<DWORD>(r.size());
  append(text);
  while (r.size() % 4) r.push_back(0);
  const DWORD data_at = static_cast<DWORD>(r.size());
  r.resize(r.size() + 4);
  EVENTLOGRECORD h{};
  h.Length = static_cast<DWORD>(r.size());
  h.Reserved = 0x654c664c;
  h.RecordNumber = number;
  h.TimeGenerated = h.TimeWritten = 1700000000 + number;
  h.EventID = 100 + number;
  h.EventType = EVENTLOG_WARNING_TYPE;
  h.NumStrings = 1;
  h.StringOffset = strings_at;
  h.DataOffset = data_at;
  std::memcpy(r.data(), &h, sizeof h);
  std::memcpy(r.data() + r.size() - 4, &h.Length, 4);
  return r;
}

TEST_F(EventLogCrash, ALogOfTheLmdbFormatIsMigratedOnFirstOpen) {
  const std::string dir = LogDir();
  fs::create_directories(dir);
  {
    MDB_env* env = nullptr;
    ASSERT_EQ(mdb_env_create(&env), 0);
    mdb_env_set_maxdbs(env, 4);
    mdb_env_set_mapsize(env, 16u << 20);
    ASSERT_EQ(mdb_env_open(env, dir.c_str(), MDB_NOTLS, 0644), 0);
    MDB_txn* txn = nullptr;
    ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
    MDB_dbi records, meta;
    ASSERT_EQ(mdb_dbi_open(txn, "records", MDB_CREATE | MDB_INTEGERKEY, &records), 0);
    ASSERT_EQ(mdb_dbi_open(txn, "meta", MDB_CREATE, &meta), 0);
    // Records 5 to 9 left after a clear (generation 3) and the oldest dropped; 10 comes next.
    for (unsigned int n = 5; n <= 9; ++n) {
      std::vector<BYTE> rec = OldRecord(n, "old " + std::to_string(n));
      MDB_val k{sizeof n, &n}, v{rec.size(), rec.data()};
      ASSERT_EQ(mdb_put(txn, records, &k, &v, 0), 0);
    }
    struct {
      uint32_t next, generation;
      uint64_t bytes;
    } m{10, 3, 0};
    MDB_val k{5, const_cast<char*>("state")}, v{sizeof m, &m};
    ASSERT_EQ(mdb_put(txn, meta, &k, &v, 0), 0);
    ASSERT_EQ(mdb_txn_commit(txn), 0);
    mdb_env_close(env);
  }

  std::vector<Event> log = ReadLog();
  ASSERT_EQ(log.size(), 5u);
  for (DWORD i = 0; i < 5; ++i) {
    EXPECT_EQ(log[i].number, 5 + i);
    EXPECT_EQ(log[i].id, 105 + i);
    EXPECT_EQ(log[i].source, "Old");
    ASSERT_EQ(log[i].strings.size(), 1u);
    EXPECT_EQ(log[i].strings[0], "old " + std::to_string(5 + i));
  }
  EXPECT_FALSE(fs::exists(dir + "/data.mdb"));
  EXPECT_FALSE(fs::exists(dir + "/lock.mdb"));
  ASSERT_TRUE(Report("New", EVENTLOG_INFORMATION_TYPE, 1, {"new"}));
  log = ReadLog();
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log.back().number, 10u);
  EXPECT_EQ(log.back().source, "New");
}

TEST_F(EventLogCrash, FilesAreMadeForTheMachinesGroupWhateverTheUmask) {
  mode_t old = umask(077);
  ASSERT_TRUE(Report("Work", EVENTLOG_INFORMATION_TYPE, 1, {"1", "x"}));
  umask(old);
  // The head and the account's stream: the group reads them, only their account writes them.
  size_t seen = 0;
  for (const auto& e : fs::recursive_directory_iterator(LogDir())) {
    struct stat st;
    ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, S_ISDIR(st.st_mode) ? 02750u : 0640u) << e.path();
    ++seen;
  }
  EXPECT_EQ(seen, 4u);  // state, the stream folder, its state and its segment
}

// A log of format 2 (one stream for every account, in the log folder itself) opens with its
// records and numbering, as the owner's stream.
TEST_F(EventLogCrash, ALogOfFormat2IsMigratedOnFirstOpen) {
  for (DWORD n = 1; n <= 5; ++n) {
    std::string text = std::to_string(n);
    ASSERT_TRUE(Report("Old", EVENTLOG_INFORMATION_TYPE, n, {text.c_str()}));
  }
  // Format 2's files are a stream's, directly in the log folder (a stream's state has format
  // 2's layout and number), and no head.
  const std::string log = LogDir(), stream = StreamDir();
  fs::remove(log + "/state");
  for (const auto& e : fs::directory_iterator(stream))
    fs::rename(e.path(), log + "/" + e.path().filename().string());
  fs::remove(stream);
  pid_t pid = fork();
  if (pid == 0) {
    // A process of its own, which has nothing of the log cached.
    std::vector<Event> before = ReadLog();
    if (before.size() != 5 || before.back().number != 5) _exit(1);
    if (!Report("New", EVENTLOG_INFORMATION_TYPE, 6, {"6"})) _exit(2);
    std::vector<Event> after = ReadLog();
    if (after.size() != 6 || after.back().number != 6 || after.back().source != "New") _exit(3);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(fs::exists(stream + "/state"));
  for (const auto& e : fs::directory_iterator(log))
    EXPECT_NE(e.path().filename().string().rfind("seg-", 0), 0u) << e.path();
}

}  // namespace
