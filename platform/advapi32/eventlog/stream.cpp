// stream.cpp: one account's stream: its state, its view for readers, and its writer's appends
// and clears.
#include "advapi32/eventlog/stream.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

#include "core/core.h"
#include "core/text.h"

namespace vyrwin32::eventlog {

Stream::Stream(std::string dir, bool writable, std::string lmdb_dir)
    : dir_(std::move(dir)), writable_(writable), lmdb_dir_(std::move(lmdb_dir)) {}

std::optional<LogState> Stream::ReadState(std::string* raw) {
  raw->clear();
  if (!state_fd_.valid()) {
    const std::string path = dir_ + "/" + kStateFile;
    state_fd_ =
        UniqueFd(open(path.c_str(), (writable_ ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW));
    if (!state_fd_.valid()) return std::nullopt;
  }
  unsigned char buf[kStateBytes];
  // A state read while its writer rewrites it may be torn: its CRC fails, and a second read
  // finds it whole.
  for (int attempt = 0; attempt < 2; ++attempt) {
    ssize_t n = pread(state_fd_.get(), buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    raw->assign(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    std::optional<LogState> s = UnpackState(buf, static_cast<size_t>(n));
    if (s) return s;
  }
  return std::nullopt;
}

DWORD Stream::WriteState(const LogState& s) {
  unsigned char buf[kStateBytes];
  PackState(s, buf);
  iovec iov{buf, sizeof buf};
  return PwriteAll(state_fd_.get(), &iov, 1, 0) ? ERROR_SUCCESS : LastErrno();
}

void Stream::ForgetCaches(uint64_t log_id, uint64_t boot) {
  newest_fd_.Reset();
  newest_seg_ = 0;
  segments_.clear();
  recent_.clear();
  segment_list_.clear();
  cached_log_ = log_id;
  cached_boot_ = boot;
}

int Stream::NewestSegmentFd(uint32_t first, bool create) {
  if (newest_fd_.valid() && newest_seg_ == first) return newest_fd_.get();
  newest_fd_.Reset();
  const std::string path = SegmentPath(first);
  UniqueFd fd(open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid() && create && errno == ENOENT) {
    // A new segment's name reaches the disk before any record in it is said to be durable.
    fd = UniqueFd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kStreamFileMode));
    if (!fd.valid() || fchmod(fd.get(), kStreamFileMode) != 0 || !SyncDir(dir_)) return -1;
  }
  if (!fd.valid()) return -1;
  newest_fd_ = std::move(fd);
  newest_seg_ = first;
  return newest_fd_.get();
}

DWORD Stream::MakeFolder() {
  struct stat st;
  if (lstat(dir_.c_str(), &st) == 0)
    return S_ISDIR(st.st_mode) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
  if (mkdir(dir_.c_str(), kStreamFolderMode) != 0 && errno != EEXIST) return LastErrno();
  if (chmod(dir_.c_str(), kStreamFolderMode) != 0) return LastErrno();
  const std::string parent = dir_.substr(0, dir_.rfind('/'));
  return SyncDir(parent) ? ERROR_SUCCESS : LastErrno();
}

DWORD Stream::View(LogState* s) {
  std::string raw;
  std::optional<LogState> st = ReadState(&raw);
  const uint64_t boot = Fnv1a(BootId());
  if (st && st->boot_hash == boot) {
    if (st->log_id != cached_log_ || st->boot_hash != cached_boot_)
      ForgetCaches(st->log_id, st->boot_hash);
    *s = *st;
    return ERROR_SUCCESS;
  }
  // Unreadable, or not yet rebuilt in this boot by its writer: built from the segments.
  if (cached_boot_ != boot || built_for_ != raw || built_.boot_hash != boot) {
    ForgetCaches(0, boot);
    LogState built;
    DWORD err = Rebuild(st, boot, false, &built);
    if (err != ERROR_SUCCESS) return err;
    built_ = built;
    built_for_ = raw;
  }
  *s = built_;
  return ERROR_SUCCESS;
}

DWORD Stream::EnterWrite(LogState* s, uint32_t generation) {
  if (!state_fd_.valid()) {
    DWORD err = MakeFolder();
    if (err != ERROR_SUCCESS) return err;
    const std::string path = dir_ + "/" + kStateFile;
    state_fd_ =
        UniqueFd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kStreamFileMode));
    if (!state_fd_.valid() || fchmod(state_fd_.get(), kStreamFileMode) != 0) return LastErrno();
  }
  std::string raw;
  std::optional<LogState> st = ReadState(&raw);
  const uint64_t boot = Fnv1a(BootId());
  if (!st || st->boot_hash != boot) {
    LogState rebuilt;
    rebuilt.generation = generation;
    DWORD err = Rebuild(st, boot, true, &rebuilt);
    if (err != ERROR_SUCCESS) return err;
    st = rebuilt;
  }
  *s = *st;
  if (s->log_id != cached_log_ || s->boot_hash != cached_boot_)
    ForgetCaches(s->log_id, s->boot_hash);
  return ERROR_SUCCESS;
}

