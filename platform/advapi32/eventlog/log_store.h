// log_store.h: the machine's event log on disk.
//
// Append-only segment files of framed records (layout in log_format.h) in <machine>/eventlog,
// shared by every process of the machine:
//
// - Appends and clears hold an exclusive open-file-description lock on the "state" file (and a
//   process mutex, since such locks do not separate the threads of one process); reads hold a
//   shared one. An append writes the framed record past the newest segment's end and then the
//   new state, both into the page cache: a report costs a few system calls and no sync.
// - A process killed at any moment loses nothing it had reported (the kernel holds the pages),
//   and a frame it left half-written lies past the end the state records, so the next append
//   writes over it.
// - Durability (journald's model): records of type EVENTLOG_ERROR_TYPE or
//   EVENTLOG_AUDIT_FAILURE are synced before their report returns; any other record is synced
//   by a background thread of the reporting process at most kSyncDelayMs after it (and when the
//   process exits normally). A finished segment is synced before the next one is started. So a
//   system crash loses at most the last second of non-severe records of running processes;
//   those of processes killed or ended by _exit within that second reach the disk when the
//   kernel writes its dirty pages back (vm.dirty_expire_centisecs, 30 s by default).
// - Damage costs only the damaged records (segment_index.h): a walk of a segment takes every
//   whole, undamaged, well-formed frame whose number rises, and after a damaged stretch looks
//   for the next valid frame, so what follows damage (a flipped byte, a torn page, a file cut
//   short) stays readable, and so does what is reported after it; a segment removed from the
//   folder while a process appends to it is replaced by a new one at that process's next
//   report. What the walks skip is told once on standard error, with its count.
// - A crash never damages the log: the first process that opens it under a new boot identity
//   (BootId()), or that finds the state unreadable, rebuilds the state from the segments,
//   keeping every valid record of every segment and cutting off only a torn tail (the bytes
//   past a segment's last valid frame). Numbers handed out before the crash are not handed out
//   again when the old state survived it.
//
// The log is bounded by VYRWIN32_EVENTLOG_MAX_BYTES (the sum of the records' Length fields);
// an append that would pass it first drops the oldest records ("overwrite as needed"); a
// segment whose records are all dropped is deleted, so the disk holds at most the bound and
// one segment.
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
// The longest a non-severe record waits in the page cache before its process syncs it.
constexpr int kSyncDelayMs = 1000;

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
  // The log in a folder that CurrentFolder gave, made when missing, migrated from format 1
  // and recovered after a crash as needed; one instance per folder and process. Null with
  // *error set when the log cannot be opened.
  static std::shared_ptr<LogStore> Open(const std::string& folder, DWORD* error);

  // Appends a record built in EVENTLOGRECORD layout: fills in its RecordNumber and TimeWritten,
  // removes the oldest records as far as needed to stay in bounds, and writes it. ERROR_SUCCESS
  // or a Win32 error code (ERROR_DISK_FULL when the file system is full: nothing is written).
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

  // Syncs what this process appended and has not synced yet; ERROR_SUCCESS or the error.
  DWORD Sync();

  ~LogStore();
  LogStore(const LogStore&) = delete;
  LogStore& operator=(const LogStore&) = delete;

  struct Impl;

 private:
  LogStore() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vyrwin32::eventlog

#endif
