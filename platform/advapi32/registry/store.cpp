// store.cpp: opening the LMDB stores, transactions, map growth, boot identity.
#include "advapi32/registry/store.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "advapi32/registry/cursor.h"
#include "core/machine_access.h"
#include "core/text.h"

namespace vyrwin32::reg {

namespace {

constexpr size_t kInitialMap = size_t{1} << 20;
#if UINTPTR_MAX > 0xffffffffu
constexpr size_t kDefaultMapLimit = size_t{16} << 30;
#else
constexpr size_t kDefaultMapLimit = size_t{1} << 30;
#endif
// Format 2 keeps volatile keys in a companion store; a store of format 1 (volatile keys kept in
// it, flagged) is taken as it is and marked format 2 by the first writer that opens it: its
// volatile keys stay readable where they are until the next boot removes them.
constexpr uint32_t kFormat = 2;
constexpr uint32_t kFormatWithoutCompanion = 1;
// LMDB flags of each kind of store. MDB_NOMETASYNC (durable): each commit syncs its data pages
// before it writes the new meta page, and the meta page reaches the disk with the next commit's
// sync (or RegFlushKey). A system crash then loses at most the last commit and never damages the
// store: with MDB_NOSYNC a meta page could reach the disk before the pages it points to, or
// pages of the last tree on disk could be reused. MDB_NOSYNC (volatile): a companion is never
// opened after a system crash, so nothing of it needs to reach the disk; a process that dies
// leaves the page cache, and so the store, as LMDB committed it. MDB_NOTLS: a read transaction
// is not tied to its thread, so a registry transaction's snapshot lives beside each thread's own
// reader and may be used from any thread.
unsigned EnvFlags(Store::Kind kind) {
  return (kind == Store::Kind::kVolatile ? MDB_NOSYNC : MDB_NOMETASYNC) | MDB_NOTLS;
}
// Mode the store's files are created with; the machine's store then gets the access model's
// modes explicitly.
constexpr mode_t kFileMode = 0640;
// LMDB's lock file for 1022 readers: 1021 reader slots of 64 bytes and a 192-byte header.
constexpr off_t kLockFileBytes = 65536;

// Room past the limit that only deletes may use.
size_t DeleteReserve(size_t limit) { return std::max<size_t>(limit / 16, size_t{256} << 10); }

// LMDB sizes its lock file with ftruncate and maps it: on a full file system the first touch
// of a page that was never allocated kills the process with SIGBUS. Allocated here first, a
// full file system is an error instead. A lock file this account cannot write is left to
// LMDB's read-only modes.
LSTATUS AllocateLockFile(const std::string& dir) {
  const std::string path = dir + "/lock.mdb";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0)
    return errno == EACCES || errno == EPERM || errno == EROFS
               ? ERROR_SUCCESS
               : static_cast<LSTATUS>(ErrorFromErrno(errno));
  struct stat st;
  int rc = fstat(fd, &st) == 0 ? 0 : errno;
  if (rc == 0) rc = posix_fallocate(fd, 0, std::max<off_t>(st.st_size, kLockFileBytes));
  // A new, empty lock file that could not be allocated is not left behind.
  if (rc != 0 && st.st_size == 0) unlink(path.c_str());
  close(fd);
  if (rc == 0) return ERROR_SUCCESS;
  return rc == ENOSPC || rc == EDQUOT ? ERROR_DISK_FULL : static_cast<LSTATUS>(ErrorFromErrno(rc));
}

// The process id, refreshed in a forked child, so that the check costs no system call.
pid_t g_pid = 0;

// Stores opened by this process, by folder. Never destroyed: environments stay open until the
// process ends, and those a forked child inherited are left alone, never closed.
std::mutex* g_stores_mu = new std::mutex;
auto* g_stores = new std::unordered_map<std::string, std::shared_ptr<Store>>;
auto* g_abandoned = new std::vector<std::shared_ptr<Store>>;

void AtForkPrepare() { g_stores_mu->lock(); }
void AtForkParent() { g_stores_mu->unlock(); }
void AtForkChild() {
  g_pid = getpid();
  g_stores_mu->unlock();
}

pthread_once_t g_once = PTHREAD_ONCE_INIT;
void InitOnce() {
  g_pid = getpid();
  pthread_atfork(AtForkPrepare, AtForkParent, AtForkChild);
}

}  // namespace

