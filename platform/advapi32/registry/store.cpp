// store.cpp: opening the LMDB stores, transactions, map growth, boot identity.
#include "advapi32/registry/store.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "core/machine_access.h"

namespace vyrwin32::reg {

namespace {

constexpr size_t kInitialMap = size_t{1} << 20;
#if UINTPTR_MAX > 0xffffffffu
constexpr size_t kDefaultMapLimit = size_t{16} << 30;
#else
constexpr size_t kDefaultMapLimit = size_t{1} << 30;
#endif
constexpr uint32_t kFormat = 1;

// The largest map a store may grow to: VYRWIN32_REGISTRY_MAP_LIMIT (bytes), else the default.
size_t MapLimit() {
  if (const char* s = getenv("VYRWIN32_REGISTRY_MAP_LIMIT"); s != nullptr && *s != '\0') {
    char* end = nullptr;
    unsigned long long v = strtoull(s, &end, 10);
    if (end != s && v >= 65536) return static_cast<size_t>(v);
  }
  return kDefaultMapLimit;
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

std::string g_kernel_boot;
pthread_once_t g_boot_once = PTHREAD_ONCE_INIT;
void ReadKernelBoot() {
  // BootId() prefers VYRWIN32_BOOT_ID; read the kernel's with the variable out of the way is
  // not possible without changing the environment, so take /proc directly here.
  FILE* f = fopen("/proc/sys/kernel/random/boot_id", "re");
  char buf[128] = {0};
  if (f != nullptr) {
    if (fgets(buf, sizeof buf, f) == nullptr) buf[0] = '\0';
    fclose(f);
  }
  std::string id(buf);
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
  g_kernel_boot = id.empty() ? std::string("unknown-boot") : id;
}

int MdbGetMeta(MDB_txn* txn, MDB_dbi dbi, const char* name, MDB_val* out) {
  MDB_val k{strlen(name), const_cast<char*>(name)};
  return mdb_get(txn, dbi, &k, out);
}

int MdbPutMeta(MDB_txn* txn, MDB_dbi dbi, const char* name, const void* data, size_t size) {
  MDB_val k{strlen(name), const_cast<char*>(name)};
  MDB_val v{size, const_cast<void*>(data)};
  return mdb_put(txn, dbi, &k, &v, 0);
}

uint64_t MetaU64(MDB_txn* txn, MDB_dbi dbi, const char* name) {
  MDB_val v;
  uint64_t n = 0;
  if (MdbGetMeta(txn, dbi, name, &v) == MDB_SUCCESS && v.mv_size == sizeof n)
    memcpy(&n, v.mv_data, sizeof n);
  return n;
}

}  // namespace

std::string CurrentBootId() {
  if (const char* b = getenv("VYRWIN32_BOOT_ID"); b != nullptr && *b != '\0') return b;
  pthread_once(&g_boot_once, ReadKernelBoot);
  return g_kernel_boot;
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

std::shared_ptr<Store> Store::Get(const std::string& path, bool private_dir, LSTATUS* error) {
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
  if (!MakeDirs(path, private_dir ? 0700 : 0755)) {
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

LSTATUS Store::Open(const std::string& path) {
  path_ = path;
  map_size_ = std::min(kInitialMap, MapLimit());
  // Read-write first; a store that belongs to someone else is opened for reading only, always
  // through the lock file's reader table: without it the writer would reuse pages a reader
  // still reads (torn reads, aborts). Who may not use the lock file may not read the store.
  const unsigned modes[] = {MDB_NOSYNC, MDB_RDONLY};
  int rc = EACCES;
  for (unsigned flags : modes) {
    int r = mdb_env_create(&env_);
    if (r != MDB_SUCCESS) return StatusFromMdb(r);
    mdb_env_set_maxdbs(env_, 8);
    mdb_env_set_maxreaders(env_, 1022);
    mdb_env_set_mapsize(env_, map_size_);
    // Files: only the owner may write the data (modes are set explicitly once open).
    rc = mdb_env_open(env_, path.c_str(), flags, 0640);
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

  MDB_txn* txn = nullptr;
  rc = mdb_txn_begin(env_, nullptr, writable_ ? 0 : MDB_RDONLY, &txn);
  if (rc == MDB_MAP_RESIZED) {
    mdb_env_set_mapsize(env_, 0);
    rc = mdb_txn_begin(env_, nullptr, writable_ ? 0 : MDB_RDONLY, &txn);
  }
  if (rc != MDB_SUCCESS) return StatusFromMdb(rc);
  const unsigned create = writable_ ? MDB_CREATE : 0;
  rc = mdb_dbi_open(txn, "keys", create, &keys_);
  if (rc == MDB_SUCCESS) rc = mdb_dbi_open(txn, "values", create, &values_);
  if (rc == MDB_SUCCESS) rc = mdb_dbi_open(txn, "meta", create, &meta_);
  if (rc == MDB_SUCCESS) rc = mdb_dbi_open(txn, "ids", create, &ids_);
  if (rc == MDB_SUCCESS && writable_) {
    MDB_val v;
    if (MdbGetMeta(txn, meta_, "format", &v) == MDB_NOTFOUND) {
      // A new store: the root key and the counters.
      uint64_t next = kRootId + 1;
      KeyRecord root{kRootId, 0, 0, FileTimeNow(), 1, 1};
      std::string loc = KeyLocation(0, std::string_view());
      std::string rec = MakeKeyRecord(root, std::string_view());
      MDB_val k{loc.size(), loc.data()}, d{rec.size(), rec.data()};
      std::string boot = CurrentBootId();
      uint64_t epoch = 1;
      rc = mdb_put(txn, keys_, &k, &d, 0);
      std::string root_id;
      PutId(root_id, kRootId);
      MDB_val ik{root_id.size(), root_id.data()}, il{loc.size(), loc.data()};
      if (rc == MDB_SUCCESS) rc = mdb_put(txn, ids_, &ik, &il, 0);
      if (rc == MDB_SUCCESS) rc = MdbPutMeta(txn, meta_, "next_id", &next, sizeof next);
      if (rc == MDB_SUCCESS) rc = MdbPutMeta(txn, meta_, "boot", boot.data(), boot.size());
      if (rc == MDB_SUCCESS) rc = MdbPutMeta(txn, meta_, "epoch", &epoch, sizeof epoch);
      if (rc == MDB_SUCCESS) rc = MdbPutMeta(txn, meta_, "format", &kFormat, sizeof kFormat);
    } else if (v.mv_size != sizeof kFormat || memcmp(v.mv_data, &kFormat, sizeof kFormat) != 0) {
      rc = MDB_VERSION_MISMATCH;
    }
  }
  if (rc == MDB_SUCCESS) {
    // Committed even when read-only: database handles opened in an aborted transaction close.
    rc = mdb_txn_commit(txn);
    // Written once, so that a new store exists on disk before anyone relies on it.
    if (rc == MDB_SUCCESS && writable_) mdb_env_sync(env_, 1);
  } else {
    mdb_txn_abort(txn);
  }
  return StatusFromMdb(rc);
}

LSTATUS Store::Begin(unsigned flags, MDB_txn** txn, std::shared_lock<std::shared_mutex>* lock) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    *lock = std::shared_lock<std::shared_mutex>(resize_);
    int rc = mdb_txn_begin(env_, nullptr, flags, txn);
    if (rc == MDB_SUCCESS) return ERROR_SUCCESS;
    lock->unlock();
    if (rc == MDB_MAP_RESIZED) {
      // Another process grew the map: adopt its size.
      std::unique_lock<std::shared_mutex> alone(resize_);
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

namespace {

// The read transaction a thread keeps between calls, for one store at a time.
struct ReadSlot {
  pid_t pid = 0;
  const Store* store = nullptr;
  MDB_txn* txn = nullptr;
  ~ReadSlot() {
    // A slot inherited through fork belongs to the parent's environment: left alone.
    if (txn != nullptr && pid == g_pid) mdb_txn_abort(txn);
  }
};
thread_local ReadSlot t_read;

}  // namespace

LSTATUS Store::BeginRead(MDB_txn** txn, std::shared_lock<std::shared_mutex>* lock) {
  const pid_t pid = getpid_cached();
  if (t_read.txn != nullptr && t_read.pid == pid && t_read.store == this) {
    *lock = std::shared_lock<std::shared_mutex>(resize_);
    if (mdb_txn_renew(t_read.txn) == MDB_SUCCESS) {
      *txn = t_read.txn;
      return ERROR_SUCCESS;
    }
    lock->unlock();
  }
  if (t_read.txn != nullptr && t_read.pid == pid) mdb_txn_abort(t_read.txn);
  t_read = ReadSlot();
  LSTATUS st = Begin(MDB_RDONLY, txn, lock);
  if (st == ERROR_SUCCESS) {
    t_read.pid = pid;
    t_read.store = this;
    t_read.txn = *txn;
  }
  return st;
}

void Store::EndRead(MDB_txn* txn) {
  if (txn == t_read.txn)
    mdb_txn_reset(txn);
  else
    mdb_txn_abort(txn);
}

bool Store::Grow() {
  std::unique_lock<std::shared_mutex> alone(resize_);
  MDB_envinfo info;
  if (mdb_env_info(env_, &info) == MDB_SUCCESS && info.me_mapsize > map_size_)
    map_size_ = info.me_mapsize;
  const size_t limit = MapLimit();
  if (map_size_ >= limit) return false;
  size_t want = map_size_ >= limit / 2 ? limit : map_size_ * 2;
  if (mdb_env_set_mapsize(env_, want) != MDB_SUCCESS) return false;
  map_size_ = want;
  return true;
}

LSTATUS Store::Flush() {
  if (!writable_) return ERROR_SUCCESS;
  int rc = mdb_env_sync(env_, 1);
  return StatusFromMdb(rc);
}

LSTATUS Store::NewId(MDB_txn* txn, uint64_t* id) {
  uint64_t next = MetaU64(txn, meta_, "next_id");
  if (next <= kRootId) next = kRootId + 1;
  *id = next;
  ++next;
  return StatusFromMdb(MdbPutMeta(txn, meta_, "next_id", &next, sizeof next));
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

uint64_t Store::Epoch(MDB_txn* txn) { return MetaU64(txn, meta_, "epoch"); }

void Store::CheckBoot() {
  // Fast path, without lock or allocation: this thread already saw this boot for this store.
  struct Seen {
    const Store* store = nullptr;
    std::string boot;
  };
  thread_local Seen seen;
  const char* env = getenv("VYRWIN32_BOOT_ID");
  if (env == nullptr || *env == '\0') {
    pthread_once(&g_boot_once, ReadKernelBoot);
    env = g_kernel_boot.c_str();
  }
  if (seen.store == this && seen.boot == env) return;
  std::string boot(env);
  std::lock_guard<std::mutex> lock(boot_mu_);
  if (boot == boot_seen_) {
    seen.store = this;
    seen.boot = boot;
    return;
  }
  if (boot == boot_seen_) return;
  if (!writable_) {
    boot_seen_ = boot;
    seen.store = this;
    seen.boot = boot;
    return;
  }
  LSTATUS st = Write([&](MDB_txn* txn) -> LSTATUS {
    MDB_val v;
    int rc = MdbGetMeta(txn, meta_, "boot", &v);
    if (rc == MDB_SUCCESS && std::string_view(static_cast<char*>(v.mv_data), v.mv_size) == boot)
      return ERROR_SUCCESS;
    LSTATUS s = PurgeVolatile(txn);
    if (s != ERROR_SUCCESS) return s;
    return StatusFromMdb(MdbPutMeta(txn, meta_, "boot", boot.data(), boot.size()));
  });
  // On failure the check runs again with the next call.
  if (st == ERROR_SUCCESS) {
    boot_seen_ = boot;
    seen.store = this;
    seen.boot = boot;
  }
}

LSTATUS Store::PurgeVolatile(MDB_txn* txn) {
  // Volatile keys only have volatile subkeys, so removing every volatile record (and the
  // values below it) removes whole volatile trees.
  std::vector<std::pair<std::string, uint64_t>> doomed;
  MDB_cursor* cur = nullptr;
  int rc = mdb_cursor_open(txn, keys_, &cur);
  if (rc != MDB_SUCCESS) return StatusFromMdb(rc);
  MDB_val k, d;
  for (rc = mdb_cursor_get(cur, &k, &d, MDB_FIRST); rc == MDB_SUCCESS;
       rc = mdb_cursor_get(cur, &k, &d, MDB_NEXT)) {
    KeyView kv;
    if (ParseKey(d, &kv) && (kv.rec.flags & kKeyVolatile) != 0)
      doomed.emplace_back(std::string(static_cast<char*>(k.mv_data), k.mv_size), kv.rec.id);
  }
  mdb_cursor_close(cur);
  if (rc != MDB_NOTFOUND) return StatusFromMdb(rc);
  if (doomed.empty()) return ERROR_SUCCESS;

  rc = mdb_cursor_open(txn, values_, &cur);
  if (rc != MDB_SUCCESS) return StatusFromMdb(rc);
  for (const auto& [loc, id] : doomed) {
    std::string prefix;
    PutId(prefix, id);
    MDB_val pk{prefix.size(), prefix.data()};
    k = pk;
    rc = mdb_cursor_get(cur, &k, &d, MDB_SET_RANGE);
    while (rc == MDB_SUCCESS && k.mv_size >= 8 && memcmp(k.mv_data, prefix.data(), 8) == 0) {
      rc = mdb_cursor_del(cur, 0);
      if (rc != MDB_SUCCESS) break;
      rc = mdb_cursor_get(cur, &k, &d, MDB_GET_CURRENT);
    }
    if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND && rc != EINVAL) {
      mdb_cursor_close(cur);
      return StatusFromMdb(rc);
    }
  }
  mdb_cursor_close(cur);
  for (const auto& [loc, id] : doomed) {
    MDB_val lk{loc.size(), const_cast<char*>(loc.data())};
    rc = mdb_del(txn, keys_, &lk, nullptr);
    if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) return StatusFromMdb(rc);
    std::string ik;
    PutId(ik, id);
    MDB_val ikv{ik.size(), ik.data()};
    rc = mdb_del(txn, ids_, &ikv, nullptr);
    if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) return StatusFromMdb(rc);
  }
  // Parents are not touched; the epoch tells every open enumeration that indexes moved.
  uint64_t epoch = MetaU64(txn, meta_, "epoch") + 1;
  return StatusFromMdb(MdbPutMeta(txn, meta_, "epoch", &epoch, sizeof epoch));
}

uint64_t FileTimeNow() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 10000000ull + static_cast<uint64_t>(ts.tv_nsec) / 100 +
         116444736000000000ull;
}

}  // namespace vyrwin32::reg
