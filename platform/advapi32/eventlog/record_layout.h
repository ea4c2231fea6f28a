// record_layout.h: building and taking apart records in EVENTLOGRECORD layout.
//
// Plain C++ on <windows.h> alone, so that the tools that read the log (vyrctl) can compile it
// into themselves as well.
#ifndef VYRWIN32_ADVAPI32_EVENTLOG_RECORD_LAYOUT_H
#define VYRWIN32_ADVAPI32_EVENTLOG_RECORD_LAYOUT_H

#include <windows.h>

#include <string>
#include <vector>

namespace vyrwin32::eventlog {

struct RecordFields {
  DWORD record_number = 0;
  DWORD time_generated = 0;
  DWORD time_written = 0;
  DWORD event_id = 0;
  WORD type = 0;
  WORD category = 0;
  std::string source;
  std::string computer;
  std::vector<BYTE> sid;  // empty: no user
  std::vector<std::string> strings;
  std::vector<BYTE> data;
  DWORD pid = 0;
  bool has_pid = false;
};

// The record's bytes: the fixed part, source and computer names, the SID (DWORD aligned), the
// strings, the data, padding, the process-id trailer and the closing Length. RecordNumber and
// TimeWritten are taken from f (the log fills them in when it stores the record).
std::vector<BYTE> BuildRecord(const RecordFields& f);

// Whether `size` bytes are one well-formed record: its Length (at both ends) is size, its
// signature is there, and every offset, length and count in its header stays inside it (the
// source and computer names, each string and the SID end before the closing Length; the data
// fits). A reader that trusts the header's fields never reads past such a record's end.
bool RecordWellFormed(const BYTE* bytes, size_t size);

// Takes apart one record of `size` bytes; false when the bytes are not a well-formed record (see
// RecordWellFormed), so that a damaged record is never read past its end.
bool ParseRecord(const BYTE* bytes, size_t size, RecordFields* f);

}  // namespace vyrwin32::eventlog

#endif