int GetMeta(MDB_txn* txn, MDB_dbi dbi, const char* name, MDB_val* out) {
  MDB_val k{strlen(name), const_cast<char*>(name)};
  return mdb_get(txn, dbi, &k, out);
}

int PutMeta(MDB_txn* txn, MDB_dbi dbi, const char* name, const void* data, size_t size) {
  MDB_val k{strlen(name), const_cast<char*>(name)};
  MDB_val v{size, const_cast<void*>(data)};
  return mdb_put(txn, dbi, &k, &v, 0);
}

uint64_t MetaU64(MDB_txn* txn, MDB_dbi dbi, const char* name) {
  MDB_val v;
  uint64_t n = 0;
  if (GetMeta(txn, dbi, name, &v) == MDB_SUCCESS && v.mv_size == sizeof n)
    memcpy(&n, v.mv_data, sizeof n);
  return n;
}

size_t MapLimit() {
  // Read under the environment's lock (another thread may be changing it), and again only after
  // it changed (core.h): every write asks.
  thread_local uint64_t seen = 0;
  thread_local size_t limit = kDefaultMapLimit;
  const uint64_t generation = EnvironmentGeneration();
  if (seen == generation) return limit;
  limit = kDefaultMapLimit;
  const std::string s = Setting("VYRWIN32_REGISTRY_MAP_LIMIT");
  if (!s.empty()) {
    char* end = nullptr;
    unsigned long long v = strtoull(s.c_str(), &end, 10);
    if (end != s.c_str() && v >= 65536) limit = static_cast<size_t>(v);
  }
  seen = generation;
  return limit;
}

pid_t Store::getpid_cached() {
  pthread_once(&g_once, InitOnce);
  return g_pid;
}

LSTATUS StatusFromMdb(int rc) {
  switch (rc) {
    case MDB_SUCCESS:
      return ERROR_SUCCESS;
    case MDB_NOTFOUND:
      return ERROR_FILE_NOT_FOUND;
    case MDB_MAP_FULL:
      return kMapFull;
    case MDB_CORRUPTED:
    case MDB_PAGE_NOTFOUND:
    case MDB_INVALID:
    case MDB_VERSION_MISMATCH:
      return ERROR_REGISTRY_CORRUPT;
    case MDB_READERS_FULL:
    case MDB_TXN_FULL:
    case MDB_CURSOR_FULL:
    case MDB_DBS_FULL:
    case MDB_TLS_FULL:
      return ERROR_NOT_ENOUGH_MEMORY;
    case MDB_PANIC:
    case MDB_BAD_TXN:
    case MDB_BAD_RSLOT:
      return ERROR_REGISTRY_IO_FAILED;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return ERROR_DISK_FULL;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return rc > 0 ? static_cast<LSTATUS>(ErrorFromErrno(rc)) : ERROR_REGISTRY_IO_FAILED;
  }
}

