// stream_recover.cpp: rebuilding a stream's state from its segments, dropping its oldest
// records and starting segments.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "advapi32/eventlog/log_migrate.h"
#include "advapi32/eventlog/log_store.h"
#include "advapi32/eventlog/stream.h"

namespace vyrwin32::eventlog {
namespace {

struct Kept {
  uint32_t first;
  SegmentIndex index;
};

// The whole of a file, read with pread; false with errno.
bool ReadWhole(int fd, uint64_t size, std::vector<BYTE>* out) {
  out->resize(size);
  uint64_t at = 0;
  while (at < size) {
    ssize_t n = pread(fd, out->data() + at, size - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;  // cut short meanwhile
    at += static_cast<uint64_t>(n);
  }
  out->resize(at);
  return true;
}

// The valid records of every segment (see segment_index.h: damage costs only the damaged
// records). With apply, a torn tail (past a segment's last valid frame) is cut off and a
// segment left empty goes unless it is the newest. Numbers rise across the segments.
DWORD KeepValidFrames(const std::string& dir, bool apply, LogDamage* damage,
                      std::vector<Kept>* kept) {
  const std::vector<uint32_t> segments = ListSegments(dir);
  uint32_t after_last = 1;  // the number after the last valid record
  for (uint32_t first : segments) {
    const std::string path = dir + "/" + SegmentName(first);
    UniqueFd fd(open(path.c_str(), (apply ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW));
    struct stat st;
    if (!fd.valid() && !apply && errno == ENOENT) continue;  // dropped meanwhile
    if (!fd.valid() || fstat(fd.get(), &st) != 0) return LastErrno();
    std::vector<BYTE> bytes;
    if (!ReadWhole(fd.get(), static_cast<uint64_t>(st.st_size), &bytes)) return LastErrno();
    Kept k{first, {}};
    k.index.Extend(bytes.data(), bytes.size(), std::max(first, after_last), damage);
    const uint64_t valid_end = k.index.ValidEnd();
    if (apply && valid_end != bytes.size() &&
        (ftruncate(fd.get(), static_cast<off_t>(valid_end)) != 0 || fsync(fd.get()) != 0))
      return LastErrno();
    if (k.index.frames.empty() && first != segments.back()) {
      if (apply) unlink(path.c_str());  // holds nothing
      continue;
    }
    k.index.end = valid_end;
    if (!k.index.frames.empty()) after_last = k.index.frames.back().number + 1;
    kept->push_back(std::move(k));
  }
  return ERROR_SUCCESS;
}

}  // namespace

uint64_t SegmentBytes(uint64_t limit) {
  return std::clamp<uint64_t>(limit / 8, 8u << 10, 1u << 20);
}

DWORD Stream::Rebuild(const std::optional<LogState>& old_state, uint64_t boot, bool apply,
                      LogState* out) {
  std::optional<LogState> old = old_state;
  // 1. A log of format 1 becomes this stream's segments first.
  if (apply && !old && !lmdb_dir_.empty() && MigrationPending(lmdb_dir_)) {
    std::optional<LogState> migrated;
    DWORD err = MigrateFromLmdb(lmdb_dir_, dir_, SegmentBytes(MaxLogBytes()), &migrated);
    if (err != ERROR_SUCCESS) return err;
    old = migrated;
  }

  // 2. Every segment's valid records. (What the damage cost is told by the readers, whose
  // walks find it again.)
  LogState s;
  s.log_id = old && old->log_id != 0 ? old->log_id : apply ? NewLogId() : 0;
  s.generation = old ? old->generation : out->generation;
  s.boot_hash = boot;
  std::vector<Kept> kept;
  LogDamage found;
  DWORD err = KeepValidFrames(dir_, apply, &found, &kept);
  if (err != ERROR_SUCCESS) return err;

  // 3. Numbers go on after the last record, and after any the old state gave out.
  s.next = old ? old->next : 1u;
  for (const Kept& k : kept) {
    s.next = std::max(s.next, k.first);
    if (!k.index.frames.empty()) s.next = std::max(s.next, k.index.frames.back().number + 1);
  }

  // 4. The oldest record: the old state's, unless the crash took it; segments below go.
  const uint32_t want_oldest = old ? old->oldest : 0;
  s.count = 0;
  s.bytes = 0;
  bool found_oldest = false;
  for (const Kept& k : kept)
    for (const IndexedFrame& f : k.index.frames) {
      if (f.number < want_oldest) continue;
      if (!found_oldest) {
        found_oldest = true;
        s.oldest = f.number;
        s.oldest_seg = k.first;
        s.oldest_off = f.offset;
      }
      ++s.count;
      s.bytes += f.length;
      s.newest = f.number;
    }
  if (apply)
    for (const Kept& k : kept)
      if (!found_oldest || k.first < s.oldest_seg) unlink(SegmentPath(k.first).c_str());

  // 5. Appends go on in the last segment, past its last valid record.
  if (found_oldest) {
    s.newest_seg = kept.back().first;
    s.end = kept.back().index.end;
  } else {
    s.newest_seg = s.next;  // made by the first append
    s.end = 0;
    s.oldest = s.next;
    s.oldest_seg = s.newest_seg;
    s.oldest_off = 0;
    s.newest = 0;
  }
  *out = s;
  if (!apply) return ERROR_SUCCESS;

  // 6. The state reaches the disk before anyone appends on it; format 1's files go last.
  ForgetCaches(s.log_id, s.boot_hash);
  err = WriteState(s);
  if (err == ERROR_SUCCESS && (fdatasync(state_fd_.get()) != 0 || !SyncDir(dir_)))
    err = LastErrno();
  if (err != ERROR_SUCCESS) return err;
  if (!lmdb_dir_.empty()) RemoveMigratedFiles(lmdb_dir_);
  return ERROR_SUCCESS;
}

// Drops the oldest record; a segment left with none is deleted. Damaged records were never
// counted by a walk but may be by the state: when no valid record is left, nothing is.
DWORD Stream::DropOldest(LogState& s) {
  const SegmentData* data = Segment(s, s.oldest_seg);
  const size_t n = data != nullptr ? data->index.frames.size() : 0;
  const size_t k = data != nullptr ? data->index.LowerBound(s.oldest) : 0;
  if (k < n && data->index.frames[k].number <= s.newest) {
    const IndexedFrame& f = data->index.frames[k];
    s.bytes = s.bytes > f.length ? s.bytes - f.length : 0;
    --s.count;
    s.oldest = f.number + 1;
    s.oldest_off = f.offset + kFrameHeaderBytes + f.length;
    if (k + 1 < n) {
      s.oldest = data->index.frames[k + 1].number;
      s.oldest_off = data->index.frames[k + 1].offset;
    }
  }
  const bool used_up = k + 1 >= n;
  if (s.count == 0 || (used_up && s.oldest_seg == s.newest_seg)) {
    s.count = 0;
    s.bytes = 0;
    s.oldest = s.next;
    if (s.oldest_seg == s.newest_seg) {
      s.oldest_off = s.end;
      return ERROR_SUCCESS;
    }
  }
  if (!used_up || s.oldest_seg == s.newest_seg) return ERROR_SUCCESS;
  // The segment is used up: the oldest record is the first of the next one.
  unlink(SegmentPath(s.oldest_seg).c_str());
  segments_.erase(s.oldest_seg);
  std::erase(recent_, s.oldest_seg);
  uint32_t following = s.newest_seg;
  for (uint32_t first : ListSegments(dir_))
    if (first > s.oldest_seg && first < following) following = first;
  s.oldest_seg = following;
  s.oldest_off = 0;
  if (s.count > 0)
    s.oldest = std::max(s.oldest, following);  // past a gap that a crash left
  else
    s.oldest_off = s.end;
  return ERROR_SUCCESS;
}

// Finishes the newest segment (its frames reach the disk) and starts one named `first`.
DWORD Stream::StartSegment(LogState& s, uint32_t first) {
  int old = NewestSegmentFd(s.newest_seg, true);
  if (old < 0 || ftruncate(old, static_cast<off_t>(s.end)) != 0 || fdatasync(old) != 0)
    return LastErrno();
  const uint32_t previous = s.newest_seg;
  newest_fd_.Reset();
  std::string path = SegmentPath(first);
  UniqueFd fd(
      open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kStreamFileMode));
  if (!fd.valid() || fchmod(fd.get(), kStreamFileMode) != 0 || !SyncDir(dir_)) return LastErrno();
  newest_fd_ = std::move(fd);
  newest_seg_ = first;
  s.newest_seg = first;
  s.end = 0;
  if (s.count == 0) {
    // Nothing is held in the finished segment: it goes, and the stream starts here.
    if (s.oldest_seg != first) unlink(SegmentPath(previous).c_str());
    s.oldest_seg = first;
    s.oldest_off = 0;
  }
  return ERROR_SUCCESS;
}

}  // namespace vyrwin32::eventlog
