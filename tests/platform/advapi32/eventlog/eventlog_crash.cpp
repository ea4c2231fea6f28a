// eventlog_crash: the event log's workload and checker for the crash harness (tests/crash).
//
//   eventlog_crash workload   reports records on VYRWIN32_ROOT (a small bound, so that segments
//                             fill, finish and are dropped; every seventh record an error, which
//                             is synced before its report returns); after report N returned it
//                             marks "reported N", and after an error's "durable N". Record N
//                             carries the strings "N" and a filler of N's own length.
//   eventlog_crash check      opens the log in $CRASH_STATE under a new boot identity and exits
//                             0 when it reads intact records in rising order, consecutive up to
//                             D (the last "durable" mark in $CRASH_MARKS), none past R + 1 (R the
//                             last "reported" mark): a crash loses only unsynced records, and
//                             only those whose pages it lost, never the records after them. A
//                             new report then gets a number above the last.
#include <dlfcn.h>
#include <stdlib.h>
#include <windows.h>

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

int Workload() {
  for (DWORD n = 1; n <= kReports; ++n) {
    const bool severe = n % 7 == 0;
    std::string number = std::to_string(n), filler = Filler(n);
    if (!vyrtest::Report("Work", severe ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE, n,
                         {number.c_str(), filler.c_str()})) {
      fprintf(stderr, "eventlog_crash: report %lu failed: %lu\n", static_cast<unsigned long>(n),
              static_cast<unsigned long>(GetLastError()));
      return 1;
    }
    Mark("reported " + number);
    if (severe) Mark("durable " + number);
  }
  return 0;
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
  DWORD durable = 0, reported = 0;
  std::ifstream marks(marks_path);
  for (std::string line; std::getline(marks, line);) {
    if (line.rfind("reported ", 0) == 0) reported = std::stoul(line.substr(9));
    if (line.rfind("durable ", 0) == 0) durable = std::stoul(line.substr(8));
  }
  HANDLE h = OpenEventLogA(nullptr, "Application");
  if (h == nullptr) return Fail("the log does not open: " + std::to_string(GetLastError()));
  std::vector<vyrtest::Event> log = vyrtest::ReadAll(h);
  DWORD count = 0;
  GetNumberOfEventLogRecords(h, &count);
  CloseEventLog(h);
  if (count != log.size()) return Fail("the count is not what reads back");
  for (size_t i = 0; i < log.size(); ++i) {
    const vyrtest::Event& e = log[i];
    if (i > 0 && e.number <= log[i - 1].number) return Fail("the numbers do not rise");
    if (i > 0 && e.number <= durable && e.number != log[i - 1].number + 1)
      return Fail("a gap among the synced records before " + std::to_string(e.number));
    if (e.source != "Work" || e.strings.size() != 2 || e.strings[0] != std::to_string(e.number) ||
        e.strings[1] != Filler(e.number) || e.id != e.number)
      return Fail("record " + std::to_string(e.number) + " is damaged");
  }
  const DWORD last = log.empty() ? 0 : log.back().number;
  if (last < durable || last > reported + 1)
    return Fail("the log ends at " + std::to_string(last) + ", not within " +
                std::to_string(durable) + ".." + std::to_string(reported + 1));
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