std::shared_ptr<Store> Store::Get(const std::string& path, bool private_dir, LSTATUS* error,
                                  Kind kind) {
  pid_t pid = getpid_cached();
  // Opening runs under the lock: two environments on one file in one process would share
  // the file's POSIX locks, and closing either would drop them for both.
  std::lock_guard<std::mutex> lock(*g_stores_mu);
  auto it = g_stores->find(path);
  if (it != g_stores->end()) {
    if (it->second->pid_ == pid) return it->second;
    // Inherited through fork: never touch the parent's environment.
    g_abandoned->push_back(std::move(it->second));
    g_stores->erase(it);
  }
  std::shared_ptr<Store> store(new Store);
  store->pid_ = pid;
  store->kind_ = kind;
  store->private_dir_ = private_dir;
  // A companion's folder is made by its store's writer only (a reader finds it or does without).
  if (kind == Kind::kVolatile) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 &&
        (errno != ENOENT || mkdir(path.c_str(), private_dir ? 0700 : 0750) != 0) &&
        errno != EEXIST) {
      *error = static_cast<LSTATUS>(ErrorFromErrno(errno));
      return nullptr;
    }
  } else if (!MakeDirs(path, private_dir ? 0700 : 0755)) {
    *error = static_cast<LSTATUS>(ErrorFromErrno(errno));
    return nullptr;
  }
  if (private_dir) {
    // Only the user's own real folder, closed to everyone else, is used: never one another
    // account made or linked there first.
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0) {
      *error = ERROR_ACCESS_DENIED;
      return nullptr;
    }
  }
  LSTATUS st = store->Open(path);
  if (st != ERROR_SUCCESS) {
    if (store->env_ != nullptr) mdb_env_close(store->env_);
    store->env_ = nullptr;
    *error = st;
    return nullptr;
  }
  if (!private_dir && store->writable_) {
    // The machine's store: members read it through LMDB's reader table in the lock file, so
    // the lock file is the group's to write and the data only the owner's.
    access::SetFileMode(path + "/data.mdb", access::kStoreDataMode);
    access::SetFileMode(path + "/lock.mdb", access::kStoreLockMode);
  }
  g_stores->emplace(path, store);
  return store;
}

void Store::Forget(const std::string& path) {
  std::lock_guard<std::mutex> lock(*g_stores_mu);
  auto it = g_stores->find(path);
  if (it == g_stores->end()) return;
  g_abandoned->push_back(std::move(it->second));
  g_stores->erase(it);
}

LSTATUS Store::CreateDataFile(const std::string& path) {
  const std::string data = path + "/data.mdb";
  struct stat st;
  if (stat(data.c_str(), &st) == 0 || errno != ENOENT) return ERROR_SUCCESS;
  // Made whole in a folder of its own, then linked into place: a crash while the new store is
  // being written never leaves a data file that cannot be opened. link() fails when another
  // process put its new store there first, and that one is used.
  const std::string fresh = path + "/new." + std::to_string(getpid());
  if (mkdir(fresh.c_str(), 0700) != 0 && errno != EEXIST)
    return errno == EACCES || errno == EPERM || errno == EROFS
               ? ERROR_SUCCESS
               : static_cast<LSTATUS>(ErrorFromErrno(errno));
  LSTATUS result = StatusFromMdb(mdb_env_create(&env_));
  if (result == ERROR_SUCCESS) {
    mdb_env_set_maxdbs(env_, 8);
    mdb_env_set_mapsize(env_, map_size_);
    writable_ = true;
    int rc = mdb_env_open(env_, fresh.c_str(), EnvFlags(kind_), kFileMode);
    if (rc == MDB_SUCCESS) rc = OpenDatabases(true);
    result = StatusFromMdb(rc);
    mdb_env_close(env_);
    env_ = nullptr;
    writable_ = false;
  }
  if (result == ERROR_SUCCESS && link((fresh + "/data.mdb").c_str(), data.c_str()) != 0 &&
      errno != EEXIST)
    result = static_cast<LSTATUS>(ErrorFromErrno(errno));
  unlink((fresh + "/data.mdb").c_str());
  unlink((fresh + "/lock.mdb").c_str());
  rmdir(fresh.c_str());
  if (result == ERROR_SUCCESS) {
    int dir = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      fsync(dir);
      close(dir);
    }
  }
  return result;
}

