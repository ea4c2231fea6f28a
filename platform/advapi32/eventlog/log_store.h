// log_store.h: the machine's event log on disk.
//
// An LMDB environment of its own in <machine>/eventlog: the "records" database maps each
// record number (a native unsigned int key) to the record's bytes, already in EVENTLOGRECORD
// layout; the "meta" database keeps the next record number, the total size of the stored
// records and a generation counter that a clear increases. LMDB's single writer and
// copy-on-write commits give what many reporting processes need: every append takes the next
// number inside its own write transaction, so no record is lost or numbered twice, and a
// process killed mid-append leaves the previous committed state.
//
// The log is bounded by VYRWIN32_EVENTLOG_MAX_BYTES (the sum of the records' Length fields);
// an append that would pass it first removes the oldest records ("overwrite as needed").
#ifndef VYRWIN32_ADVAPI32_EVENTLOG_LOG_STORE_H
#define VYRWIN32_ADVAPI32_EVENTLOG_LOG_STORE_H

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vyrwin32::eventlog {

// The default bound of the log, and the smallest one a setting may ask for.
constexpr uint64_t kDefaultMaxBytes = 32ull * 1024 * 1024;
constexpr uint64_t kMinMaxBytes = 64ull * 1024;

// VYRWIN32_EVENTLOG_MAX_BYTES: bytes, or a number with K, M or G; the default when unset or
// unreadable, never less than kMinMaxBytes.
uint64_t MaxLogBytes();

struct LogStats {
  DWORD count = 0;     // records held
  DWORD oldest = 0;    // number of the oldest record, 0 when the log is empty
  DWORD newest = 0;    // number of the newest record, 0 when the log is empty
  uint64_t bytes = 0;  // sum of the records' lengths
  uint32_t generation = 0;
};

class LogStore {
 public:
  // The log folder of the current machine (VYRWIN32_ROOT at the time of the call), created
  // when missing; empty with *error set when it cannot be.
  static std::string CurrentFolder(DWORD* error);
  // The log in a folder that CurrentFolder gave; one instance per folder and process. Null
  // with *error set when the log cannot be opened.
  static std::shared_ptr<LogStore> Open(const std::string& folder, DWORD* error);

  // Appends a record built in EVENTLOGRECORD layout: fills in its RecordNumber and TimeWritten,
  // removes the oldest records as far as needed to stay in bounds, and commits. ERROR_SUCCESS
  // or a Win32 error code.
  DWORD Append(std::vector<BYTE>& record);

  DWORD Stats(LogStats* stats);

  // Visits the records from record number `from` on, forwards (rising numbers) or backwards.
  // With exact, `from` must exist (else ERROR_INVALID_PARAMETER); otherwise the first record
  // at or past `from` in the reading direction is the start. visit() sees each record's bytes
  // and returns false to stop. *generation receives the generation the records belong to.
  using Visitor = std::function<bool(const BYTE* record, size_t size)>;
  DWORD Scan(DWORD from, bool forwards, bool exact, const Visitor& visit, uint32_t* generation);

  // Removes every record (numbers are not reused) and increases the generation. With a backup
  // file, first writes the records there, oldest first, as one stream of EVENTLOGRECORDs; the
  // file must not exist yet (ERROR_ALREADY_EXISTS).
  DWORD Clear(const char* backupFile);

  ~LogStore();
  LogStore(const LogStore&) = delete;
  LogStore& operator=(const LogStore&) = delete;

 private:
  LogStore() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vyrwin32::eventlog

#endif
