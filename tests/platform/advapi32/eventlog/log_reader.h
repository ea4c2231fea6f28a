// log_reader.h: reading the whole log back through ReadEventLogA, for the tests.
#ifndef VYR_TESTS_PLATFORM_EVENTLOG_LOG_READER_H
#define VYR_TESTS_PLATFORM_EVENTLOG_LOG_READER_H

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

namespace vyrtest {

// One record taken apart by the documented layout (independently of the platform's own code).
struct Event {
  // Taken from the record header, except pid, which the header has no field for. Both times are in
  // seconds, as time() counts them.
  DWORD number = 0, generated = 0, written = 0, id = 0, pid = 0;
  WORD type = 0, category = 0;
  std::string source, computer;
  std::vector<BYTE> sid, data;
  std::vector<std::string> strings;
  // The record as it was read, Length bytes in all, for tests that check offsets or add up sizes.
  std::vector<BYTE> raw;
};

// The pointer must lead to a complete record, as the offsets in its header are followed unchecked.
// The header is copied because the address may not be aligned.
inline Event Decode(const BYTE* p) {
  EVENTLOGRECORD r;
  std::memcpy(&r, p, sizeof(r));
  Event e;
  e.raw.assign(p, p + r.Length);
  e.number = r.RecordNumber;
  e.generated = r.TimeGenerated;
  e.written = r.TimeWritten;
  e.id = r.EventID;
  e.type = r.EventType;
  e.category = r.EventCategory;
  const char* text = reinterpret_cast<const char*>(p + sizeof(EVENTLOGRECORD));
  e.source = text;
  // The two names follow the header directly: "Harvel" and its zero take 7 bytes, so the computer
  // name starts 7 bytes after the source.
  e.computer = text + e.source.size() + 1;
  e.sid.assign(p + r.UserSidOffset, p + r.UserSidOffset + r.UserSidLength);
  const char* s = reinterpret_cast<const char*>(p + r.StringOffset);
  for (WORD i = 0; i < r.NumStrings; ++i) {
    e.strings.emplace_back(s);
    s += e.strings.back().size() + 1;
  }
  e.data.assign(p + r.DataOffset, p + r.DataOffset + r.DataLength);
  // Gets the record in place, since the copy in r holds the header without what follows it.
  VyrEventLogRecordProcessId(reinterpret_cast<const EVENTLOGRECORD*>(p), &e.pid);
  return e;
}

// Reads with the given flags until the end, in buffers of `chunk` bytes; every record once.
inline std::vector<Event> ReadAll(HANDLE h,
                                  DWORD flags = EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ,
                                  DWORD chunk = 0x10000) {
  std::vector<Event> out;
  std::vector<BYTE> buf(chunk);
  for (;;) {
    DWORD read = 0, needed = 0;
    if (!ReadEventLogA(h, flags, 0, buf.data(), chunk, &read, &needed)) {
      // A failed read leaves the position where it was, so growing the buffer to the size needed
      // and trying again loses nothing. Any other error, the end of the log included, ends the
      // loop with the records read so far.
      if (GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
        buf.resize(needed);
        chunk = needed;
        continue;
      }
      break;
    }
    for (DWORD at = 0; at < read;) {
      DWORD len;
      std::memcpy(&len, buf.data() + at, 4);
      out.push_back(Decode(buf.data() + at));
      at += len;
    }
  }
  return out;
}

// Opens a new handle each time, so every call starts at the oldest record whatever was read
// before.
inline std::vector<Event> ReadLog() {
  HANDLE h = OpenEventLogA(nullptr, "Application");
  if (h == nullptr) return {};
  std::vector<Event> out = ReadAll(h);
  CloseEventLog(h);
  return out;
}

// Registers the source for this one report and closes it again. The category is 0, and an empty
// list is passed as a null pointer.
inline BOOL Report(const char* source, WORD type, DWORD id, std::vector<const char*> strings,
                   const void* data = nullptr, DWORD size = 0, PSID sid = nullptr) {
  HANDLE h = RegisterEventSourceA(nullptr, source);
  if (h == nullptr) return FALSE;
  BOOL ok = ReportEventA(h, type, 0, id, sid, static_cast<WORD>(strings.size()), size,
                         strings.empty() ? nullptr : strings.data(), const_cast<void*>(data));
  DeregisterEventSource(h);
  return ok;
}

}  // namespace vyrtest

#endif