LSTATUS Store::Open(const std::string& path) {
  path_ = path;
  map_size_ = std::min(kInitialMap, MapLimit());
  LSTATUS allocated = AllocateLockFile(path);
  if (allocated != ERROR_SUCCESS) return allocated;
  LSTATUS created = CreateDataFile(path);
  if (created != ERROR_SUCCESS) return created;
  // Read-write first; a store that belongs to someone else is opened for reading only, always
  // through the lock file's reader table: without it the writer would reuse pages a reader
  // still reads (torn reads, aborts). Who may not use the lock file may not read the store.
  const unsigned modes[] = {EnvFlags(kind_), MDB_RDONLY | MDB_NOTLS};
  int rc = EACCES;
  for (unsigned flags : modes) {
    int r = mdb_env_create(&env_);
    if (r != MDB_SUCCESS) return StatusFromMdb(r);
    mdb_env_set_maxdbs(env_, 8);
    mdb_env_set_maxreaders(env_, 1022);
    mdb_env_set_mapsize(env_, map_size_);
    // Files: only the owner may write the data (modes are set explicitly once open).
    rc = mdb_env_open(env_, path.c_str(), flags, kFileMode);
    if (rc == MDB_SUCCESS) {
      writable_ = (flags & MDB_RDONLY) == 0;
      nolock_ = (flags & MDB_NOLOCK) != 0;
      break;
    }
    mdb_env_close(env_);
    env_ = nullptr;
    if (rc != EACCES && rc != EPERM && rc != EROFS) break;
  }
  if (rc != MDB_SUCCESS) return StatusFromMdb(rc);

  MDB_envinfo info;
  if (mdb_env_info(env_, &info) == MDB_SUCCESS) map_size_ = std::max(map_size_, info.me_mapsize);
  if (!nolock_) {
    // Slots of readers that were killed are freed here, so they never pin old pages.
    int dead = 0;
    mdb_reader_check(env_, &dead);
  }

  // A store that is set up already opens in a read transaction, so that opening never waits
  // for a writer (a registry transaction of another process may hold it for a while).
  rc = OpenDatabases(false);
  if (rc == MDB_NOTFOUND && writable_) rc = OpenDatabases(true);
  return StatusFromMdb(rc);
}

int Store::OpenDatabases(bool create_store) {
  MDB_txn* txn = nullptr;
  const unsigned txn_flags = create_store ? 0 : MDB_RDONLY;
  int rc = mdb_txn_begin(env_, nullptr, txn_flags, &txn);
  if (rc == MDB_MAP_RESIZED) {
    mdb_env_set_mapsize(env_, 0);
    rc = mdb_txn_begin(env_, nullptr, txn_flags, &txn);
  }
  if (rc != MDB_SUCCESS) return rc;
  const unsigned create = create_store ? MDB_CREATE : 0;
  const bool companion = kind_ == Kind::kVolatile;
  rc = mdb_dbi_open(txn, "keys", create, &keys_);
  if (rc == MDB_SUCCESS) rc = mdb_dbi_open(txn, "values", create, &values_);
  if (rc == MDB_SUCCESS) rc = mdb_dbi_open(txn, "meta", create, &meta_);
  if (rc == MDB_SUCCESS) rc = mdb_dbi_open(txn, "ids", create, &ids_);
  if (rc == MDB_SUCCESS && companion) rc = mdb_dbi_open(txn, "shadows", create, &shadows_);
  uint32_t format = 0;
  if (rc == MDB_SUCCESS) {
    MDB_val v;
    int found = GetMeta(txn, meta_, "format", &v);
    if (found == MDB_SUCCESS && v.mv_size == sizeof format)
      memcpy(&format, v.mv_data, sizeof format);
    const bool older = !companion && found == MDB_SUCCESS && format == kFormatWithoutCompanion;
    if ((found == MDB_NOTFOUND || older) && !create_store) {
      // Not set up yet, or of the older format (only a writer can set up or mark it): the
      // caller retries with a write transaction.
      rc = writable_ ? MDB_NOTFOUND : MDB_SUCCESS;
    } else if (older) {
      rc = PutMeta(txn, meta_, "format", &kFormat, sizeof kFormat);
    } else if (found == MDB_NOTFOUND && companion) {
      // A new companion: its ids are apart from the durable store's and, through the hash of
      // its boot in its folder's name, from other boots' companions (a handle kept across a
      // boot change never names a new key); it has no root of its own.
      const size_t dot = path_.rfind('.');
      const uint64_t boot =
          dot == std::string::npos ? 0 : strtoull(path_.c_str() + dot + 1, nullptr, 16);
      uint64_t next = kVolatileIdBit | ((boot & kVolatileBootMask) << kVolatileBootShift) | 1;
      rc = PutMeta(txn, meta_, "next_id", &next, sizeof next);
      if (rc == MDB_SUCCESS) rc = PutMeta(txn, meta_, "format", &kFormat, sizeof kFormat);
    } else if (found == MDB_NOTFOUND) {
      // A new store: the root key and the counters.
      uint64_t next = kRootId + 1;
      KeyRecord root{kRootId, 0, 0, FileTimeNow(), 1, 1};
      std::string loc = KeyLocation(0, std::string_view());
      std::string rec = MakeKeyRecord(root, std::string_view());
      MDB_val k{loc.size(), loc.data()}, d{rec.size(), rec.data()};
      std::string boot = BootId();
      uint64_t epoch = 1;
      rc = mdb_put(txn, keys_, &k, &d, 0);
      std::string root_id;
      PutId(root_id, kRootId);
      MDB_val ik{root_id.size(), root_id.data()}, il{loc.size(), loc.data()};
      if (rc == MDB_SUCCESS) rc = mdb_put(txn, ids_, &ik, &il, 0);
      if (rc == MDB_SUCCESS) rc = PutMeta(txn, meta_, "next_id", &next, sizeof next);
      if (rc == MDB_SUCCESS) rc = PutMeta(txn, meta_, "boot", boot.data(), boot.size());
      if (rc == MDB_SUCCESS) rc = PutMeta(txn, meta_, "epoch", &epoch, sizeof epoch);
      if (rc == MDB_SUCCESS) rc = PutMeta(txn, meta_, "format", &kFormat, sizeof kFormat);
    } else if (format != kFormat) {
      rc = MDB_VERSION_MISMATCH;
    }
  }
  if (rc == MDB_SUCCESS) {
    // Committed even when read-only: database handles opened in an aborted transaction close.
    rc = mdb_txn_commit(txn);
    // Written once, so that a new store exists on disk before anyone relies on it.
    if (rc == MDB_SUCCESS && create_store && !companion) mdb_env_sync(env_, 1);
  } else {
    mdb_txn_abort(txn);
  }
  return rc;
}

