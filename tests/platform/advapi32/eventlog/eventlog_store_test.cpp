// The log as a store shared by processes: many writers at once, writers killed mid-report, the
// bound on its size, and forwarding to syslog.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <thread>
#include <tuple>

#include "platform/advapi32/eventlog/log_reader.h"
#include "support/temp_machine.h"

using vyrtest::Event;
using vyrtest::ReadLog;
using vyrtest::Report;

namespace {

// Runs the event log as storage that several processes and threads write to at once, and checks
// what a reader finds afterwards. Forked children inherit the fixture's machine, so parent and
// child report into the same log. The tests write through Report or ReportEventA, decode the
// result with ReadLog, and use ExpectConsecutive because a gap or repeat in the record numbers
// reveals a lost or doubled record. The size bound and the syslog target are environment variables
// changed between reports, and SyslogSink plays the listening end of the socket.
class EventLogStore : public ::testing::Test {
 protected:
  vyrtest::TempMachine machine;
};

// Record i must carry number first + i, so with first = 1 the record at index 4 must be number 5.
// An empty log passes, which is why callers check the size or emptiness themselves. The ASSERT
// leaves this helper but not the calling test.
void ExpectConsecutive(const std::vector<Event>& log, DWORD first) {
  for (size_t i = 0; i < log.size(); ++i)
    ASSERT_EQ(log[i].number, first + i) << "record " << i << " of " << log.size();
}

TEST_F(EventLogStore, ManyProcessesAndThreadsReportingAtOnceLoseNothing) {
  // 6 processes with 4 threads of 60 reports each make 1440 records.
  constexpr int kProcesses = 6, kThreads = 4, kEach = 60;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A failed gtest check in the child would be noted only in the child's memory, so the
      // outcome travels to the parent as an exit status instead.
      bool ok = true;
      std::vector<std::thread> threads;
      // One char per thread lets the threads write their results without a lock. A vector<bool>
      // packs its elements into shared bytes, and these writes would then race.
      std::vector<char> results(kThreads, 1);
      for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([p, t, &results] {
          // Each thread keeps its source registered, as a long-running reporter would.
          HANDLE h = RegisterEventSourceA(nullptr, "Writer");
          if (h == nullptr) results[t] = 0;
          for (int i = 0; h != nullptr && i < kEach; ++i) {
            std::string a = std::to_string(p), b = std::to_string(t), c = std::to_string(i);
            // Process, thread and counter together name one report uniquely, which the duplicate
            // check further down relies on.
            const char* s[] = {a.c_str(), b.c_str(), c.c_str()};
            if (!ReportEventA(h, EVENTLOG_INFORMATION_TYPE, 0, 1000, nullptr, 3, 0, s, nullptr))
              results[t] = 0;
          }
          if (h != nullptr) DeregisterEventSource(h);
        });
      for (auto& th : threads) th.join();
      for (char r : results) ok = ok && r;
      // _exit skips destructors and atexit handlers, so the child neither destroys its copy of the
      // fixture nor goes on to run the rest of the test.
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  std::set<pid_t> pids(children.begin(), children.end());
  for (pid_t c : children) {
    int status = 0;
    ASSERT_EQ(waitpid(c, &status, 0), c);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::vector<Event> log = ReadLog();
  ASSERT_EQ(log.size(), static_cast<size_t>(kProcesses * kThreads * kEach));
  ExpectConsecutive(log, 1);
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (const Event& e : log) {
    ASSERT_EQ(e.strings.size(), 3u);
    EXPECT_TRUE(pids.count(static_cast<pid_t>(e.pid))) << e.pid;
    // emplace gives false for a triple already seen, so a record stored twice is caught here even
    // if its number is new.
    EXPECT_TRUE(seen.emplace(e.strings[0], e.strings[1], e.strings[2]).second);
  }
  EXPECT_EQ(seen.size(), log.size());
}

TEST_F(EventLogStore, ReporterKilledAtAnyMomentLeavesTheLogReadable) {
  // The number of records in the log when a round starts, survivors of earlier rounds included.
  DWORD expected = 0;
  for (int round = 0; round < 4; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The string is 2000, 2700, 3400 and 4100 characters long over the four rounds, so the kill
      // meets records of different sizes.
      std::string big(2000 + 700 * round, 'k');
      HANDLE h = RegisterEventSourceA(nullptr, "Doomed");
      const char* s[] = {big.c_str()};
      // The child never leaves this loop by itself. SIGKILL cannot be caught, so no cleanup of its
      // own runs when it dies.
      for (;;) ReportEventA(h, 1, 0, 7, nullptr, 1, 0, s, nullptr);
    }
    // Let it write for a while, then kill it wherever it happens to be.
    HANDLE log = OpenEventLogA(nullptr, "Application");
    DWORD count = 0;
    // Polls until the child has added at least 20, 33, 46 or 59 records, depending on the round,
    // so the kill hits a writer that is well under way.
    while (count < expected + 20 + 13 * static_cast<DWORD>(round))
      ASSERT_TRUE(GetNumberOfEventLogRecords(log, &count));
    CloseEventLog(log);
    kill(pid, SIGKILL);
    // Reaping the child first means that no writer is left while the log is read and compared
    // below.
    waitpid(pid, nullptr, 0);

    std::vector<Event> all = ReadLog();
    ASSERT_GT(all.size(), expected);
    ExpectConsecutive(all, 1);
    for (const Event& e : all) ASSERT_TRUE(e.source == "Doomed" || e.source == "Survivor");
    // A new report must still go through after the kill and take the number right after the last
    // readable record, so an unfinished record costs no number.
    ASSERT_TRUE(Report("Survivor", 1, 8, {}));
    std::vector<Event> after = ReadLog();
    ASSERT_EQ(after.size(), all.size() + 1);
    EXPECT_EQ(after.back().number, all.back().number + 1);
    expected = static_cast<DWORD>(after.size());
  }
}

TEST_F(EventLogStore, FullLogDropsTheOldestRecordsFirst) {
  setenv("VYRWIN32_EVENTLOG_MAX_BYTES", "64K", 1);
  std::string text(900, 'w');
  // 300 records of more than 900 bytes come to over 270000 bytes, several times the bound of
  // 65536, so the log has to drop records repeatedly.
  constexpr int kRecords = 300;
  for (int i = 1; i <= kRecords; ++i) {
    std::string n = std::to_string(i);
    ASSERT_TRUE(Report("Wrap", 4, static_cast<DWORD>(i), {n.c_str(), text.c_str()}));
  }
  std::vector<Event> log = ReadLog();
  ASSERT_FALSE(log.empty());
  size_t bytes = 0;
  for (const Event& e : log) bytes += e.raw.size();
  EXPECT_LE(bytes, 64u * 1024);
  EXPECT_GT(bytes, 64u * 1024 - 2 * log.back().raw.size());  // only as much dropped as needed
  EXPECT_EQ(log.back().number, static_cast<DWORD>(kRecords));
  EXPECT_GT(log.front().number, 1u);
  ExpectConsecutive(log, log.front().number);
  EXPECT_EQ(log.back().strings.at(0), std::to_string(kRecords));

  HANDLE h = OpenEventLogA(nullptr, "Application");
  DWORD oldest = 0, count = 0;
  GetOldestEventLogRecord(h, &oldest);
  GetNumberOfEventLogRecords(h, &count);
  CloseEventLog(h);
  EXPECT_EQ(oldest, log.front().number);
  EXPECT_EQ(count, log.size());

  // A smaller bound set later applies from the next report on; unreadable settings mean the
  // default, which keeps everything here.
  setenv("VYRWIN32_EVENTLOG_MAX_BYTES", "0", 1);  // below the floor of 64 KiB
  ASSERT_TRUE(Report("Wrap", 4, 1, {text.c_str()}));
  setenv("VYRWIN32_EVENTLOG_MAX_BYTES", "lots", 1);
  size_t before = ReadLog().size();
  // These 100 records add over 90000 bytes, more than a 64 KiB bound could hold. If the 0 set
  // before were still in force, the count could not grow by 100.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(Report("Wrap", 4, 2, {text.c_str()}));
  EXPECT_EQ(ReadLog().size(), before + 100);
}

// A datagram socket bound to a path, standing in for the syslog daemon. It must be bound before
// the report is made, and its destructor removes the socket file.
class SyslogSink {
 public:
  explicit SyslogSink(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    // A constructor cannot use ASSERT, so the result is kept for the test to check through
    // bound().
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~SyslogSink() {
    close(fd_);
    // Closing a Unix socket leaves its file in place, so the path is removed separately.
    unlink(path_.c_str());
  }
  bool bound() const { return bound_; }
  // The next message, or empty when none comes within the wait.
  std::string Next(int waitMs) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, waitMs) != 1) return std::string();
    char buf[4096];
    // On a datagram socket one recv takes one whole message, so messages never run together here.
    ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST_F(EventLogStore, RecordsGoToSyslogOnlyWhenAskedFor) {
  std::string path = machine.scratch() + "/log.sock";
  SyslogSink sink(path);
  ASSERT_TRUE(sink.bound());

  // Reported before the variable is set. The first message received below comes from Harvel, so
  // this record was neither sent nor queued for later.
  ASSERT_TRUE(Report("Quiet", 1, 1, {"not forwarded"}));
  setenv("VYRWIN32_EVENTLOG_SYSLOG", path.c_str(), 1);
  ASSERT_TRUE(Report("Harvel", EVENTLOG_ERROR_TYPE, 0xC0001110, {"5", "RegOpenKeyEx", "a\nb"}));
  ASSERT_TRUE(Report("Harvel", EVENTLOG_INFORMATION_TYPE, 0x40001070, {}));

  std::string first = sink.Next(5000);
  EXPECT_EQ(first.rfind("<11>", 0), 0u) << first;  // facility user, severity error
  EXPECT_NE(first.find(" Harvel[" + std::to_string(getpid()) + "]: "), std::string::npos) << first;
  EXPECT_NE(first.find("0xC0001110"), std::string::npos) << first;
  EXPECT_NE(first.find("5 | RegOpenKeyEx | a b"), std::string::npos) << first;
  EXPECT_EQ(first.find('\n'), std::string::npos);
  std::string second = sink.Next(5000);
  // The syslog priority is facility * 8 + severity: 1 * 8 + 6 = 14 for user and informational.
  EXPECT_EQ(second.rfind("<14>", 0), 0u) << second;
  EXPECT_EQ(sink.Next(100), "");

  // A syslog that is not there never fails the report.
  setenv("VYRWIN32_EVENTLOG_SYSLOG", (machine.scratch() + "/missing.sock").c_str(), 1);
  EXPECT_TRUE(Report("Harvel", 1, 1, {}));
  // Quiet, the two forwarded Harvel records and the one whose syslog was missing: forwarding does
  // not replace storing.
  EXPECT_EQ(ReadLog().size(), 4u);
}

}  // namespace

