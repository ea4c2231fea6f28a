// log_recover.cpp: rebuilding the log's state from its segments, dropping the oldest records
// and starting segments.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "advapi32/eventlog/log_migrate.h"
#include "advapi32/eventlog/log_store_impl.h"

namespace vyrwin32::eventlog {
namespace {

uint64_t NewLogId() {
  uint64_t id = 0;
  if (getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id))
    id = static_cast<uint64_t>(time(nullptr)) ^ (static_cast<uint64_t>(getpid()) << 32);
  return id == 0 ? 1 : id;
}

struct Kept {
  uint32_t first;
  SegmentIndex index;
};

// The valid records of every segment (see segment_index.h: damage costs only the damaged
// records); a torn tail, past a segment's last valid frame, is cut off, and a segment left
// empty goes unless it is the newest. Numbers rise across the segments.
DWORD KeepValidFrames(const std::string& dir, LogDamage* damage, std::vector<Kept>* kept) {
  const std::vector<uint32_t> segments = ListSegments(dir);
  uint32_t after_last = 1;  // the number after the last valid record
  for (uint32_t first : segments) {
    const std::string path = dir + "/" + SegmentName(first);
    UniqueFd fd(open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0) return LastErrno();
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    Kept k{first, {}};
    {
      Mapping map;
      if (!map.Map(fd.get(), size)) return LastErrno();
      k.index.Extend(map.data(), size, std::max(first, after_last), damage);
    }
    const uint64_t valid_end = k.index.ValidEnd();
    if (valid_end != size &&
        (ftruncate(fd.get(), static_cast<off_t>(valid_end)) != 0 || fsync(fd.get()) != 0))
      return LastErrno();
    if (k.index.frames.empty() && first != segments.back()) {
      unlink(path.c_str());  // holds nothing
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

// Rebuilds the state from the segments (see log_store.h), then counts what is left.
DWORD LogStore::Impl::Recover(const std::optional<LogState>& old_state, uint64_t boot,
                              LogState* out) {
  std::optional<LogState> old = old_state;
  // 1. A log of format 1 becomes segments first; one that was migrated drops the leftovers.
  if (!old && MigrationPending(dir)) {
    std::optional<LogState> migrated;
    DWORD err = MigrateFromLmdb(dir, SegmentBytes(MaxLogBytes()), &migrated);
    if (err != ERROR_SUCCESS) return err;
    old = migrated;
  }

  // 2. Every segment's valid records.
  LogState s;
  s.log_id = old && old->log_id != 0 ? old->log_id : NewLogId();
  s.generation = old ? old->generation : 0;
  s.boot_hash = boot;
  // (What the damage cost is told by the readers, whose walks find it again.)
  std::vector<Kept> kept;
  LogDamage found;
  DWORD err = KeepValidFrames(dir, &found, &kept);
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

  // 6. The state reaches the disk before anyone appends on it; format 1's files go last.
  ForgetDescriptors(s.log_id, s.boot_hash);
  err = WriteState(s);
  if (err == ERROR_SUCCESS && (fdatasync(state_fd.get()) != 0 || !SyncDir(dir))) err = LastErrno();
  if (err != ERROR_SUCCESS) return err;
  RemoveMigratedFiles(dir);
  *out = s;
  return ERROR_SUCCESS;
}

// Drops the oldest record; a segment left with none is deleted. Damaged records were never
// counted by a walk but may be by the state: when no valid record is left, nothing is.
DWORD LogStore::Impl::DropOldest(LogState& s) {
  const Mapping* map = nullptr;
  const SegmentIndex* idx = IndexOf(s, s.oldest_seg, &map);
  const size_t n = idx != nullptr ? idx->frames.size() : 0;
  const size_t k = idx != nullptr ? idx->LowerBound(s.oldest) : 0;
  if (k < n && idx->frames[k].number <= s.newest) {
    const IndexedFrame& f = idx->frames[k];
    s.bytes = s.bytes > f.length ? s.bytes - f.length : 0;
    --s.count;
    s.oldest = f.number + 1;
    s.oldest_off = f.offset + kFrameHeaderBytes + f.length;
    if (k + 1 < n) {
      s.oldest = idx->frames[k + 1].number;
      s.oldest_off = idx->frames[k + 1].offset;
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
  oldest_fd.Reset();
  indexes.erase(s.oldest_seg);
  uint32_t following = s.newest_seg;
  for (uint32_t first : ListSegments(dir))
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
DWORD LogStore::Impl::StartSegment(LogState& s, uint32_t first) {
  int old = SegmentFd(s.newest_seg, true, true);
  if (old < 0 || ftruncate(old, static_cast<off_t>(s.end)) != 0 || fdatasync(old) != 0)
    return LastErrno();
  const uint32_t previous = s.newest_seg;
  newest_fd.Reset();
  std::string path = SegmentPath(first);
  UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kFileMode));
  if (!fd.valid() || fchmod(fd.get(), kFileMode) != 0 || !SyncDir(dir)) return LastErrno();
  newest_fd = std::move(fd);
  newest_seg = first;
  s.newest_seg = first;
  s.end = 0;
  if (s.count == 0) {
    // Nothing is held in the finished segment: it goes, and the log starts here.
    if (s.oldest_seg != first) unlink(SegmentPath(previous).c_str());
    s.oldest_seg = first;
    s.oldest_off = 0;
  }
  return ERROR_SUCCESS;
}

}  // namespace vyrwin32::eventlog
