// log_store.cpp: the event log's segment files, their lock, recovery and syncing.
#include "advapi32/eventlog/log_store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "advapi32/eventlog/log_format.h"
#include "advapi32/eventlog/log_migrate.h"
#include "core/core.h"
#include "core/text.h"

namespace vyrwin32::eventlog {
namespace {

// Files of the log: readable and writable by the machine's owner and group.
constexpr mode_t kFileMode = 0660;

// A segment is finished once it holds this much (an eighth of the bound, 8 KiB to 1 MiB), so
// the oldest records go a segment at a time and the disk holds the bound and one segment.
uint64_t SegmentBytes(uint64_t limit) {
  return std::clamp<uint64_t>(limit / 8, 8u << 10, 1u << 20);
}

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = o.Release();
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A read-only view of the first `size` bytes of a file.
class Mapping {
 public:
  Mapping() = default;
  ~Mapping() {
    if (data_ != nullptr) munmap(data_, size_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  // False (errno set) when the file cannot be mapped; an empty size maps nothing.
  bool Map(int fd, size_t size) {
    if (size == 0) return true;
    void* p = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return false;
    data_ = p;
    size_ = size;
    return true;
  }
  const BYTE* data() const { return static_cast<const BYTE*>(data_); }
  size_t size() const { return size_; }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

// The log's open-file-description lock on the state file, released when it goes.
class FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {}
  ~FileLock() { Set(F_UNLCK); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // F_RDLCK, F_WRLCK or F_UNLCK, waiting as long as another process holds it; errno on failure.
  bool Set(short type) {
    if (type == held_) return true;
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    int rc;
    do rc = fcntl(fd_, F_OFD_SETLKW, &fl);
    while (rc != 0 && errno == EINTR);
    if (rc == 0) held_ = type;
    return rc == 0;
  }

 private:
  int fd_;
  short held_ = F_UNLCK;
};

DWORD LastErrno(DWORD fallback = ERROR_GEN_FAILURE) {
  DWORD err = ErrorFromErrno(errno);
  return err == ERROR_SUCCESS ? fallback : err;
}

bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Writes all of iov at offset; false with errno (ENOSPC for a short write) otherwise.
bool PwriteAll(int fd, const iovec* iov, int count, off_t offset) {
  size_t want = 0;
  for (int i = 0; i < count; ++i) want += iov[i].iov_len;
  ssize_t n;
  do n = pwritev(fd, iov, count, offset);
  while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  if (static_cast<size_t>(n) != want) {
    errno = ENOSPC;
    return false;
  }
  return true;
}

bool SyncDir(const std::string& dir) {
  UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.valid() && fsync(fd.get()) == 0;
}

// The first numbers of the folder's segments, rising.
std::vector<uint32_t> ListSegments(const std::string& dir) {
  std::vector<uint32_t> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    uint32_t first;
    if (ParseSegmentName(e->d_name, &first)) out.push_back(first);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

uint64_t NewLogId() {
  uint64_t id = 0;
  if (getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id))
    id = static_cast<uint64_t>(time(nullptr)) ^ (static_cast<uint64_t>(getpid()) << 32);
  return id == 0 ? 1 : id;
}

// Where a segment's frames begin, as far as a reader has walked it.
struct SegmentIndex {
  std::vector<uint64_t> offsets;
  uint64_t end = 0;
};

// One record's place in a segment: the offset of its frame and the record's length.
struct FramePlace {
  uint64_t offset;
  uint32_t length;
};

// The undamaged frames at the start of a segment file of `size` bytes, numbered from `first`
// (as recovery checks them): the walk stops at the first frame that is incomplete, fails its
// CRC or carries another number.
struct SegmentFrames {
  Mapping map;
  std::vector<FramePlace> frames;
  uint64_t valid_end = 0;

  bool Load(int fd, uint32_t first, uint64_t size) {
    if (!map.Map(fd, size)) return false;
    uint64_t off = 0;
    size_t frame = 0;
    while (off < size && CheckFrame(map.data() + off, size - off,
                                    first + static_cast<uint32_t>(frames.size()), &frame)) {
      frames.push_back({off, static_cast<uint32_t>(frame - kFrameHeaderBytes)});
      off += frame;
    }
    valid_end = off;
    return true;
  }
};

}  // namespace

uint64_t MaxLogBytes() {
  const std::string setting = Setting("VYRWIN32_EVENTLOG_MAX_BYTES");
  const char* s = setting.c_str();
  if (*s == '\0') return kDefaultMaxBytes;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(s, &end, 10);
  if (errno != 0 || end == s) return kDefaultMaxBytes;
  unsigned shift = 0;
  switch (*end) {
    case 'k':
    case 'K':
      shift = 10;
      ++end;
      break;
    case 'm':
    case 'M':
      shift = 20;
      ++end;
      break;
    case 'g':
    case 'G':
      shift = 30;
      ++end;
      break;
    default:
      break;
  }
  if (*end != '\0') return kDefaultMaxBytes;
  constexpr uint64_t kCap = 4ull << 30;  // the largest log Win32 allows
  if (v > (kCap >> shift)) return kCap;
  uint64_t bytes = static_cast<uint64_t>(v) << shift;
  return bytes < kMinMaxBytes ? kMinMaxBytes : bytes;
}

struct LogStore::Impl {
  std::string dir;
  // Held for every operation: the file lock does not separate this process's threads.
  std::mutex mu;
  UniqueFd state_fd;
  // Descriptors of the newest and the oldest segment, the segments' frame offsets and their
  // list, valid for the log `cached_log` in the boot `cached_boot` (a recovery may cut frames).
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
  // The syncer: appended but not yet synced, and whether its thread runs.
  bool dirty = false;
  bool syncer_started = false;
  std::condition_variable wake;

  std::string SegmentPath(uint32_t first) const { return dir + "/" + SegmentName(first); }

  // Reads the state; empty when the file holds none (new, torn or of another format).
  std::optional<LogState> ReadState() {
    unsigned char buf[kStateBytes];
    ssize_t n = pread(state_fd.get(), buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return UnpackState(buf, static_cast<size_t>(n));
  }

  DWORD WriteState(const LogState& s) {
    unsigned char buf[kStateBytes];
    PackState(s, buf);
    iovec iov{buf, sizeof buf};
    return PwriteAll(state_fd.get(), &iov, 1, 0) ? ERROR_SUCCESS : LastErrno();
  }

  void ForgetDescriptors(uint64_t log_id, uint64_t boot) {
    newest_fd.Reset();
    oldest_fd.Reset();
    newest_seg = oldest_seg = 0;
    indexes.clear();
    segment_list.clear();
    mappings.clear();
    cached_log = log_id;
    cached_boot = boot;
  }

  // A segment's descriptor, opened (and with create, made) when not cached; -1 with errno.
  int SegmentFd(uint32_t first, bool newest, bool create) {
    UniqueFd& fd = newest ? newest_fd : oldest_fd;
    uint32_t& which = newest ? newest_seg : oldest_seg;
    if (fd.valid() && which == first) return fd.get();
    fd.Reset();
    std::string path = SegmentPath(first);
    int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
    UniqueFd opened(open(path.c_str(), flags, kFileMode));
    if (!opened.valid()) return -1;
    if (create && fchmod(opened.get(), kFileMode) != 0) return -1;
    fd = std::move(opened);
    which = first;
    return fd.get();
  }

  // Takes the lock and reads the state, rebuilding it first when the log is new, was left by
  // another boot (a crash, or a restart), or its state is unreadable.
  DWORD Enter(FileLock& lock, bool exclusive, LogState* s) {
    if (!lock.Set(exclusive ? F_WRLCK : F_RDLCK)) return LastErrno();
    const uint64_t boot = Fnv1a(BootId());
    std::optional<LogState> st = ReadState();
    if (!st || st->boot_hash != boot) {
      // Two readers upgrading at once would wait for each other: let go first, then look again.
      if (!exclusive && (!lock.Set(F_UNLCK) || !lock.Set(F_WRLCK))) return LastErrno();
      st = ReadState();
      if (!st || st->boot_hash != boot) {
        LogState rebuilt;
        DWORD err = Recover(st, boot, &rebuilt);
        if (err != ERROR_SUCCESS) return err;
        st = rebuilt;
      }
      if (!exclusive && !lock.Set(F_RDLCK)) return LastErrno();
    }
    *s = *st;
    if (s->log_id != cached_log || s->boot_hash != cached_boot)
      ForgetDescriptors(s->log_id, s->boot_hash);
    return ERROR_SUCCESS;
  }

  DWORD Recover(const std::optional<LogState>& old, uint64_t boot, LogState* out);
  DWORD DropOldest(LogState& s);
  DWORD StartSegment(LogState& s, uint32_t first);
  DWORD ScanLocked(const LogState& s, DWORD from, bool forwards, bool exact,
                   const LogStore::Visitor& visit);
  // The segments from the oldest to the newest, listed again only when the ends moved.
  const std::vector<uint32_t>& Segments(const LogState& s);
  // A mapping of segment `seg` that covers `end` bytes: the cached one, or a new one of the
  // file's `size` (which stays valid: a segment is only ever cut back to an end some state
  // recorded, and no reader reads past that). Null with errno set.
  const Mapping* MapSegment(uint32_t seg, int fd, uint64_t end, uint64_t size);
  // The frame offsets of a segment up to `end`, extended from where the last call stopped;
  // false when a frame is out of bounds.
  bool IndexSegment(uint32_t seg, const Mapping& map, uint64_t end, const SegmentIndex** out);
  void MarkDirty();
  void SyncerLoop();
};

// Rebuilds the state from the segments (see log_store.h): keeps each segment's frames up to
// the first bad one and drops all that follows, then counts what is left.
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

  // 2. Keep each segment's valid frames; the first damage ends the log.
  LogState s;
  s.log_id = old && old->log_id != 0 ? old->log_id : NewLogId();
  s.generation = old ? old->generation : 0;
  s.boot_hash = boot;
  std::vector<uint32_t> segments = ListSegments(dir);
  struct Kept {
    uint32_t first;
    std::vector<FramePlace> frames;
  };
  std::vector<Kept> kept;
  uint32_t after_last = 1;  // the number after the last valid record
  bool damaged = false;
  for (uint32_t first : segments) {
    std::string path = SegmentPath(first);
    if (damaged || first < after_last) {
      unlink(path.c_str());
      continue;
    }
    UniqueFd fd(open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0) return LastErrno();
    SegmentFrames f;
    if (!f.Load(fd.get(), first, static_cast<uint64_t>(st.st_size))) return LastErrno();
    if (f.valid_end != static_cast<uint64_t>(st.st_size)) {
      damaged = true;
      if (ftruncate(fd.get(), static_cast<off_t>(f.valid_end)) != 0 || fsync(fd.get()) != 0)
        return LastErrno();
    }
    if (f.frames.empty() && first != segments.back() && !damaged) {
      unlink(path.c_str());  // an empty segment that is not the newest holds nothing
      continue;
    }
    after_last = first + static_cast<uint32_t>(f.frames.size());
    kept.push_back({first, std::move(f.frames)});
  }

  // 3. Numbers go on after the last record, and after any the old state gave out.
  s.next = std::max(after_last, old ? old->next : 1u);
  if (!kept.empty()) s.next = std::max(s.next, kept.back().first);

  // 4. The oldest record: the old state's, unless the crash took it; segments below go.
  const uint32_t want_oldest = old ? old->oldest : 0;
  s.count = 0;
  s.bytes = 0;
  bool found_oldest = false;
  for (Kept& k : kept) {
    for (size_t i = 0; i < k.frames.size(); ++i) {
      uint32_t number = k.first + static_cast<uint32_t>(i);
      if (number < want_oldest) continue;
      if (!found_oldest) {
        found_oldest = true;
        s.oldest = number;
        s.oldest_seg = k.first;
        s.oldest_off = k.frames[i].offset;
      }
      ++s.count;
      s.bytes += k.frames[i].length;
      s.newest = number;
    }
  }
  for (const Kept& k : kept)
    if (!found_oldest || k.first < s.oldest_seg) unlink(SegmentPath(k.first).c_str());

  // 5. Appends go on in the last segment when its numbers lead straight to `next`.
  const Kept* last = kept.empty() ? nullptr : &kept.back();
  if (found_oldest && last->first + last->frames.size() == s.next) {
    s.newest_seg = last->first;
    s.end = 0;
    if (!last->frames.empty())
      s.end = last->frames.back().offset + kFrameHeaderBytes + last->frames.back().length;
  } else {
    s.newest_seg = s.next;  // made by the first append
    s.end = 0;
  }
  if (!found_oldest) {
    s.oldest = s.next;
    s.oldest_seg = s.newest_seg;
    s.oldest_off = 0;
    s.newest = 0;
  }

  // 6. The state reaches the disk before anyone appends on it; format 1's files go last.
  ForgetDescriptors(s.log_id, s.boot_hash);
  DWORD err = WriteState(s);
  if (err == ERROR_SUCCESS && (fdatasync(state_fd.get()) != 0 || !SyncDir(dir))) err = LastErrno();
  if (err != ERROR_SUCCESS) return err;
  RemoveMigratedFiles(dir);
  *out = s;
  return ERROR_SUCCESS;
}

// Drops the oldest record; a segment left with none is deleted.
DWORD LogStore::Impl::DropOldest(LogState& s) {
  int fd = SegmentFd(s.oldest_seg, s.oldest_seg == s.newest_seg, false);
  FrameHeader h;
  if (fd < 0 || pread(fd, &h, sizeof h, static_cast<off_t>(s.oldest_off)) != sizeof h)
    return ERROR_EVENTLOG_FILE_CORRUPT;
  s.bytes = s.bytes > h.length ? s.bytes - h.length : 0;
  s.oldest_off += kFrameHeaderBytes + h.length;
  --s.count;
  ++s.oldest;
  if (s.count == 0) {
    s.oldest = s.next;
    s.bytes = 0;
  }
  if (s.oldest_seg == s.newest_seg) {
    if (s.count == 0) s.oldest_off = s.end;
    return ERROR_SUCCESS;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) return LastErrno();
  if (s.oldest_off < static_cast<uint64_t>(st.st_size)) return ERROR_SUCCESS;
  // The segment is used up: the oldest record is the first of the next one.
  unlink(SegmentPath(s.oldest_seg).c_str());
  oldest_fd.Reset();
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

const std::vector<uint32_t>& LogStore::Impl::Segments(const LogState& s) {
  std::vector<uint32_t>& l = segment_list;
  l.erase(l.begin(), std::lower_bound(l.begin(), l.end(), s.oldest_seg));
  indexes.erase(indexes.begin(), indexes.lower_bound(s.oldest_seg));
  std::erase_if(mappings, [&s](const CachedMapping& m) { return m.seg < s.oldest_seg; });
  if (l.empty() || l.front() != s.oldest_seg || l.back() != s.newest_seg) {
    l.clear();
    for (uint32_t first : ListSegments(dir))
      if (first >= s.oldest_seg && first <= s.newest_seg) l.push_back(first);
  }
  return l;
}

const Mapping* LogStore::Impl::MapSegment(uint32_t seg, int fd, uint64_t end, uint64_t size) {
  constexpr size_t kKept = 2;  // the newest segment and the one read before it
  for (size_t i = 0; i < mappings.size(); ++i)
    if (mappings[i].seg == seg) {
      if (mappings[i].map->size() >= end) return mappings[i].map.get();
      mappings.erase(mappings.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  auto map = std::make_unique<Mapping>();
  if (!map->Map(fd, size)) return nullptr;
  if (mappings.size() >= kKept) mappings.erase(mappings.begin());
  mappings.push_back({seg, std::move(map)});
  return mappings.back().map.get();
}

bool LogStore::Impl::IndexSegment(uint32_t seg, const Mapping& map, uint64_t end,
                                  const SegmentIndex** out) {
  SegmentIndex& idx = indexes[seg];
  while (idx.end < end) {
    FrameHeader h;
    if (end - idx.end < kFrameHeaderBytes) return false;
    memcpy(&h, map.data() + idx.end, sizeof h);
    if (h.length < sizeof(EVENTLOGRECORD) || h.length > end - idx.end - kFrameHeaderBytes)
      return false;
    idx.offsets.push_back(idx.end);
    idx.end += kFrameHeaderBytes + h.length;
  }
  *out = &idx;
  return idx.end == end;
}

DWORD LogStore::Impl::ScanLocked(const LogState& s, DWORD from, bool forwards, bool exact,
                                 const LogStore::Visitor& visit) {
  const DWORD not_found = exact ? ERROR_INVALID_PARAMETER : ERROR_HANDLE_EOF;
  if (s.count == 0) return not_found;
  if (exact && (from < s.oldest || from > s.newest)) return ERROR_INVALID_PARAMETER;
  if (!exact && (forwards ? from > s.newest : from < s.oldest)) return ERROR_HANDLE_EOF;
  const DWORD start = forwards ? std::max<DWORD>(from, s.oldest) : std::min<DWORD>(from, s.newest);

  const std::vector<uint32_t>& segs = Segments(s);
  if (segs.empty() || segs.front() != s.oldest_seg) return ERROR_EVENTLOG_FILE_CORRUPT;
  // The segment holding `start` (or, in a gap, the one before it).
  size_t i = static_cast<size_t>(std::upper_bound(segs.begin(), segs.end(), start) - segs.begin());
  if (i == 0) return ERROR_EVENTLOG_FILE_CORRUPT;
  --i;
  bool first_segment = true;
  while (i < segs.size()) {
    const uint32_t seg = segs[i];
    UniqueFd other;
    int fd;
    if (seg == s.newest_seg || seg == s.oldest_seg) {
      fd = SegmentFd(seg, seg == s.newest_seg, false);
    } else {
      other = UniqueFd(open(SegmentPath(seg).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      fd = other.get();
    }
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return ERROR_EVENTLOG_FILE_CORRUPT;
    const uint64_t end = seg == s.newest_seg ? s.end : static_cast<uint64_t>(st.st_size);
    if (end > static_cast<uint64_t>(st.st_size)) return ERROR_EVENTLOG_FILE_CORRUPT;
    const Mapping* mapped = MapSegment(seg, fd, end, static_cast<uint64_t>(st.st_size));
    if (mapped == nullptr) return LastErrno();
    const Mapping& map = *mapped;
    const SegmentIndex* idx = nullptr;
    if (!IndexSegment(seg, map, end, &idx)) return ERROR_EVENTLOG_FILE_CORRUPT;
    // Records seg + k, for k from lo (the oldest segment's dropped ones lie below) to n.
    const size_t lo = seg == s.oldest_seg ? s.oldest - seg : 0;
    const size_t n = idx->offsets.size();
    if (lo > n) return ERROR_EVENTLOG_FILE_CORRUPT;
    size_t k;
    if (first_segment) {
      first_segment = false;
      const size_t want = start - seg;
      if (want >= lo && want < n) {
        k = want;
      } else if (exact) {
        return ERROR_INVALID_PARAMETER;
      } else if (forwards) {
        ++i;  // `start` lies in a gap after this segment
        continue;
      } else if (n > lo) {
        k = n - 1;
      } else {
        return ERROR_HANDLE_EOF;
      }
    } else if (n == lo) {
      if (forwards) {
        ++i;
      } else {
        if (i == 0) break;
        --i;
      }
      continue;
    } else {
      k = forwards ? lo : n - 1;
    }
    for (;;) {
      const BYTE* frame = map.data() + idx->offsets[k];
      FrameHeader h;
      memcpy(&h, frame, sizeof h);
      const BYTE* rec = frame + kFrameHeaderBytes;
      DWORD number;
      memcpy(&number, rec + offsetof(EVENTLOGRECORD, RecordNumber), sizeof number);
      if (number != seg + k) return ERROR_EVENTLOG_FILE_CORRUPT;
      if (!visit(rec, h.length)) return ERROR_SUCCESS;
      if (forwards) {
        if (++k == n) break;
      } else {
        if (k == lo) break;
        --k;
      }
    }
    if (forwards) {
      ++i;
    } else {
      if (i == 0) break;
      --i;
    }
  }
  return ERROR_SUCCESS;
}

// Wakes the syncer (started on first use) for a record that is not on the disk yet.
void LogStore::Impl::MarkDirty() {
  if (dirty) return;
  dirty = true;
  if (!syncer_started) {
    syncer_started = true;
    std::thread([this] { SyncerLoop(); }).detach();
  }
  wake.notify_one();
}

void LogStore::Impl::SyncerLoop() {
  std::unique_lock<std::mutex> lock(mu);
  for (;;) {
    wake.wait(lock, [this] { return dirty; });
    // Let the records of the next second join this sync.
    wake.wait_for(lock, std::chrono::milliseconds(kSyncDelayMs), [] { return false; });
    if (!dirty) continue;
    dirty = false;
    int fd = newest_fd.valid() ? dup(newest_fd.get()) : -1;
    lock.unlock();
    if (fd >= 0) {
      fdatasync(fd);
      close(fd);
    }
    lock.lock();
  }
}

std::string LogStore::CurrentFolder(DWORD* error) {
  std::string dir = MachineSubdir("eventlog");
  if (dir.empty()) {
    *error = ErrorFromErrno(errno);
    if (*error == ERROR_SUCCESS) *error = ERROR_EVENTLOG_CANT_START;
  }
  return dir;
}

namespace {

std::mutex g_stores_mutex;
std::map<std::string, std::shared_ptr<LogStore>>* g_stores =
    new std::map<std::string, std::shared_ptr<LogStore>>;
pid_t g_stores_owner = 0;

// At a normal exit, what the syncer has not synced yet reaches the disk.
void SyncAllAtExit() {
  std::map<std::string, std::shared_ptr<LogStore>> stores;
  {
    std::lock_guard<std::mutex> lock(g_stores_mutex);
    if (g_stores_owner != getpid()) return;
    stores = *g_stores;
  }
  for (auto& [dir, store] : stores) store->Sync();
}

}  // namespace

std::shared_ptr<LogStore> LogStore::Open(const std::string& dir, DWORD* error) {
  // One instance per folder and process. After a fork the parent's instances (their
  // descriptors share the parent's locks, their syncer thread is gone) are left alone, never
  // closed there, and the child opens its own.
  std::lock_guard<std::mutex> lock(g_stores_mutex);
  if (g_stores_owner != getpid()) {
    if (g_stores_owner == 0) {
      atexit(SyncAllAtExit);
    } else {
      new std::map<std::string, std::shared_ptr<LogStore>>(std::move(*g_stores));
      g_stores->clear();
    }
    g_stores_owner = getpid();
  }
  if (auto it = g_stores->find(dir); it != g_stores->end()) return it->second;

  std::shared_ptr<LogStore> store(new LogStore);
  store->impl_ = std::make_unique<Impl>();
  Impl& s = *store->impl_;
  s.dir = dir;
  std::string path = dir + "/" + kStateFile;
  s.state_fd = UniqueFd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kFileMode));
  struct stat st;
  if (!s.state_fd.valid() || fstat(s.state_fd.get(), &st) != 0 ||
      (st.st_uid == geteuid() && (st.st_mode & 07777) != kFileMode &&
       fchmod(s.state_fd.get(), kFileMode) != 0)) {
    *error = LastErrno(ERROR_EVENTLOG_CANT_START);
    return nullptr;
  }
  {
    // Make, migrate or recover the log now, so that a log that cannot be opened fails here.
    std::lock_guard<std::mutex> g(s.mu);
    FileLock file_lock(s.state_fd.get());
    LogState state;
    DWORD err = s.Enter(file_lock, false, &state);
    if (err != ERROR_SUCCESS) {
      *error = err;
      return nullptr;
    }
  }
  (*g_stores)[dir] = store;
  return store;
}

LogStore::~LogStore() {
  // Stores live for the whole process (see Open); nothing to release here.
}

DWORD LogStore::Append(std::vector<BYTE>& record) {
  Impl& s = *impl_;
  const uint32_t length = static_cast<uint32_t>(record.size());
  WORD type = 0;
  memcpy(&type, record.data() + offsetof(EVENTLOGRECORD, EventType), sizeof type);
  const bool severe = type == EVENTLOG_ERROR_TYPE || type == EVENTLOG_AUDIT_FAILURE;

  std::unique_lock<std::mutex> guard(s.mu);
  FileLock lock(s.state_fd.get());
  LogState st;
  DWORD err = s.Enter(lock, true, &st);
  if (err != ERROR_SUCCESS) return err;

  // 1. Room within the bound: the oldest records go first.
  const uint64_t limit = MaxLogBytes();
  while (st.count > 0 && st.bytes + length > limit) {
    err = s.DropOldest(st);
    if (err != ERROR_SUCCESS) return err;
  }
  // 2. The record's number and time; a full segment is finished first.
  const uint32_t number = st.next == 0 ? 1 : st.next;
  const DWORD written = static_cast<DWORD>(time(nullptr));
  memcpy(record.data() + offsetof(EVENTLOGRECORD, RecordNumber), &number, sizeof number);
  memcpy(record.data() + offsetof(EVENTLOGRECORD, TimeWritten), &written, sizeof written);
  const uint64_t frame = kFrameHeaderBytes + length;
  if (st.end > 0 && st.end + frame > SegmentBytes(limit)) {
    err = s.StartSegment(st, number);
    if (err != ERROR_SUCCESS) return err;
  }
  // 3. The frame past the end, then the state that takes it in.
  int fd = s.SegmentFd(st.newest_seg, true, st.end == 0);
  if (fd < 0) return LastErrno();
  FrameHeader h = MakeFrameHeader(record.data(), length);
  iovec iov[2] = {{&h, sizeof h}, {record.data(), record.size()}};
  if (!PwriteAll(fd, iov, 2, static_cast<off_t>(st.end))) return LastErrno();
  if (st.count == 0) {
    st.oldest = number;
    st.oldest_seg = st.newest_seg;
    st.oldest_off = st.end;
  }
  st.end += frame;
  st.next = number + 1;
  st.newest = number;
  ++st.count;
  st.bytes += length;
  err = s.WriteState(st);
  if (err != ERROR_SUCCESS) return err;
  lock.Set(F_UNLCK);
  // 4. The most severe records reach the disk now, the others within kSyncDelayMs.
  if (severe) return fdatasync(fd) == 0 ? ERROR_SUCCESS : LastErrno();
  s.MarkDirty();
  return ERROR_SUCCESS;
}

DWORD LogStore::Sync() {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> guard(s.mu);
  if (!s.dirty) return ERROR_SUCCESS;
  s.dirty = false;
  if (s.newest_fd.valid() && fdatasync(s.newest_fd.get()) != 0) return LastErrno();
  return ERROR_SUCCESS;
}

DWORD LogStore::Stats(LogStats* stats) {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> guard(s.mu);
  FileLock lock(s.state_fd.get());
  LogState st;
  DWORD err = s.Enter(lock, false, &st);
  if (err != ERROR_SUCCESS) return err;
  *stats = LogStats();
  stats->count = st.count;
  stats->oldest = st.count > 0 ? st.oldest : 0;
  stats->newest = st.count > 0 ? st.newest : 0;
  stats->bytes = st.bytes;
  stats->generation = st.generation;
  return ERROR_SUCCESS;
}

DWORD LogStore::Scan(DWORD from, bool forwards, bool exact, const Visitor& visit,
                     uint32_t* generation) {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> guard(s.mu);
  FileLock lock(s.state_fd.get());
  LogState st;
  DWORD err = s.Enter(lock, false, &st);
  if (err != ERROR_SUCCESS) return err;
  *generation = st.generation;
  return s.ScanLocked(st, from, forwards, exact, visit);
}

DWORD LogStore::Clear(const char* backupFile) {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> guard(s.mu);
  FileLock lock(s.state_fd.get());
  LogState st;
  DWORD err = s.Enter(lock, true, &st);
  if (err != ERROR_SUCCESS) return err;
  if (backupFile != nullptr) {
    // The backup is written under the lock, so it holds exactly the records that the clear
    // removes. Never through an existing file or link.
    std::string path = NativePath(backupFile);
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid())
      return errno == EEXIST ? static_cast<DWORD>(ERROR_ALREADY_EXISTS) : LastErrno();
    bool ok = true;
    err = s.ScanLocked(st, 0, true, false, [&](const BYTE* rec, size_t size) {
      ok = WriteAll(fd.get(), rec, size);
      return ok;
    });
    if (err == ERROR_HANDLE_EOF) err = ERROR_SUCCESS;
    if (err == ERROR_SUCCESS && (!ok || fsync(fd.get()) != 0)) err = LastErrno(ERROR_WRITE_FAULT);
    if (err != ERROR_SUCCESS) {
      unlink(path.c_str());
      return err;
    }
  }
  // A fresh segment at the next number, then every older one goes.
  const uint32_t next = st.next == 0 ? 1 : st.next;
  if (st.newest_seg != next || st.end != 0) {
    st.count = 0;  // so that StartSegment does not keep the old segment's place
    err = s.StartSegment(st, next);
    if (err != ERROR_SUCCESS) return err;
  }
  for (uint32_t first : ListSegments(s.dir))
    if (first != next) unlink(s.SegmentPath(first).c_str());
  s.oldest_fd.Reset();
  ++st.generation;
  st.count = 0;
  st.bytes = 0;
  st.oldest = next;
  st.newest = 0;
  st.oldest_seg = st.newest_seg = next;
  st.oldest_off = st.end = 0;
  err = s.WriteState(st);
  if (err == ERROR_SUCCESS && (fdatasync(s.state_fd.get()) != 0 || !SyncDir(s.dir)))
    err = LastErrno();
  return err;
}

}  // namespace vyrwin32::eventlog
