// log_store_impl.h: the inside of LogStore, shared by its files (log_store.cpp: opening, the
// lock, appends and clears; log_recover.cpp: recovery and dropping the oldest records;
// log_scan.cpp: indexing and reading segments).
#ifndef VYRWIN32_ADVAPI32_EVENTLOG_LOG_STORE_IMPL_H
#define VYRWIN32_ADVAPI32_EVENTLOG_LOG_STORE_IMPL_H

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "advapi32/eventlog/log_files.h"
#include "advapi32/eventlog/log_format.h"
#include "advapi32/eventlog/log_store.h"
#include "advapi32/eventlog/segment_index.h"

namespace vyrwin32::eventlog {

// Files of the log: readable and writable by the machine's owner and group.
constexpr mode_t kFileMode = 0660;

// A segment is finished once it holds this much (an eighth of the bound, 8 KiB to 1 MiB), so
// the oldest records go a segment at a time and the disk holds the bound and one segment.
uint64_t SegmentBytes(uint64_t limit);

struct LogStore::Impl {
  std::string dir;
  // Lock order: `mu`, then the state file's lock (FileLock on state_fd); never the other way
  // round, and no other lock is taken while either is held (the store registry's mutex in
  // Open is taken before `mu` and let go before any file lock). Held for every operation: the
  // file lock does not separate this process's threads. The syncer thread takes `mu` alone
  // and lets it go around its sync.
  std::mutex mu;
  UniqueFd state_fd;
  // Descriptors of the newest and the oldest segment, the segments' indexes and their list,
  // valid for the log `cached_log` in the boot `cached_boot` (a recovery may cut frames).
  uint64_t cached_log = 0, cached_boot = 0;
  std::map<uint32_t, SegmentIndex> indexes;
  std::vector<uint32_t> segment_list;
  // Read-only mappings of the segments last read (whole files as they were then), so that
  // reading a record costs no mapping and no page fault.
  struct CachedMapping {
    uint32_t seg;
    std::unique_ptr<Mapping> map;
  };
  std::vector<CachedMapping> mappings;
  uint32_t newest_seg = 0, oldest_seg = 0;
  UniqueFd newest_fd, oldest_fd;
  // What the walks of this process skipped, and how much of it was told on standard error.
  LogDamage damage, told_damage;
  // The syncer: appended but not yet synced, and whether its thread runs.
  bool dirty = false;
  bool syncer_started = false;
  std::condition_variable wake;

  std::string SegmentPath(uint32_t first) const { return dir + "/" + SegmentName(first); }
  std::optional<LogState> ReadState();
  DWORD WriteState(const LogState& s);
  void ForgetDescriptors(uint64_t log_id, uint64_t boot);
  // A segment's descriptor, opened (and with create, made) when not cached; -1 with errno.
  int SegmentFd(uint32_t first, bool newest, bool create);
  // Takes the lock and reads the state, rebuilding it first when the log is new, was left by
  // another boot (a crash, or a restart), or its state is unreadable.
  DWORD Enter(FileLock& lock, bool exclusive, LogState* s);

  // log_recover.cpp
  DWORD Recover(const std::optional<LogState>& old, uint64_t boot, LogState* out);
  DWORD DropOldest(LogState& s);
  DWORD StartSegment(LogState& s, uint32_t first);

  // log_scan.cpp
  DWORD ScanLocked(const LogState& s, DWORD from, bool forwards, bool exact,
                   const LogStore::Visitor& visit);
  // The segments from the oldest to the newest, listed again only when the ends moved.
  const std::vector<uint32_t>& Segments(const LogState& s);
  // The index of segment `seg` as far as the state lets it be read (the newest up to the
  // state's end, any other to its size), walked on from where it last stopped; null when the
  // segment cannot be opened or mapped. *map receives the mapping the index's frames lie in,
  // valid until the next IndexOf.
  const SegmentIndex* IndexOf(const LogState& s, uint32_t seg, const Mapping** map);
  // A mapping of segment `seg` of the file's `size` bytes: the cached one when it is that
  // size (one of another size may reach past a file cut short), else a new one. Null with
  // errno set.
  const Mapping* MapSegment(uint32_t seg, int fd, uint64_t size);
  // Tells standard error once of damage the walks found since it last told.
  void TellDamage();

  void MarkDirty();
  void SyncerLoop();
};

}  // namespace vyrwin32::eventlog

#endif