DWORD Stream::Append(LogState& st, std::vector<BYTE>& record, uint32_t number, uint64_t limit,
                     int* fd_out) {
  const uint32_t length = static_cast<uint32_t>(record.size());
  // 1. Room within the bound: the oldest records go first.
  while (st.count > 0 && st.bytes + length > limit) {
    DWORD err = DropOldest(st);
    if (err != ERROR_SUCCESS) return err;
  }
  // 2. The record's number and time; a full segment is finished first.
  const DWORD written = static_cast<DWORD>(time(nullptr));
  memcpy(record.data() + offsetof(EVENTLOGRECORD, RecordNumber), &number, sizeof number);
  memcpy(record.data() + offsetof(EVENTLOGRECORD, TimeWritten), &written, sizeof written);
  const uint64_t frame = kFrameHeaderBytes + length;
  if (st.end > 0 && st.end + frame > SegmentBytes(limit)) {
    DWORD err = StartSegment(st, number);
    if (err != ERROR_SUCCESS) return err;
  }
  // 3. The frame past the end, then the state that takes it in. A segment that is no longer
  // in the folder (removed by hand) would take the record out of every reader's sight: the
  // record starts a new one instead.
  int fd = NewestSegmentFd(st.newest_seg, st.end == 0);
  struct stat seg_stat;
  if (fd >= 0 && st.end > 0 && fstat(fd, &seg_stat) == 0 && seg_stat.st_nlink == 0) {
    DWORD err = StartSegment(st, number);
    if (err != ERROR_SUCCESS) return err;
    fd = NewestSegmentFd(st.newest_seg, true);
  }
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
  *fd_out = fd;
  return WriteState(st);
}

DWORD Stream::ClearAll(LogState& st, uint32_t next, uint32_t generation) {
  // A fresh segment at the next number, then every older one goes.
  if (st.newest_seg != next || st.end != 0) {
    st.count = 0;  // so that StartSegment does not keep the old segment's place
    DWORD err = StartSegment(st, next);
    if (err != ERROR_SUCCESS) return err;
  }
  for (uint32_t first : ListSegments(dir_))
    if (first != next) unlink(SegmentPath(first).c_str());
  segments_.clear();
  recent_.clear();
  segment_list_.clear();
  st.generation = generation;
  st.count = 0;
  st.bytes = 0;
  st.next = std::max(st.next, next);
  st.oldest = next;
  st.newest = 0;
  st.oldest_seg = st.newest_seg = next;
  st.oldest_off = st.end = 0;
  DWORD err = WriteState(st);
  if (err == ERROR_SUCCESS && (fdatasync(state_fd_.get()) != 0 || !SyncDir(dir_)))
    err = LastErrno();
  return err;
}

}  // namespace vyrwin32::eventlog
