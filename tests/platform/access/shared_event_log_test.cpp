// The event log of a machine shared by several accounts, with real accounts: every account
// reports into its own stream, and no account can remove, cut or rewrite another's records,
// nor keep the owner from reading them.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/access/accounts.h"
#include "platform/advapi32/eventlog/log_reader.h"
#include "support/temp_machine.h"

namespace {

namespace fs = std::filesystem;
using vyrtest::RunAs;
using vyrtest::TestAccount;
using vyrtest::TestAccounts;

class SharedEventLog : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = TestAccounts::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    group_ = accounts_.AddGroup("g");
    ASSERT_FALSE(group_.empty());
    member_ = accounts_.AddAccount("m", group_);
    other_ = accounts_.AddAccount("n", group_);
    ASSERT_NE(member_.uid, 0u);
    ASSERT_NE(other_.uid, 0u);
    // Root makes the machine for the group, and reports: records 1 to 10.
    setenv("VYRWIN32_GROUP", group_.c_str(), 1);
    for (DWORD n = 1; n <= 10; ++n) ASSERT_TRUE(ReportAs("Owner", n));
    unsetenv("VYRWIN32_GROUP");
  }

  static BOOL ReportAs(const char* source, DWORD id) {
    const std::string text = std::string(source) + " " + std::to_string(id);
    return vyrtest::Report(source, id % 3 == 0 ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE,
                           id, {text.c_str()});
  }

  // Whether the log, read in a process of its own (as `account`, or the owner for null),
  // holds the owner's ten records as they were reported, and `extra` more.
  int OwnersRecordsRead(const TestAccount* account, size_t extra) {
    return RunAs(
        account,
        [extra] {
          std::vector<vyrtest::Event> log = vyrtest::ReadLog();
          size_t owners = 0;
          for (const vyrtest::Event& e : log)
            if (e.source == "Owner") {
              if (e.number != e.id || e.strings.size() != 1 ||
                  e.strings[0] != "Owner " + std::to_string(e.id))
                return 1;
              ++owners;
            }
          if (owners != 10) return 2;
          return log.size() == 10 + extra ? 0 : 3;
        },
        20);
  }

  std::string LogDir() const { return m_.root() + "/eventlog"; }

  vyrtest::TempMachine m_;
  TestAccounts accounts_;
  std::string group_;
  TestAccount member_, other_;
};

TEST_F(SharedEventLog, EachAccountReportsIntoItsOwnStreamAndAllReadOneSequence) {
  ASSERT_EQ(RunAs(&member_, [] { return ReportAs("Member", 11) ? 0 : 1; }), 0);
  ASSERT_TRUE(ReportAs("Owner2", 12));
  ASSERT_EQ(RunAs(&other_, [] { return ReportAs("Other", 13) ? 0 : 1; }), 0);
  // One sequence of numbers over the three streams, read in order by everyone.
  const TestAccount* readers[] = {nullptr, &member_, &other_};
  for (const TestAccount* who : readers)
    EXPECT_EQ(RunAs(who,
                    [] {
                      std::vector<vyrtest::Event> log = vyrtest::ReadLog();
                      if (log.size() != 13) return 1;
                      for (DWORD i = 0; i < 13; ++i)
                        if (log[i].number != i + 1 || log[i].id != i + 1) return 2;
                      return log[10].source == "Member" && log[12].source == "Other" ? 0 : 3;
                    }),
              0);
  // Each stream is its account's: owned by it, the group reads it.
  for (const TestAccount* who : {&member_, &other_}) {
    struct stat st;
    const std::string stream = LogDir() + "/u" + std::to_string(who->uid);
    ASSERT_EQ(stat(stream.c_str(), &st), 0) << stream;
    EXPECT_EQ(st.st_uid, who->uid);
    EXPECT_EQ(st.st_mode & 07777, 02750u);
    for (const auto& e : fs::directory_iterator(stream)) {
      ASSERT_EQ(stat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, who->uid) << e.path();
      EXPECT_EQ(st.st_mode & 07777, 0640u) << e.path();
    }
  }
}

