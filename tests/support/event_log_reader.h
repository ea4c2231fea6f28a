// event_log_reader.h: the event-log reports the library made during a test, oldest first.
//
// On Linux they are read back from the machine's application log, through the platform tests'
// reader of its records (tests/platform/advapi32/eventlog/log_reader.h). On Windows the log is
// the machine's own, shared with every other program and kept across tests (and Wine keeps
// none: ReadEventLogA fails there), so the reports are taken in the process: TempMachine
// points the library's imports of RegisterEventSourceA, ReportEventA and DeregisterEventSource
// at a recorder that keeps each report and then calls the system's function.
#ifndef VYR_TESTS_SUPPORT_EVENT_LOG_READER_H
#define VYR_TESTS_SUPPORT_EVENT_LOG_READER_H

#include <windows.h>

#include <string>
#include <vector>

namespace vyrtest {

struct LoggedEvent {
  WORD type = 0;
  WORD category = 0;
  DWORD id = 0;
  std::string source;
  std::vector<std::string> strings;
  std::vector<BYTE> data;
  DWORD userSidLength = 0;
};

// Every report of the test so far, oldest first. (Not named ReadEventLog: <windows.h> makes
// that a macro for ReadEventLogA.)
std::vector<LoggedEvent> ReadLoggedEvents();

// The reports with one id, oldest first.
std::vector<LoggedEvent> ReadEventsWithId(DWORD id);

// Windows only: starts recording the library's reports (once per process) and forgets those
// recorded so far; ClearRecordedEvents forgets them.
void StartRecordingEvents();
void ClearRecordedEvents();

}  // namespace vyrtest

#endif
