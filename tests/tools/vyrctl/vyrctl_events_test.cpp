// `vyrctl events` end to end: the real tool on a fresh machine whose log this test writes.
#include <windows.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_machine.h"

// Writes event records from the test process and runs the real tool as a child to see how it lists
// them. Report puts a record in the log, Vyrctl runs the tool to its end and returns status and
// output, and the tests compare that text or, through Records, the record numbers. The child is
// started with this process's environ, so variables must be set before the start to reach it.
// Tests count records from 1 in the order of their Report calls. The follow test calls Spawn
// itself, because it has to read while the tool is still running.
extern char** environ;

namespace {

// What one run of the tool left behind. The status stays -1 when the process could not be started,
// which no exit status can equal.
struct ToolRun {
  int status = -1;
  std::string out, err;
  // A final newline adds no empty last line: "a\nb\n" gives two lines, and empty output gives
  // none.
  std::vector<std::string> lines() const {
    std::vector<std::string> v;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  }
};

// Starts the tool with its standard output and error on two pipes and returns its pid, or -1.
// After a successful start the caller owns both read ends and must close them and wait for the
// pid.
pid_t Spawn(const std::vector<std::string>& args, int* outFd, int* errFd) {
  int out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the tool. The copies made by the dup2
  // actions below do not carry the flag, so descriptors 1 and 2 stay open there.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> argv;
  std::string path = VYRCTL_PATH;
  argv.push_back(path.data());
  // argv wants writable char pointers, so they point into this copy. It must outlive the
  // posix_spawn call and not be resized once the pointers are taken.
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns an error number rather than -1, hence the test against 0.
  if (posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  // The parent has to drop its write ends, or a reader would never see end of file after the tool
  // exits and Drain would hang.
  close(out[1]);
  close(err[1]);
  *outFd = out[0];
  *errFd = err[0];
  return pid;
}

// Reads until end of file, which comes when the last holder of the write end closes it, then
// closes the descriptor it was given.
std::string Drain(int fd) {
  std::string s;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) s.append(buf, static_cast<size_t>(n));
  close(fd);
  return s;
}

ToolRun Vyrctl(const std::vector<std::string>& args) {
  ToolRun r;
  int out, err;
  pid_t pid = Spawn(args, &out, &err);
  if (pid < 0) return r;
  // The output is read before waitpid: a tool that fills the pipe blocks in its write and would
  // not exit while nobody reads.
  r.out = Drain(out);
  r.err = Drain(err);
  int st = 0;
  waitpid(pid, &st, 0);
  // A death by signal is mapped as shells do it, so SIGTERM (15) gives 143 and cannot pass for an
  // exit status of 0.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// The user that Report attaches when sid is true; the JSON test expects it as S-1-5-21-1-2-3-1001.
const BYTE kSid[] = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0,    0, 1, 0,
                     0, 0, 2, 0, 0, 0, 3, 0, 0,  0, 0xe9, 3, 0, 0};

// Writes one record with category 0 and this process as its reporter. It returns void because the
// ASSERT macros need that; a failed one leaves this function, not the test that called it.
void Report(const char* source, WORD type, DWORD id, std::vector<const char*> strings,
            std::vector<BYTE> data = {}, bool sid = false) {
  HANDLE h = RegisterEventSourceA(nullptr, source);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(ReportEventA(h, type, 0, id, sid ? const_cast<BYTE*>(kSid) : nullptr,
                           static_cast<WORD>(strings.size()), static_cast<DWORD>(data.size()),
                           strings.empty() ? nullptr : strings.data(),
                           data.empty() ? nullptr : data.data()));
  DeregisterEventSource(h);
}

class VyrctlEvents : public ::testing::Test {
 protected:
  // The tool inherits this zone, so the times it prints can be compared with gmtime_r.
  void SetUp() override { setenv("TZ", "UTC", 1); }
  vyrtest::TempMachine machine;
};

// The record numbers that a JSON listing shows, in order.
std::vector<int> Records(const ToolRun& r) {
  std::vector<int> v;
  for (const std::string& l : r.lines()) {
    // The key with its quotes and colon is 9 characters, and stoi stops at the comma after the
    // number. A quote inside a logged string is escaped in JSON, so such a text cannot match here.
    size_t at = l.find("\"record\":");
    if (at != std::string::npos) v.push_back(std::stoi(l.substr(at + 9)));
  }
  return v;
}

TEST_F(VyrctlEvents, EmptyLogListsNothing) {
  ToolRun r = Vyrctl({"events"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(VyrctlEvents, PlainListingShowsTimeTypeSourceIdAndStrings) {
  time_t before = time(nullptr);
  Report("Harvel", EVENTLOG_ERROR_TYPE, 0xC0001110, {"5", "RegOpenKeyEx", "Software\\X"});
  // For id 7 the test expects no message text, so the strings themselves are listed, joined by " |
  // ".
  Report("Other", EVENTLOG_WARNING_TYPE, 7, {"bell\x07", "esc\x1b[31m"});
  Report("Other", EVENTLOG_INFORMATION_TYPE, 8, {});
  ToolRun r = Vyrctl({"events"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = r.lines();
  ASSERT_EQ(lines.size(), 3u) << r.out;
  char when[32];
  struct tm tm;
  gmtime_r(&before, &tm);
  strftime(when, sizeof(when), "%Y-%m-%d %H:", &tm);  // the hour; seconds may pass
  EXPECT_EQ(lines[0].rfind(when, 0), 0u) << lines[0];
  // A source without a message file of its own is a program of the product: the library's
  // catalogue gives its text.
  EXPECT_NE(lines[0].find("  error         Harvel  0xC0001110  The system call RegOpenKeyEx failed "
                          "with error 5 on \"Software\\X\"."),
            std::string::npos)
      << lines[0];
  // Control characters from the log never reach the terminal as they are.
  EXPECT_NE(lines[1].find("warning       Other  0x00000007  bell\\x07 | esc\\x1B[31m"),
            std::string::npos)
      << lines[1];
  // With neither a message nor strings the record still gets its line, with a placeholder.
  EXPECT_NE(lines[2].find("information   Other  0x00000008  (no message text"), std::string::npos)
      << lines[2];
}

TEST_F(VyrctlEvents, JsonHasOneObjectPerRecordWithTheContractFields) {
  Report("Harvel", EVENTLOG_ERROR_TYPE, 0xC0001110, {"5", "Reg\"Open\\", "caf\xe9"},
         {0xde, 0xad, 0xbe, 0xef}, true);
  Report("Harvel", EVENTLOG_INFORMATION_TYPE, 0x40001070, {});
  ToolRun r = Vyrctl({"events", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = r.lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::string& a = lines[0];
  EXPECT_EQ(a.rfind("{\"record\":1,\"time\":", 0), 0u) << a;
  EXPECT_EQ(a.back(), '}');
  // The pid in a record is that of the process that reported it, here the test itself and not the
  // tool.
  const std::string pid = std::to_string(getpid());
  // The id is printed unsigned: 0xC0001110 is 3221229840, where a signed 32-bit value would be
  // negative. The comma after the type keeps 1 from matching the start of 16.
  for (const std::string& field :
       {std::string("\"source\":\"Harvel\""), std::string("\"type\":1,"),
        std::string("\"category\":0,"), std::string("\"id\":3221229840,"),
        std::string("\"user\":\"S-1-5-21-1-2-3-1001\""),
        // ANSI (code page 1252) texts come out as UTF-8, escaped for JSON.
        std::string("\"strings\":[\"5\",\"Reg\\\"Open\\\\\",\"caf\xc3\xa9\"]"),
        std::string("\"data\":\"deadbeef\""), std::string("\"pid\":" + pid)})
    EXPECT_NE(a.find(field), std::string::npos) << field << " in " << a;
  // A record without user, strings or data keeps these fields, as null, an empty array and an
  // empty string.
  const std::string& b = lines[1];
  EXPECT_NE(b.find("\"record\":2,"), std::string::npos);
  EXPECT_NE(b.find("\"user\":null"), std::string::npos);
  EXPECT_NE(b.find("\"strings\":[]"), std::string::npos);
  EXPECT_NE(b.find("\"data\":\"\""), std::string::npos);
  // time is seconds since 1970
  long t = std::stol(a.substr(a.find("\"time\":") + 7));
  // A minute of slack covers a slow run, while a value in milliseconds would be far outside it.
  EXPECT_LE(std::labs(t - static_cast<long>(time(nullptr))), 60);
}

TEST_F(VyrctlEvents, FiltersSelectRecords) {
  Report("Harvel", EVENTLOG_ERROR_TYPE, 0xC0001110, {"1"});        // 1
  Report("harvel", EVENTLOG_INFORMATION_TYPE, 0x40001070, {"2"});  // 2
  Report("Other", EVENTLOG_WARNING_TYPE, 0xC0001110, {"3"});       // 3
  Report("Other", EVENTLOG_ERROR_TYPE, 100, {"4"});                // 4
  Report("Harvel", EVENTLOG_AUDIT_FAILURE, 100, {"5"});            // 5
  // Taken before the tool runs; the margins of an hour on either side keep a slow run from
  // changing which records match.
  const long now = static_cast<long>(time(nullptr));
  // Values in one comma list are alternatives, while different options must all match: Other with
  // error leaves record 4. Sources compare without regard to case. --last counts after the other
  // filters: Harvel matches 1, 2 and 5, so the last two are 2 and 5; cutting to 4 and 5 first
  // would leave just 5.
  struct Case {
    std::vector<std::string> args;
    std::vector<int> want;
  } cases[] = {
      {{}, {1, 2, 3, 4, 5}},
      {{"--source", "HARVEL"}, {1, 2, 5}},
      {{"--id", "0xC0001110"}, {1, 3}},
      {{"--id", "100"}, {4, 5}},
      {{"--id", "0x40001070,100"}, {2, 4, 5}},
      {{"--type", "error"}, {1, 4}},
      {{"--type", "warning,audit-failure"}, {3, 5}},
      {{"--type", "4"}, {2}},
      {{"--type", "info"}, {2}},
      {{"--source", "Other", "--type", "error"}, {4}},
      {{"--last", "2"}, {4, 5}},
      {{"--last", "0"}, {}},
      {{"--last", "9"}, {1, 2, 3, 4, 5}},
      {{"--source", "Harvel", "--last", "2"}, {2, 5}},
      {{"--since", std::to_string(now - 3600)}, {1, 2, 3, 4, 5}},
      {{"--since", "@" + std::to_string(now + 3600)}, {}},
      {{"--since", "1h"}, {1, 2, 3, 4, 5}},
      {{"--since", "2000-01-01"}, {1, 2, 3, 4, 5}},
      {{"--since", "2999-01-01 10:00Z"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"events", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolRun r = Vyrctl(args);
    std::string what;
    for (const std::string& a : c.args) what += a + " ";
    EXPECT_EQ(r.status, 0) << what << r.err;
    // The comparison covers order as well, so records must be listed oldest first.
    EXPECT_EQ(Records(r), c.want) << what;
  }
}

TEST_F(VyrctlEvents, BadOptionsFailWithAMessage) {
  const std::vector<std::vector<std::string>> cases = {
      {"events", "--id", "twelve"},
      {"events", "--id", "0x1FFFFFFFF"},
      {"events", "--type", "fatal"},
      {"events", "--since", "the day before"},
      {"events", "--since", "25:00"},
      {"events", "--since", "2027-13-01"},
      {"events", "--since", "2027-01-04T22:39+25:00"},
      {"events", "--last", "-1"},
      {"events", "--nope"},
      {},
  };
  for (const auto& args : cases) {
    ToolRun r = Vyrctl(args);
    EXPECT_NE(r.status, 0) << (args.size() > 1 ? args[1] : "");
    // A tool that could not be started has status -1, which also differs from 0; text in standard
    // error shows that it ran and explained itself.
    EXPECT_FALSE(r.err.empty());
    EXPECT_EQ(r.out.find("\"record\""), std::string::npos);
  }
  ToolRun help = Vyrctl({"events", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--follow"), std::string::npos);
}

// Names the message files of an event source in the registry, where the tool looks them up. The
// value may hold several paths separated by semicolons.
bool RegisterCatalog(const char* source, const std::string& file) {
  std::string path =
      std::string("System\\CurrentControlSet\\Services\\EventLog\\Application\\") + source;
  HKEY key;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return false;
  // The size of a REG_SZ value includes the terminating null, hence the + 1.
  LSTATUS st = RegSetValueExA(key, "EventMessageFile", 0, REG_SZ,
                              reinterpret_cast<const BYTE*>(file.c_str()),
                              static_cast<DWORD>(file.size() + 1));
  RegCloseKey(key);
  return st == ERROR_SUCCESS;
}

TEST_F(VyrctlEvents, MessagesAreRenderedFromTheSourcesCatalog) {
  ASSERT_TRUE(RegisterCatalog("Harvel", VYR_MESSAGE_CATALOG));
  std::string own = machine.scratch() + "/own.msg";
  // %1 and %2 take the record's strings, %% is a percent sign and %n a line break, so "/var" and
  // "93" give "Disk /var is 93% full." and a second line.
  ASSERT_TRUE(vyrtest::WriteFileText(own, "0x00000064 = Disk %1 is %2%% full.%nCheck it.\n"));
  // Two catalogs, the second found through a variable.
  setenv("VYR_TEST_CATALOGS", machine.scratch().c_str(), 1);
  // Id 100 is to be found in the second file and 0xC000110F in the first, so the whole list has to
  // be searched.
  ASSERT_TRUE(
      RegisterCatalog("Mine", std::string(VYR_MESSAGE_CATALOG) + ";%VYR_TEST_CATALOGS%\\own.msg"));

  Report("Harvel", EVENTLOG_ERROR_TYPE, 0xC0001110,
         {"5", "RegOpenKeyEx", "Software\\OrvekSoft\\Quillmar.40"});
  Report("Mine", EVENTLOG_WARNING_TYPE, 100, {"/var", "93"});
  Report("Mine", EVENTLOG_ERROR_TYPE, 0xC000110F, {"2", "CreateFile"});
  // 101 is 0x65, one past the entry in own.msg, so the strings are shown in place of a message.
  Report("Mine", EVENTLOG_ERROR_TYPE, 101, {"not in any catalog"});
  Report("Unregistered", EVENTLOG_ERROR_TYPE, 0xC000110F, {"2", "CreateFile"});

  ToolRun r = Vyrctl({"events"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = r.lines();
  // Five records make six lines, because the message of id 100 spans two. From there on the line
  // index is one ahead of the record's.
  ASSERT_EQ(lines.size(), 6u) << r.out;
  EXPECT_NE(lines[0].find("Harvel  0xC0001110  The system call RegOpenKeyEx failed with error 5 "
                          "on \"Software\\OrvekSoft\\Quillmar.40\"."),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("Mine  0x00000064  Disk /var is 93% full."), std::string::npos)
      << lines[1];
  EXPECT_EQ(lines[2], "    Check it.");
  EXPECT_NE(lines[3].find("The system call CreateFile failed with error 2."), std::string::npos);
  EXPECT_NE(lines[4].find("0x00000065  not in any catalog"), std::string::npos);
  // Unregistered: the product's own catalogue.
  EXPECT_NE(
      lines[5].find("Unregistered  0xC000110F  The system call CreateFile failed with error 2."),
      std::string::npos)
      << lines[5];

  // JSON keeps the message in one string: the line break is escaped and the four-space indent of
  // the plain listing is absent.
  ToolRun j = Vyrctl({"events", "--json", "--source", "Mine", "--id", "100"});
  EXPECT_NE(j.out.find("\"message\":\"Disk /var is 93% full.\\nCheck it.\""), std::string::npos)
      << j.out;
}

TEST_F(VyrctlEvents, FollowListsNewRecordsAsTheyCome) {
  Report("Harvel", EVENTLOG_ERROR_TYPE, 1, {"before"});
  int out, err;
  // Vyrctl cannot be used here: it reads to end of file, which a following tool does not reach by
  // itself.
  pid_t pid = Spawn({"events", "--follow", "--json", "--source", "Harvel"}, &out, &err);
  ASSERT_GT(pid, 0);
  // Reads one byte at a time so that nothing past the newline is taken and the next call finds its
  // line whole. waitMs limits each wait for a byte, not the whole line; on a timeout or end of
  // file the part read so far is returned.
  auto readLine = [&](int waitMs) {
    std::string line;
    char c;
    pollfd p{out, POLLIN, 0};
    while (poll(&p, 1, waitMs) == 1 && read(out, &c, 1) == 1) {
      if (c == '\n') return line;
      line += c;
    }
    return line;
  };
  EXPECT_NE(readLine(10000).find("\"strings\":[\"before\"]"), std::string::npos);
  // Reported ahead of the matching record, so if the filter let it through it would be the next
  // line read and fail the check.
  Report("Other", EVENTLOG_ERROR_TYPE, 1, {"filtered out"});
  Report("Harvel", EVENTLOG_ERROR_TYPE, 2, {"after"});
  std::string next = readLine(10000);
  EXPECT_NE(next.find("\"strings\":[\"after\"]"), std::string::npos) << next;
  // The filtered record still took number 2: numbers come from the log, not from the listing.
  EXPECT_NE(next.find("\"record\":3,"), std::string::npos) << next;

  // A cleared log is followed on from its new start.
  HANDLE log = OpenEventLogA(nullptr, "Application");
  ASSERT_TRUE(ClearEventLogA(log, nullptr));
  CloseEventLog(log);
  Report("Harvel", EVENTLOG_ERROR_TYPE, 3, {"after clear"});
  next = readLine(10000);
  EXPECT_NE(next.find("\"strings\":[\"after clear\"]"), std::string::npos) << next;

  // SIGTERM is the normal way to end a follow, so the tool must catch it and exit with 0; dying of
  // the signal would make WIFEXITED false.
  kill(pid, SIGTERM);
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  close(out);
  close(err);
}

}  // namespace
