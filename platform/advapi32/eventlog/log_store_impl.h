// log_store_impl.h: the inside of LogStore, shared by log_store.cpp (opening, appends,
// clears, the background sync) and log_streams.cpp (the head, the streams, numbering and the
// merged read).
#ifndef VYRWIN32_ADVAPI32_EVENTLOG_LOG_STORE_IMPL_H
#define VYRWIN32_ADVAPI32_EVENTLOG_LOG_STORE_IMPL_H

#include <sys/stat.h>
#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "advapi32/eventlog/log_files.h"
#include "advapi32/eventlog/log_format.h"
#include "advapi32/eventlog/log_store.h"
#include "advapi32/eventlog/stream.h"

namespace vyrwin32::eventlog {

// The log's lock: flock on the log folder itself, which no member can remove or replace (a
// lock file in the folder could be removed by the account that made it). It serialises the
// writers of every account (the numbers they take, their appends, clears and migrations);
// readers never take it. Released when it goes.
class LogLock {
 public:
  explicit LogLock(int dir_fd);
  ~LogLock();
  LogLock(const LogLock&) = delete;
  LogLock& operator=(const LogLock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

struct LogStore::Impl {
  std::string dir;
  // Lock order: `mu`, then the log's lock (LogLock on dir_fd); never the other way round, and
  // no other lock is taken while either is held (Open takes the store table's mutex before
  // `mu` and lets go of `mu` before returning). `mu` is held for every operation (the log's
  // lock does not separate this process's threads, and the streams' caches are shared); the
  // syncer thread takes `mu` alone and lets go of it around its sync.
  std::mutex mu;
  UniqueFd dir_fd;
  uid_t owner_uid = 0;    // the log folder's owner: the machine's owner
  bool is_owner = false;  // the calling account is it

  // The head as last read, and what its file was then (read again when that changes).
  LogHead head;
  bool head_made = false;  // the head is there (format 3)
  bool legacy = false;     // the folder holds a format-2 log not yet migrated
  struct stat head_stat {};
  // Every account's stream, by folder name, and the legacy one; the caller's own is
  // `own_name` (empty until made or found).
  std::map<std::string, std::unique_ptr<Stream>> streams;
  std::unique_ptr<Stream> legacy_stream;
  std::string own_name;
  bool flat_segments = false;  // segments in the log folder itself (format 2's)
  // The folder as it was when the streams were listed (a new stream folder changes both).
  nlink_t listed_nlink = 0;
  struct timespec listed_mtime {};
  bool listed = false;

  // The syncer: appended but not yet synced, and whether its thread runs.
  bool dirty = false;
  bool syncer_started = false;
  std::condition_variable wake;

  // log_streams.cpp
  // The head and the list of streams, read again when their files changed.
  DWORD Refresh();
  // The machine owner's upkeep under the log's lock: the folder's sticky bit, a format-2 or
  // format-1 log migrated, the head made, format 2's leftovers removed.
  DWORD OwnerUpkeep();
  // The caller's own stream; with make, its folder is made when missing (under the lock).
  Stream* OwnStream(bool make, DWORD* err);
  // Every stream to read, the machine owner's first (it wins a number two streams claim).
  std::vector<Stream*> Readable();
  // The number the next record gets: past every stream's records and the clear floor.
  uint32_t NextNumber(const LogState& own);
  DWORD WriteHead(const LogHead& h);
  // The head's mode, as the owner makes it (a folder from before may have another).
  void TightenHead();
  DWORD ScanMerged(DWORD from, bool forwards, bool exact, const LogStore::Visitor& visit);
  DWORD StatsMerged(LogStats* stats);
  void TellDamage();
  LogDamage told_damage;

  // log_store.cpp
  void MarkDirty();
  void SyncerLoop();
};

}  // namespace vyrwin32::eventlog

#endif
