// log_store.h: the machine's event log on disk.
//
// <machine>/eventlog (layout in log_format.h), shared by every process of the machine, in
// journald's model: every account of the machine may log, and no account can alter another's
// records.
//
// - Streams: each writing account appends to a stream of its own, a folder only it can write
//   (stream.h), in a sticky log folder where nobody removes or renames another's files. A
//   member can therefore neither cut, rewrite nor remove the owner's (or another member's)
//   records, and what a member puts in its own stream (damage, forged records, numbers
//   another stream holds) is read as that stream's, never in another's place.
// - Numbers: one sequence for the whole log, as Win32 readers expect. A record's number is
//   taken under the log's lock (flock on the log folder itself, which no member can remove or
//   replace) as one past every stream's last number and the clear floor, and written with the
//   record. Readers merge the streams in number order and take no lock; when two streams
//   claim one number (only a forged stream does), the machine owner's record is the one read.
//   A member holding the log's lock stalls the others' reports (never their reads), and a
//   member may make the numbers jump by forging a high one in its own stream; neither alters
//   a record.
// - An append writes the framed record past its stream's newest segment's end and then the
//   stream's new state, both into the page cache: a report costs a few system calls and no
//   sync. A reader reads a stream's state first and frames only up to the end it records.
// - A process killed at any moment loses nothing it had reported (the kernel holds the pages),
//   and a frame it left half-written lies past the end the state records, so the next append
//   writes over it.
// - Durability: records of type EVENTLOG_ERROR_TYPE or EVENTLOG_AUDIT_FAILURE are synced
//   before their report returns (with the earlier records of their stream); any other record
//   is synced by a background thread of the reporting process at most kSyncDelayMs after it
//   (and when the process exits normally). A new segment's or stream's name reaches the disk
//   before a record in it is said to be durable, and a finished segment is synced before the
//   next one is started. So a system crash loses at most the last second of non-severe
//   records of running processes; those of processes killed or ended by _exit within that
//   second reach the disk when the kernel writes its dirty pages back
//   (vm.dirty_expire_centisecs, 30 s by default).
// - Damage costs only the damaged records (segment_index.h): a walk of a segment takes every
//   whole, undamaged, well-formed frame whose number rises, and after a damaged stretch looks
//   for the next valid frame, so what follows damage (a flipped byte, a torn page, a file cut
//   short) stays readable, and so does what is reported after it; a segment removed from the
//   folder while a process appends to it is replaced by a new one at that process's next
//   report. Every record handed out is well formed (record_layout.h). What the walks skip is
//   told once on standard error, with its count.
// - A crash never damages the log: the first writer of a stream under a new boot identity
//   (BootId()), or one that finds its state unreadable, rebuilds the state from the segments,
//   keeping every valid record of every segment and cutting off only a torn tail (the bytes
//   past a segment's last valid frame); readers build the same view until then, changing
//   nothing. Numbers handed out before the crash are not handed out again when their records
//   or the old state survived it.
// - Clearing is the machine owner's: the head's new floor hides every record below it at once;
//   the owner's records go at once, each other account's at its next report (its files are
//   its own to remove).
//
// Each stream is bounded by VYRWIN32_EVENTLOG_MAX_BYTES (the sum of the records' Length
// fields); an append that would pass it first drops the stream's oldest records ("overwrite as
// needed"); a segment whose records are all dropped is deleted, so the disk holds at most the
// bound and one segment per writing account.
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
