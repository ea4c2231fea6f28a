// log_store.cpp: opening the event log, its lock, appends, clears and the background sync.
#include "advapi32/eventlog/log_store.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <thread>

#include "advapi32/eventlog/log_store_impl.h"
#include "core/core.h"
#include "core/text.h"

namespace vyrwin32::eventlog {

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

std::optional<LogState> LogStore::Impl::ReadState() {
  unsigned char buf[kStateBytes];
  ssize_t n = pread(state_fd.get(), buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  return UnpackState(buf, static_cast<size_t>(n));
}

DWORD LogStore::Impl::WriteState(const LogState& s) {
  unsigned char buf[kStateBytes];
  PackState(s, buf);
  iovec iov{buf, sizeof buf};
  return PwriteAll(state_fd.get(), &iov, 1, 0) ? ERROR_SUCCESS : LastErrno();
}

void LogStore::Impl::ForgetDescriptors(uint64_t log_id, uint64_t boot) {
  newest_fd.Reset();
  oldest_fd.Reset();
  newest_seg = oldest_seg = 0;
  indexes.clear();
  segment_list.clear();
  mappings.clear();
  cached_log = log_id;
  cached_boot = boot;
}

int LogStore::Impl::SegmentFd(uint32_t first, bool newest, bool create) {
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

DWORD LogStore::Impl::Enter(FileLock& lock, bool exclusive, LogState* s) {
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
  // 3. The frame past the end, then the state that takes it in. A segment that is no longer
  // in the folder (removed by hand) would take the record out of every reader's sight: the
  // record starts a new one instead.
  int fd = s.SegmentFd(st.newest_seg, true, st.end == 0);
  struct stat seg_stat;
  if (fd >= 0 && st.end > 0 && fstat(fd, &seg_stat) == 0 && seg_stat.st_nlink == 0) {
    err = s.StartSegment(st, number);
    if (err != ERROR_SUCCESS) return err;
    fd = s.SegmentFd(st.newest_seg, true, true);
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