namespace {

TEST_F(EventLogStore, SyslogCopyCarriesTheRenderedMessage) {
  std::string catalog = machine.scratch() + "/disk.msg";
  // 0x64 is the event ID reported below. %1 and %2 take the report's strings, %% gives one percent
  // sign, and %n is a line break that the syslog line shows as a space.
  ASSERT_TRUE(vyrtest::WriteFileText(catalog, "0x64 = Disk %1 is %2%% full.%nCheck it.\n"));
  HKEY key;
  // The last part of the key path is the source name, which ties reports from "Disks" to the
  // catalog file.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE,
                            "System\\CurrentControlSet\\Services\\EventLog\\Application\\Disks", 0,
                            nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, "EventMessageFile", 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(catalog.c_str()),
                           static_cast<DWORD>(catalog.size() + 1)),
            ERROR_SUCCESS);
  RegCloseKey(key);

  std::string path = machine.scratch() + "/log.sock";
  SyslogSink sink(path);
  ASSERT_TRUE(sink.bound());
  setenv("VYRWIN32_EVENTLOG_SYSLOG", path.c_str(), 1);
  ASSERT_TRUE(Report("Disks", EVENTLOG_WARNING_TYPE, 0x64, {"/var", "93"}));
  std::string got = sink.Next(5000);
  EXPECT_EQ(got.rfind("<12>", 0), 0u) << got;
  EXPECT_NE(got.find("0x00000064 record 1: Disk /var is 93% full. Check it."), std::string::npos)
      << got;
}

}  // namespace
