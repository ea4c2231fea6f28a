// stream.h: one account's records in the event log (a stream folder, see log_format.h).
//
// A Stream object has no lock of its own: its store (LogStore::Impl::mu) serialises every use
// of it in a process. A stream is written by its account alone, under the log's lock, and read by
// everyone without a lock: a writer puts a frame past the newest segment's end and then the
// state that takes it in, so a reader that reads the state first never reads a frame that is
// still being written; frames are read with pread (never mapped), so a file cut short under a
// reader costs it the cut records, never a fault.
//
// Files: the state (written in place by every append, nothing syncs it on the way: after a
// system crash only a hint) and the segments. A writer that finds the state unreadable or left
// by another boot rebuilds it from the segments (Rebuild); a reader in that case builds the
// same view without changing anything.
#ifndef VYRWIN32_ADVAPI32_EVENTLOG_STREAM_H
#define VYRWIN32_ADVAPI32_EVENTLOG_STREAM_H

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "advapi32/eventlog/log_files.h"
#include "advapi32/eventlog/log_format.h"
#include "advapi32/eventlog/segment_index.h"

namespace vyrwin32::eventlog {

// Modes of a stream's folder (group members read it) and of its files.
constexpr mode_t kStreamFolderMode = 02750;
constexpr mode_t kStreamFileMode = 0640;

// A segment is finished once it holds this much (an eighth of the bound, 8 KiB to 1 MiB), so
// the oldest records go a segment at a time and the disk holds the bound and one segment.
uint64_t SegmentBytes(uint64_t limit);

// The bytes of one segment as far as they were read, and their index.
struct SegmentData {
  std::vector<BYTE> bytes;
  SegmentIndex index;
};

class Stream {
 public:
  // The stream in folder `dir`; `writable` for the calling account's own. `lmdb_dir`: where a
  // format-1 log waits to be migrated into this stream (empty: none).
  Stream(std::string dir, bool writable, std::string lmdb_dir = std::string());
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  const std::string& dir() const { return dir_; }

  // The state to read by, without a lock: the stream's state when it is whole and of this
  // boot, else one built from the segments without changing them (kept while the state file
  // stays as it is). A stream without a state or segments is empty.
  DWORD View(LogState* s);

  // The writer's side, under the log's lock. The state, made when new (cleared for
  // `generation`; the folder too) and rebuilt (Rebuild) when unreadable or of another boot.
  DWORD EnterWrite(LogState* s, uint32_t generation);
  // Writes the record (its RecordNumber set to `number`) past the end, dropping the oldest
  // records as far as needed to stay within `limit`; *fd_out receives the descriptor to sync
  // for it.
  DWORD Append(LogState& s, std::vector<BYTE>& record, uint32_t number, uint64_t limit,
               int* fd_out);
  // Removes every record; the stream goes on at `next`, cleared for `generation`.
  DWORD ClearAll(LogState& s, uint32_t next, uint32_t generation);
  // The descriptor of the newest segment (-1 without one), for a background sync.
  int NewestFd() const { return newest_fd_.get(); }

  // The segments from the oldest to the newest of view `s`, listed again when the ends moved.
  const std::vector<uint32_t>& Segments(const LogState& s);
  // Segment `seg` read and indexed as far as view `s` lets it be (the newest up to the state's
  // end, any other to its size); null when it cannot be read. Valid until the next call.
  const SegmentData* Segment(const LogState& s, uint32_t seg);

  // What this stream's walks skipped so far.
  const LogDamage& damage() const { return damage_; }
  // Whether the caller may write this stream (its own).
  bool writable() const { return writable_; }

 private:
  std::string SegmentPath(uint32_t first) const { return dir_ + "/" + SegmentName(first); }
  std::optional<LogState> ReadState(std::string* raw);
  DWORD WriteState(const LogState& s);
  void ForgetCaches(uint64_t log_id, uint64_t boot);
  // The newest segment's descriptor, opened (and with create, made, its folder synced) when
  // not cached; -1 with errno.
  int NewestSegmentFd(uint32_t first, bool create);
  DWORD MakeFolder();

  // stream_recover.cpp: the state from the segments (see log_store.h); with apply, torn
  // tails are cut, segments holding nothing go and the state is written and synced.
  DWORD Rebuild(const std::optional<LogState>& old, uint64_t boot, bool apply, LogState* out);
  DWORD DropOldest(LogState& s);
  DWORD StartSegment(LogState& s, uint32_t first);

  std::string dir_;
  bool writable_;
  std::string lmdb_dir_;
  UniqueFd state_fd_;
  // Caches valid for the stream `cached_log_` in the boot `cached_boot_`.
  uint64_t cached_log_ = 0, cached_boot_ = 0;
  std::vector<uint32_t> segment_list_;
  // Segments read lately (the newest and the one read before it), by first number.
  std::map<uint32_t, std::unique_ptr<SegmentData>> segments_;
  std::vector<uint32_t> recent_;
  uint32_t newest_seg_ = 0;
  UniqueFd newest_fd_;
  // A view built from the segments, and the state bytes it was built for.
  std::string built_for_;
  LogState built_;
  LogDamage damage_;
};

// Walks one stream's records of view `view` numbered lo..hi, from the first at or past `start`
// (forwards) or the last at or before it (backwards). record() stays valid until the next
// call into the stream.
class StreamCursor {
 public:
  StreamCursor(Stream& stream, const LogState& view, uint32_t lo, uint32_t hi, uint32_t start,
               bool forwards);
  bool valid() const { return data_ != nullptr; }
  uint32_t number() const { return Frame().number; }
  uint32_t length() const { return Frame().length; }
  const BYTE* record() const { return data_->bytes.data() + Frame().offset + kFrameHeaderBytes; }
  void Next();

 private:
  const IndexedFrame& Frame() const { return data_->index.frames[static_cast<size_t>(k_)]; }
  // From position (i_, k_) on in the walking direction, the first frame in range, stepping to
  // further segments as needed; data_ null when there is none.
  void Settle();

  Stream& stream_;
  LogState view_;
  uint32_t lo_, hi_;
  bool forwards_;
  std::vector<uint32_t> segs_;
  std::ptrdiff_t i_ = 0, k_ = 0;
  const SegmentData* data_ = nullptr;
};

}  // namespace vyrwin32::eventlog

#endif