LSTATUS Store::Begin(unsigned flags, MDB_txn** txn, std::shared_lock<MapGate>* lock) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    *lock = std::shared_lock<MapGate>(resize_);
    int rc = mdb_txn_begin(env_, nullptr, flags, txn);
    if (rc == MDB_SUCCESS) return ERROR_SUCCESS;
    lock->unlock();
    if (rc == MDB_MAP_RESIZED) {
      // Another process grew the map: adopt its size (not while a held transaction of this
      // process still reads the old mapping).
      std::unique_lock<MapGate> alone(resize_);
      if (held_.load(std::memory_order_acquire) > 0) return ERROR_TRANSACTIONAL_CONFLICT;
      EndParked();
      mdb_env_set_mapsize(env_, 0);
      MDB_envinfo info;
      if (mdb_env_info(env_, &info) == MDB_SUCCESS) map_size_ = info.me_mapsize;
      continue;
    }
    if (rc == MDB_READERS_FULL && !nolock_) {
      int dead = 0;
      mdb_reader_check(env_, &dead);
      if (dead > 0) continue;
    }
    return StatusFromMdb(rc);
  }
  return ERROR_REGISTRY_IO_FAILED;
}

LSTATUS Store::BeginHeld(unsigned flags, MDB_txn** txn) {
  std::shared_lock<MapGate> lock;
  LSTATUS st = Begin(flags, txn, &lock);
  // Counted while the shared lock is held, so a Grow that holds the lock alone sees it.
  if (st == ERROR_SUCCESS) held_.fetch_add(1, std::memory_order_acq_rel);
  return st;
}

void Store::Reserve() {
  MDB_envinfo info;
  MDB_stat stat;
  if (mdb_env_info(env_, &info) != MDB_SUCCESS || mdb_env_stat(env_, &stat) != MDB_SUCCESS) return;
  const size_t used = (info.me_last_pgno + 1) * static_cast<size_t>(stat.ms_psize);
  if (grow_next_.exchange(false, std::memory_order_acq_rel) || used > info.me_mapsize / 2)
    Grow(Room::kLimit);
}

