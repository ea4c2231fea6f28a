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

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <thread>

#include "advapi32/eventlog/log_store_impl.h"
#include "advapi32/eventlog/stream.h"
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
    Stream* own = OwnStream(false, nullptr);
    int fd = own != nullptr && own->NewestFd() >= 0 ? dup(own->NewestFd()) : -1;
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

// The table of stores, one per folder and process. Lock order: taken first (Open holds it while
// it takes a new store's `mu` and the log's lock to make or migrate the log); no store's lock
// is held when it is taken (SyncAllAtExit copies the table and lets go before syncing).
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
  s.dir_fd = UniqueFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (!s.dir_fd.valid() || fstat(s.dir_fd.get(), &st) != 0) {
    *error = LastErrno(ERROR_EVENTLOG_CANT_START);
    return nullptr;
  }
  s.owner_uid = st.st_uid;
  s.is_owner = st.st_uid == geteuid();
  {
    // The owner makes or migrates the log now, so that a log that cannot be opened fails here;
    // the others only read what is there (and never wait for the log's lock to open it).
    std::lock_guard<std::mutex> g(s.mu);
    if (s.is_owner) s.TightenHead();
    DWORD err = s.Refresh();
    if (err == ERROR_SUCCESS && s.is_owner &&
        (!s.head_made || s.legacy || s.flat_segments || (st.st_mode & S_ISVTX) == 0)) {
      LogLock lock(s.dir_fd.get());
      err = lock.held() ? s.OwnerUpkeep() : LastErrno();
    }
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
  WORD type = 0;
  memcpy(&type, record.data() + offsetof(EVENTLOGRECORD, EventType), sizeof type);
  const bool severe = type == EVENTLOG_ERROR_TYPE || type == EVENTLOG_AUDIT_FAILURE;

  std::unique_lock<std::mutex> guard(s.mu);
  int fd = -1;
  {
    LogLock lock(s.dir_fd.get());
    if (!lock.held()) return LastErrno();
    DWORD err = s.Refresh();
    Stream* own = err == ERROR_SUCCESS ? s.OwnStream(true, &err) : nullptr;
    if (own == nullptr) return err;
    LogState st;
    err = own->EnterWrite(&st, s.head.generation);
    // A stream cleared by the owner since its account last wrote drops its records now.
    if (err == ERROR_SUCCESS && st.generation != s.head.generation)
      err = own->ClearAll(st, std::max(st.next, s.head.floor), s.head.generation);
    if (err == ERROR_SUCCESS) err = own->Append(st, record, s.NextNumber(st), MaxLogBytes(), &fd);
    if (err != ERROR_SUCCESS) return err;
  }
  // The most severe records reach the disk now, the others within kSyncDelayMs.
  if (severe) return fdatasync(fd) == 0 ? ERROR_SUCCESS : LastErrno();
  s.MarkDirty();
  return ERROR_SUCCESS;
}

DWORD LogStore::Sync() {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> guard(s.mu);
  if (!s.dirty) return ERROR_SUCCESS;
  s.dirty = false;
  Stream* own = s.OwnStream(false, nullptr);
  if (own != nullptr && own->NewestFd() >= 0 && fdatasync(own->NewestFd()) != 0) return LastErrno();
  return ERROR_SUCCESS;
}

DWORD LogStore::Stats(LogStats* stats) {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> guard(s.mu);
  DWORD err = s.Refresh();
  return err == ERROR_SUCCESS ? s.StatsMerged(stats) : err;
}

DWORD LogStore::Scan(DWORD from, bool forwards, bool exact, const Visitor& visit,
                     uint32_t* generation) {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> guard(s.mu);
  DWORD err = s.Refresh();
  if (err != ERROR_SUCCESS) return err;
  *generation = s.head.generation;
  return s.ScanMerged(from, forwards, exact, visit);
}

DWORD LogStore::Clear(const char* backupFile) {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> guard(s.mu);
  LogLock lock(s.dir_fd.get());
  if (!lock.held()) return LastErrno();
  DWORD err = s.Refresh();
  if (err != ERROR_SUCCESS) return err;
  if (backupFile != nullptr) {
    // The backup is written under the lock, so it holds exactly the records that the clear
    // removes. Never through an existing file or link.
    std::string path = NativePath(backupFile);
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid())
      return errno == EEXIST ? static_cast<DWORD>(ERROR_ALREADY_EXISTS) : LastErrno();
    bool ok = true;
    err = s.ScanMerged(0, true, false, [&](const BYTE* rec, size_t size) {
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
  // The head's new floor clears every stream at once; the owner's own records go now, each
  // other account's at its next report (its files are its own).
  Stream* own = s.OwnStream(true, &err);
  if (own == nullptr) return err;
  LogState st;
  err = own->EnterWrite(&st, s.head.generation);
  if (err != ERROR_SUCCESS) return err;
  LogHead h = s.head;
  h.generation = s.head.generation + 1;
  h.floor = s.NextNumber(st);
  if (h.log_id == 0) h.log_id = NewLogId();
  err = s.WriteHead(h);
  if (err != ERROR_SUCCESS) return err;
  return own->ClearAll(st, h.floor, h.generation);
}

}  // namespace vyrwin32::eventlog
