// record_layout.cpp: building and taking apart records in EVENTLOGRECORD layout.
#include "advapi32/eventlog/record_layout.h"

#include <cstddef>
#include <cstring>

namespace vyrwin32::eventlog {
namespace {

void Append(std::vector<BYTE>& b, const void* p, size_t n) {
  const BYTE* c = static_cast<const BYTE*>(p);
  b.insert(b.end(), c, c + n);
}

void AppendText(std::vector<BYTE>& b, const std::string& s) {
  Append(b, s.data(), s.size());
  b.push_back(0);
}

// Padding counts from the start of the buffer, which BuildRecord starts with the header, so an
// aligned size is an aligned offset within the record.
void Align4(std::vector<BYTE>& b) {
  while (b.size() % 4 != 0) b.push_back(0);
}

void AppendDword(std::vector<BYTE>& b, DWORD v) { Append(b, &v, sizeof(v)); }

// The end of the zero-terminated text at `at`, past its terminator; 0 when it has none before
// end.
size_t TextEnd(const BYTE* bytes, size_t at, size_t end) {
  // Zero can stand for "no terminator" because a real result lies past at least one byte. An empty
  // range is turned away before the search.
  if (at >= end) return 0;
  const void* z = std::memchr(bytes + at, 0, end - at);
  return z == nullptr ? 0 : static_cast<size_t>(static_cast<const BYTE*>(z) - bytes) + 1;
}

// The zero-terminated text at [at, end); false when there is no terminator before end.
bool TextAt(const BYTE* bytes, size_t at, size_t end, std::string* out, size_t* next) {
  const size_t after = TextEnd(bytes, at, end);
  if (after == 0) return false;
  // `after` lies past the terminator, so the length leaves out both the terminator and the bytes
  // before `at`.
  out->assign(reinterpret_cast<const char*>(bytes + at), after - 1 - at);
  *next = after;
  return true;
}

}  // namespace

std::vector<BYTE> BuildRecord(const RecordFields& f) {
  EVENTLOGRECORD h{};
  h.Reserved = ELF_LOG_SIGNATURE;
  h.RecordNumber = f.record_number;
  h.TimeGenerated = f.time_generated;
  h.TimeWritten = f.time_written;
  h.EventID = f.event_id;
  h.EventType = f.type;
  h.NumStrings = static_cast<WORD>(f.strings.size());
  h.EventCategory = f.category;

  // Room for the header comes first and stays zeroed until the closing memcpy, because its offsets
  // and Length are known only once the body has been appended.
  std::vector<BYTE> b(sizeof(EVENTLOGRECORD));
  AppendText(b, f.source);
  AppendText(b, f.computer);
  Align4(b);
  h.UserSidOffset = static_cast<DWORD>(b.size());
  h.UserSidLength = static_cast<DWORD>(f.sid.size());
  Append(b, f.sid.data(), f.sid.size());
  h.StringOffset = static_cast<DWORD>(b.size());
  for (const std::string& s : f.strings) AppendText(b, s);
  h.DataOffset = static_cast<DWORD>(b.size());
  h.DataLength = static_cast<DWORD>(f.data.size());
  Append(b, f.data.data(), f.data.size());
  // The trailer and the closing Length are whole DWORDs, so aligning here makes the total a
  // multiple of four, which RecordWellFormed requires.
  Align4(b);
  AppendDword(b, VYRWIN32_EVENTLOG_PID_SIGNATURE);
  AppendDword(b, f.pid);
  // Length counts its own closing copy, not yet appended. With a 56-byte header, source "App",
  // computer "PC" and nothing else, the names end at 63, padding gives 64, the trailer 72, and
  // Length is 76.
  h.Length = static_cast<DWORD>(b.size() + sizeof(DWORD));
  AppendDword(b, h.Length);
  std::memcpy(b.data(), &h, sizeof(h));
  return b;
}

bool RecordWellFormed(const BYTE* bytes, size_t size) {
  EVENTLOGRECORD h;
  // This comes before any read: it keeps both memcpy calls inside the buffer and `size -
  // sizeof(DWORD)` from wrapping.
  if (size < sizeof(h) + sizeof(DWORD) || size % sizeof(DWORD) != 0) return false;
  std::memcpy(&h, bytes, sizeof(h));
  DWORD tail;
  std::memcpy(&tail, bytes + size - sizeof(tail), sizeof(tail));
  if (h.Length != size || tail != size || h.Reserved != ELF_LOG_SIGNATURE) return false;
  const size_t end = size - sizeof(DWORD);
  size_t at = TextEnd(bytes, sizeof(h), end);                 // the source name
  if (at == 0 || TextEnd(bytes, at, end) == 0) return false;  // the computer name
  // The length is compared with the room left rather than added to the offset, since a DWORD sum
  // could wrap: 0xFFFFFFF0 + 0x20 gives 0x10, which would pass.
  if (h.UserSidOffset > end || h.UserSidLength > end - h.UserSidOffset) return false;
  // A present SID must not overlap the header; with length zero the offset only has to stay within
  // `end`.
  if (h.UserSidLength > 0 && h.UserSidOffset < sizeof(h)) return false;
  if (h.StringOffset > end || (h.NumStrings > 0 && h.StringOffset < sizeof(h))) return false;
  at = h.StringOffset;
  // Strings have no offsets of their own: each starts where the last one ended, so a missing
  // terminator fails the whole record.
  for (WORD i = 0; i < h.NumStrings; ++i)
    if ((at = TextEnd(bytes, at, end)) == 0) return false;
  if (h.DataOffset > end || h.DataLength > end - h.DataOffset) return false;
  return h.DataLength == 0 || h.DataOffset >= sizeof(h);
}

bool ParseRecord(const BYTE* bytes, size_t size, RecordFields* f) {
  if (!RecordWellFormed(bytes, size)) return false;
  EVENTLOGRECORD h;
  std::memcpy(&h, bytes, sizeof(h));
  const size_t end = size - sizeof(DWORD);
  *f = RecordFields();
  f->record_number = h.RecordNumber;
  f->time_generated = h.TimeGenerated;
  f->time_written = h.TimeWritten;
  f->event_id = h.EventID;
  f->type = h.EventType;
  f->category = h.EventCategory;
  size_t at = sizeof(h);
  // `at` goes in by value and comes back through the last argument, so the computer name is read
  // from just past the source name.
  if (!TextAt(bytes, at, end, &f->source, &at) || !TextAt(bytes, at, end, &f->computer, &at))
    return false;
  if (h.UserSidLength > 0)
    f->sid.assign(bytes + h.UserSidOffset, bytes + h.UserSidOffset + h.UserSidLength);
  at = h.StringOffset;
  for (WORD i = 0; i < h.NumStrings; ++i) {
    std::string s;
    if (!TextAt(bytes, at, end, &s, &at)) return false;
    f->strings.push_back(std::move(s));
  }
  f->data.assign(bytes + h.DataOffset, bytes + h.DataOffset + h.DataLength);
  DWORD pid = 0;
  // Without a process id in the record, pid stays 0 and has_pid false, which tells it apart from a
  // stored id of 0.
  if (VyrEventLogRecordProcessId(reinterpret_cast<const EVENTLOGRECORD*>(bytes), &pid)) {
    f->pid = pid;
    f->has_pid = true;
  }
  return true;
}

}  // namespace vyrwin32::eventlog