bool Store::Grow(Room room) {
  std::unique_lock<MapGate> alone(resize_);
  if (held_.load(std::memory_order_acquire) > 0) return false;
  EndParked();
  // Snapshots left open by processes that died (a reader slot in the lock file, never reset)
  // keep the pages freed since from reuse: cleared, the write is tried again before the map
  // grows.
  int dead = 0;
  if (!nolock_ && mdb_reader_check(env_, &dead) == MDB_SUCCESS && dead > 0) return true;
  MDB_envinfo info;
  if (mdb_env_info(env_, &info) == MDB_SUCCESS && info.me_mapsize > map_size_)
    map_size_ = info.me_mapsize;
  size_t limit = MapLimit();
  if (room == Room::kReserve) limit += DeleteReserve(limit);
  if (map_size_ >= limit) return false;
  size_t want = map_size_ >= limit / 2 ? limit : map_size_ * 2;
  if (mdb_env_set_mapsize(env_, want) != MDB_SUCCESS) return false;
  map_size_ = want;
  return true;
}

bool Store::OverLimit() {
  MDB_envinfo info;
  MDB_stat stat;
  if (mdb_env_info(env_, &info) != MDB_SUCCESS || mdb_env_stat(env_, &stat) != MDB_SUCCESS)
    return false;
  // Free pages: each record of LMDB's free database (dbi 0) is a list of page numbers that
  // starts with its length. LMDB lets only a read transaction walk it.
  size_t free_pages = 0;
  MDB_txn* txn = nullptr;
  if (mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn) == MDB_SUCCESS) {
    {
      Cursor cur;
      MDB_val k, d;
      if (cur.Open(txn, 0) == MDB_SUCCESS)
        for (int rc = cur.Get(&k, &d, MDB_FIRST); rc == MDB_SUCCESS; rc = cur.Next(&k, &d)) {
          size_t n = 0;
          if (d.mv_size >= sizeof n) memcpy(&n, d.mv_data, sizeof n);
          free_pages += n;
        }
    }
    mdb_txn_abort(txn);
  }
  const size_t pages = info.me_last_pgno + 1;
  const size_t used = (pages > free_pages ? pages - free_pages : 0) * stat.ms_psize;
  return used >= MapLimit();
}

LSTATUS Store::Flush() {
  // A companion's keys go with the boot: nothing of it is meant to reach the disk.
  if (!writable_ || kind_ == Kind::kVolatile) return ERROR_SUCCESS;
  int rc = mdb_env_sync(env_, 1);
  return StatusFromMdb(rc);
}

LSTATUS Store::NewId(MDB_txn* txn, uint64_t* id) {
  uint64_t next = MetaU64(txn, meta_, "next_id");
  const uint64_t first = kind_ == Kind::kVolatile ? kVolatileIdBit | 1 : kRootId + 1;
  if (next < first) next = first;
  *id = next;
  ++next;
  return StatusFromMdb(PutMeta(txn, meta_, "next_id", &next, sizeof next));
}

LSTATUS Store::LocationOf(MDB_txn* txn, uint64_t id, std::string* loc) {
  std::string k;
  PutId(k, id);
  MDB_val kv{k.size(), k.data()}, d;
  int rc = mdb_get(txn, ids_, &kv, &d);
  if (rc == MDB_NOTFOUND) return ERROR_KEY_DELETED;
  if (rc != MDB_SUCCESS) return StatusFromMdb(rc);
  loc->assign(static_cast<const char*>(d.mv_data), d.mv_size);
  return ERROR_SUCCESS;
}

LSTATUS Store::PutLocation(MDB_txn* txn, uint64_t id, const std::string& loc) {
  std::string k;
  PutId(k, id);
  MDB_val kv{k.size(), k.data()}, d{loc.size(), const_cast<char*>(loc.data())};
  return StatusFromMdb(mdb_put(txn, ids_, &kv, &d, 0));
}

uint64_t FileTimeNow() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 10000000ull + static_cast<uint64_t>(ts.tv_nsec) / 100 +
         116444736000000000ull;
}

}  // namespace vyrwin32::reg