TEST_F(SharedEventLog, AMemberCanNeitherCutNorRewriteNorRemoveTheOwnersRecords) {
  ASSERT_EQ(RunAs(&member_, [] { return ReportAs("Member", 11) ? 0 : 1; }), 0);
  const std::string dir = LogDir();
  // Everything of the log that is not the member's: the head, the owner's stream and files.
  std::vector<std::string> others;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st;
    ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
    if (st.st_uid != member_.uid) others.push_back(e.path().string());
  }
  ASSERT_GE(others.size(), 4u);
  EXPECT_EQ(RunAs(&member_,
                  [&others, dir] {
                    int failures = 0;
                    for (const std::string& path : others) {
                      struct stat st;
                      if (lstat(path.c_str(), &st) != 0) return 90;
                      if (S_ISREG(st.st_mode)) {
                        // ": > file", and writing into it in place.
                        int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
                        if (fd >= 0) {
                          close(fd);
                          ++failures;
                          fprintf(stderr, "the member truncated %s\n", path.c_str());
                        }
                        if (truncate(path.c_str(), 0) == 0) ++failures;
                      }
                      // Removed or renamed away (and a name of its own put in its place).
                      if (unlink(path.c_str()) == 0 || rmdir(path.c_str()) == 0 ||
                          rename(path.c_str(), (dir + "/moved").c_str()) == 0) {
                        ++failures;
                        fprintf(stderr, "the member removed %s\n", path.c_str());
                      }
                    }
                    return failures;
                  }),
            0);
  EXPECT_EQ(OwnersRecordsRead(nullptr, 1), 0);
  EXPECT_EQ(OwnersRecordsRead(&other_, 1), 0);
}

TEST_F(SharedEventLog, NamesRecordsAndLocksAMemberForgesDoNotHideTheOwnersRecords) {
  const std::string dir = LogDir();
  const std::string private_root = member_.home + "/own-machine";
  // The member forges a stream claiming the owner's numbers 1 to 10 with records of its own
  // (made on a machine of its own, then put in its stream folder), takes the other member's
  // stream name first, plants a file under the head's temporary name, and holds the log's
  // lock for the rest of the test.
  pid_t holder = vyrtest::StartAs(&member_, [&] {
    setenv("VYRWIN32_ROOT", private_root.c_str(), 1);
    for (DWORD n = 1; n <= 10; ++n)
      if (!ReportAs("Forged", n)) return 1;
    const std::string mine = dir + "/u" + std::to_string(member_.uid);
    if (mkdir(mine.c_str(), 02750) != 0) return 2;
    for (const auto& e :
         fs::directory_iterator(private_root + "/eventlog/u" + std::to_string(member_.uid)))
      fs::copy_file(e.path(), mine + "/" + e.path().filename().string());
    if (mkdir((dir + "/u" + std::to_string(other_.uid)).c_str(), 0777) != 0) return 3;
    int planted = open((dir + "/state.new").c_str(), O_WRONLY | O_CREAT, 0666);
    if (planted < 0) return 4;
    close(planted);
    int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (d < 0 || flock(d, LOCK_EX) != 0) return 5;
    if (write(1, "", 0) != 0) return 6;
    sleep(30);
    return 0;
  });
  // Until the member holds the lock.
  for (int i = 0; i < 500 && !fs::exists(dir + "/state.new"); ++i) usleep(10 * 1000);
  usleep(200 * 1000);
  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, WNOHANG), 0) << "the forging member ended: " << status;
  const std::string forged = dir + "/u" + std::to_string(member_.uid);
  ASSERT_TRUE(fs::exists(forged + "/state") && fs::exists(forged + "/seg-00000001"));

  // The owner and the other member read the owner's records, the owner's winning every number
  // the forged stream claims too; reading never waits for the lock.
  EXPECT_EQ(OwnersRecordsRead(nullptr, 0), 0);
  EXPECT_EQ(OwnersRecordsRead(&other_, 0), 0);
  kill(holder, SIGKILL);
  vyrtest::WaitFor(holder);

  // The other member's first report goes to a stream name of its own.
  ASSERT_EQ(RunAs(&other_, [] { return ReportAs("Other", 11) ? 0 : 1; }), 0);
  EXPECT_TRUE(fs::exists(dir + "/u" + std::to_string(other_.uid) + "-1"));
  EXPECT_EQ(OwnersRecordsRead(nullptr, 1), 0);
  // The owner's clear clears every stream, the planted file notwithstanding.
  EXPECT_EQ(RunAs(nullptr,
                  [] {
                    HANDLE log = OpenEventLogA(nullptr, "Application");
                    if (log == nullptr || !ClearEventLogA(log, nullptr)) return 1;
                    DWORD count = 99;
                    if (!GetNumberOfEventLogRecords(log, &count) || count != 0) return 2;
                    CloseEventLog(log);
                    return vyrtest::ReadLog().empty() ? 0 : 3;
                  }),
            0);
  EXPECT_EQ(RunAs(&member_,
                  [] {
                    if (!vyrtest::ReadLog().empty()) return 1;
                    if (!ReportAs("Member", 20)) return 2;
                    std::vector<vyrtest::Event> log = vyrtest::ReadLog();
                    return log.size() == 1 && log[0].source == "Member" && log[0].number > 11 ? 0
                                                                                              : 3;
                  }),
            0);
}

}  // namespace
