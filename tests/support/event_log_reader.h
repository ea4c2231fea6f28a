// event_log_reader.h: reads the machine's application event log back, oldest record first,
// through the Win32 reading functions.
#ifndef VYR_TESTS_SUPPORT_EVENT_LOG_READER_H
#define VYR_TESTS_SUPPORT_EVENT_LOG_READER_H

#include <windows.h>

#include <cstring>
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

inline std::vector<LoggedEvent> ReadEventLog() {
  std::vector<LoggedEvent> events;
  HANDLE log = OpenEventLogA(nullptr, "Application");
  if (log == nullptr) return events;
  std::vector<BYTE> buffer(64 * 1024);
  for (;;) {
    DWORD read = 0;
    DWORD needed = 0;
    if (!ReadEventLogA(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buffer.data(),
                       static_cast<DWORD>(buffer.size()), &read, &needed)) {
      if (GetLastError() == ERROR_INSUFFICIENT_BUFFER && needed > buffer.size()) {
        buffer.resize(needed);
        continue;
      }
      break;
    }
    for (DWORD offset = 0; offset + sizeof(EVENTLOGRECORD) <= read;) {
      EVENTLOGRECORD record;
      std::memcpy(&record, buffer.data() + offset, sizeof record);
      if (record.Length == 0) break;
      const char* base = reinterpret_cast<const char*>(buffer.data() + offset);
      LoggedEvent event;
      event.type = record.EventType;
      event.category = record.EventCategory;
      event.id = record.EventID;
      event.source = base + sizeof(EVENTLOGRECORD);
      event.userSidLength = record.UserSidLength;
      const char* text = base + record.StringOffset;
      for (WORD i = 0; i < record.NumStrings; ++i) {
        event.strings.emplace_back(text);
        text += event.strings.back().size() + 1;
      }
      event.data.assign(base + record.DataOffset, base + record.DataOffset + record.DataLength);
      events.push_back(std::move(event));
      offset += record.Length;
    }
  }
  CloseEventLog(log);
  return events;
}

// The events with one id, oldest first.
inline std::vector<LoggedEvent> ReadEventsWithId(DWORD id) {
  std::vector<LoggedEvent> matching;
  for (LoggedEvent& event : ReadEventLog()) {
    if (event.id == id) matching.push_back(std::move(event));
  }
  return matching;
}

}  // namespace vyrtest

#endif
