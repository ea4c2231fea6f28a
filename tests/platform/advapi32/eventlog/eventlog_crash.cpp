// eventlog_crash: the event log's workload and checker for the crash harness (tests/crash).
//
//   eventlog_crash workload   reports records on VYRWIN32_ROOT (a small bound, so that segments
//                             fill, finish and are dropped; every seventh record an error, which
//                             is synced before its report returns); after report N returned it
//                             marks "reported N", and after an error's "durable N". Record N
//                             carries the strings "N" and a filler of N's own length. With
//                             CRASH_MEMBER=uid:gid:group, a child that is that account (in that
//                             group) reports every even N into its own stream, taking turns
//                             with the owner, so that numbers and record order are known.
//   eventlog_crash check      opens the log in $CRASH_STATE under a new boot identity and exits
//                             0 when it reads intact records in rising order, each stream's
//                             consecutive up to its last "durable" mark in $CRASH_MARKS (an
//                             error record syncs its own stream), none past R + 1 (R the last
//                             "reported" mark): a crash loses only unsynced records, and only
//                             those whose pages it lost, never the records after them. A
//                             new report then gets a number above the last. Stream folders,
//                             which the state builder made as this account, are given back to
//                             the accounts their names name first.
#include <dirent.h>
#include <dlfcn.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/advapi32/eventlog/log_reader.h"

