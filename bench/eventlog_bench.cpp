// The event log's report and read costs, and named-event creation, on a temporary machine.
//
// A report of an ordinary record (information) goes to the page cache and is synced later by
// the reporting process; a severe one (error) is synced before ReportEventA returns, so its
// figure is the file system's sync cost.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

// The strings of a typical library report: an error code, the failed call and its object.
const char* kStrings[] = {"5", "RegOpenKeyEx",
                          "Software\\OrvekSoft\\Quillmar.40\\17.0\\Group1\\RegisteredTasks"};

void Report(benchmark::State& state, WORD type) {
  HANDLE h = RegisterEventSourceA(nullptr, "Bench");
  if (h == nullptr) state.SkipWithError("RegisterEventSourceA");
  for (auto _ : state) {
    if (!ReportEventA(h, type, 0, 0xC0001110, nullptr, 3, 0, kStrings, nullptr))
      state.SkipWithError("ReportEventA");
  }
  DeregisterEventSource(h);
}

void BM_EventLog_ReportInformation(benchmark::State& state) {
  Report(state, EVENTLOG_INFORMATION_TYPE);
}

void BM_EventLog_ReportError(benchmark::State& state) { Report(state, EVENTLOG_ERROR_TYPE); }

// Reading the newest record back with a seek read, as a viewer following the log does.
void BM_EventLog_SeekReadNewest(benchmark::State& state) {
  HANDLE h = OpenEventLogA(nullptr, "Application");
  DWORD newest = 0, count = 0;
  GetOldestEventLogRecord(h, &newest);
  GetNumberOfEventLogRecords(h, &count);
  newest += count - 1;
  BYTE buf[4096];
  for (auto _ : state) {
    DWORD read = 0, needed = 0;
    if (!ReadEventLogA(h, EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, newest, buf, sizeof buf,
                       &read, &needed))
      state.SkipWithError("ReadEventLogA");
  }
  CloseEventLog(h);
}

// A running task's named event: created, then closed (the file stays while a handle is open).
void BM_NamedEvent_CreateClose(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    char name[64];
    snprintf(name, sizeof name, "Global\\TSK_Server%d.Group1", n++ % 1000);
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, name);
    if (e == nullptr) state.SkipWithError("CreateEventA");
    CloseHandle(e);
  }
}

// The same event created again while another handle keeps it open.
void BM_NamedEvent_CreateExisting(benchmark::State& state) {
  HANDLE keep = CreateEventA(nullptr, TRUE, FALSE, "Global\\TSK_Kept.Group1");
  for (auto _ : state) {
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, "Global\\TSK_Kept.Group1");
    if (e == nullptr) state.SkipWithError("CreateEventA");
    CloseHandle(e);
  }
  CloseHandle(keep);
}

// A running task's event opened by a status look while the task holds it.
void BM_NamedEvent_OpenExisting(benchmark::State& state) {
  HANDLE keep = CreateEventA(nullptr, TRUE, FALSE, "Global\\TSK_Held.Group1");
  for (auto _ : state) {
    HANDLE e = OpenEventA(EVENT_MODIFY_STATE, FALSE, "Global\\TSK_Held.Group1");
    if (e == nullptr) state.SkipWithError("OpenEventA");
    CloseHandle(e);
  }
  CloseHandle(keep);
}

}  // namespace

BENCHMARK(BM_EventLog_ReportInformation);
BENCHMARK(BM_EventLog_ReportError);
BENCHMARK(BM_EventLog_SeekReadNewest);
BENCHMARK(BM_NamedEvent_CreateClose);
BENCHMARK(BM_NamedEvent_CreateExisting);
BENCHMARK(BM_NamedEvent_OpenExisting);

int main(int argc, char** argv) {
  // A machine folder of its own, on the file system the temporary folder is on (VYRBENCH_DIR
  // picks another, for example one on the disk the real machine folder lives on).
  const char* base = getenv("VYRBENCH_DIR");
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/vyrbench.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  setenv("VYRWIN32_ROOT", pattern.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(pattern, ec);
  return 0;
}