namespace {

constexpr int kReports = 240;

void Mark(const std::string& text) {
  using MarkFn = void (*)(const char*);
  static MarkFn mark = reinterpret_cast<MarkFn>(dlsym(RTLD_DEFAULT, "crash_recorder_mark"));
  if (mark != nullptr) mark(text.c_str());
}

std::string Filler(DWORD n) {
  return std::string(100 + (n * 37) % 700, static_cast<char>('a' + n % 26));
}

bool ReportNumber(DWORD n) {
  const bool severe = n % 7 == 0;
  std::string number = std::to_string(n), filler = Filler(n);
  if (!vyrtest::Report(n % 2 == 0 && getenv("CRASH_MEMBER") != nullptr ? "Member" : "Work",
                       severe ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE, n,
                       {number.c_str(), filler.c_str()})) {
    fprintf(stderr, "eventlog_crash: report %lu failed: %lu\n", static_cast<unsigned long>(n),
            static_cast<unsigned long>(GetLastError()));
    return false;
  }
  Mark("reported " + number);
  if (severe) Mark("durable " + number);
  return true;
}

// The member's side: every even number, each after the owner's turn.
int MemberTurns(const char* who, int turn_in, int turn_out) {
  unsigned uid = 0, gid = 0, group = 0;
  if (sscanf(who, "%u:%u:%u", &uid, &gid, &group) != 3) return 1;
  gid_t groups[] = {static_cast<gid_t>(group)};
  if (setgroups(1, groups) != 0 || setgid(gid) != 0 || setuid(uid) != 0) return 2;
  for (DWORD n = 2; n <= kReports; n += 2) {
    char c;
    if (read(turn_in, &c, 1) != 1 || !ReportNumber(n) || write(turn_out, "x", 1) != 1) return 3;
  }
  return 0;
}

int Workload() {
  const char* member = getenv("CRASH_MEMBER");
  if (member == nullptr) {
    for (DWORD n = 1; n <= kReports; ++n)
      if (!ReportNumber(n)) return 1;
    return 0;
  }
  int to_member[2], to_owner[2];
  if (pipe(to_member) != 0 || pipe(to_owner) != 0) return 1;
  if (!ReportNumber(1)) return 1;  // the owner makes the machine and the log first
  pid_t pid = fork();
  if (pid == 0) {
    close(to_member[1]);
    close(to_owner[0]);
    const int rc = MemberTurns(member, to_member[0], to_owner[1]);
    if (rc != 0) fprintf(stderr, "eventlog_crash: the member failed (%d)\n", rc);
    _exit(rc);
  }
  close(to_member[0]);
  close(to_owner[1]);  // so that a member that ends ends the turns
  for (DWORD n = 2; n <= kReports; n += 2) {
    char c;
    if (write(to_member[1], "x", 1) != 1 || read(to_owner[0], &c, 1) != 1) return 1;
    if (n + 1 <= kReports && !ReportNumber(n + 1)) return 1;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

// Gives each stream folder of a built state (and what is in it) to the account it names.
void GiveStreamsBack(const std::string& log_dir) {
  DIR* d = opendir(log_dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    unsigned uid = 0;
    char rest = 0;
    if (sscanf(e->d_name, "u%u%c", &uid, &rest) < 1) continue;
    const std::string stream = log_dir + "/" + e->d_name;
    if (lchown(stream.c_str(), uid, static_cast<gid_t>(-1)) != 0) continue;
    if (DIR* s = opendir(stream.c_str())) {
      while (dirent* f = readdir(s))
        if (f->d_name[0] != '.')
          if (lchown((stream + "/" + f->d_name).c_str(), uid, static_cast<gid_t>(-1)) != 0) break;
      closedir(s);
    }
  }
  closedir(d);
}

int Fail(const std::string& why) {
  fprintf(stderr, "eventlog_crash: %s\n", why.c_str());
  return 1;
}

int Check() {
  const char* state = getenv("CRASH_STATE");
  const char* marks_path = getenv("CRASH_MARKS");
  if (state == nullptr || marks_path == nullptr) return 2;
  setenv("VYRWIN32_ROOT", state, 1);
  setenv("VYRWIN32_BOOT_ID", "after-the-crash", 1);
  GiveStreamsBack(std::string(state) + "/eventlog");
  // A stream's error record syncs that stream (its account's records), not the others': the
  // last durable record of each stream (the member's are the even numbers).
  const bool two = getenv("CRASH_MEMBER") != nullptr;
  auto stream_of = [two](DWORD n) { return two ? n % 2 : 0; };
  const DWORD step = two ? 2 : 1;
  DWORD durable[2] = {0, 0}, reported = 0;
  std::ifstream marks(marks_path);
  for (std::string line; std::getline(marks, line);) {
    if (line.rfind("reported ", 0) == 0) reported = std::stoul(line.substr(9));
    if (line.rfind("durable ", 0) == 0) {
      const DWORD n = std::stoul(line.substr(8));
      durable[stream_of(n)] = n;
    }
  }
  HANDLE h = OpenEventLogA(nullptr, "Application");
  if (h == nullptr) return Fail("the log does not open: " + std::to_string(GetLastError()));
  std::vector<vyrtest::Event> log = vyrtest::ReadAll(h);
  DWORD count = 0;
  GetNumberOfEventLogRecords(h, &count);
  CloseEventLog(h);
  if (count != log.size()) return Fail("the count is not what reads back");
  DWORD previous[2] = {0, 0};
  for (size_t i = 0; i < log.size(); ++i) {
    const vyrtest::Event& e = log[i];
    const DWORD c = stream_of(e.number);
    if (i > 0 && e.number <= log[i - 1].number) return Fail("the numbers do not rise");
    if (previous[c] != 0 && e.number <= durable[c] && e.number != previous[c] + step)
      return Fail("a gap among the synced records before " + std::to_string(e.number));
    previous[c] = e.number;
    const bool members = two && e.number % 2 == 0;
    if (e.source != (members ? "Member" : "Work") || e.strings.size() != 2 ||
        e.strings[0] != std::to_string(e.number) || e.strings[1] != Filler(e.number) ||
        e.id != e.number)
      return Fail("record " + std::to_string(e.number) + " is damaged");
  }
  const DWORD last = log.empty() ? 0 : log.back().number;
  const DWORD synced = std::max(durable[0], durable[1]);
  for (DWORD c = 0; c < 2; ++c)
    if (durable[c] != 0 && previous[c] < durable[c])
      return Fail("the synced record " + std::to_string(durable[c]) + " is missing");
  if (last > reported + 1)
    return Fail("the log ends at " + std::to_string(last) + ", past " +
                std::to_string(reported + 1) + " (" + std::to_string(synced) + " synced)");
  if (!vyrtest::Report("Work", EVENTLOG_INFORMATION_TYPE, 0, {"after"}))
    return Fail("no report after the crash");
  std::vector<vyrtest::Event> after = vyrtest::ReadLog();
  if (after.empty() || after.back().strings.at(0) != "after" || after.back().number <= last)
    return Fail("the report after the crash is not numbered after the log");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "workload") return Workload();
  if (argc == 2 && std::string(argv[1]) == "check") return Check();
  fprintf(stderr, "usage: eventlog_crash workload|check\n");
  return 2;
}
