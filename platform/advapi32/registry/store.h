// store.h: the registry stores on LMDB.
//
// A store is one LMDB environment (a folder holding data.mdb and lock.mdb): the machine's
// store for HKEY_LOCAL_MACHINE, one per user for HKEY_CURRENT_USER. Each process opens a store
// once per path and keeps it for its life; a child that forked without exec never uses its
// parent's environment and opens its own.
//
// Layout (named databases):
//   keys    parent id (8 bytes, big-endian) + folded name  ->  KeyRecord + name as created
//   values  key id (8 bytes, big-endian) + folded name     ->  ValueRecord + name + data
//   ids     key id (8 bytes, big-endian)                    ->  the key's location in keys
//   meta    "format", "next_id", "boot", "epoch"
//
// Volatile keys live in a companion store of their own (Kind::kVolatile), one per boot, in a
// folder beside the durable store's files. It is never synced: it is discarded at the next boot
// anyway, and a system crash is followed by a boot, so its file never needs to survive one. Its
// ids carry kVolatileIdBit, so an id tells which store holds the key; its "shadows" database
// holds, for a durable key with volatile subkeys, what those subkeys change of it (the subkey
// generation and the last write time), so that adding one never writes the durable store.
// A durable key's subkeys are in either store (a durable key that ever had a volatile subkey is
// flagged kKeyVolatileChildren, so that keys without one never look in the companion); a
// volatile key's subkeys are all volatile and in the companion.
// A folded name compares as Win32 compares names (case-insensitively), so a cursor walk over
// one parent's prefix gives its subkeys, or a key's values, in Win32's order; the index walk of
// the enumeration functions is a cursor walk. The root key has id 1 and sits at parent 0 with
// the empty name. Ids are never reused, so a handle that remembers (location, id) notices that
// its key was deleted, even when a key of the same name has been created since.
#ifndef VYRWIN32_ADVAPI32_REGISTRY_STORE_H
#define VYRWIN32_ADVAPI32_REGISTRY_STORE_H

#include <lmdb.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>  // std::shared_lock
#include <string>
#include <string_view>

#include "advapi32/registry/map_gate.h"
#include "advapi32/registry/status.h"
#include "core/core.h"

namespace vyrwin32::reg {

class TransactionWriter;

// Win32's limits, in characters.
constexpr size_t kMaxKeyNameChars = 255;
constexpr size_t kMaxValueNameChars = 16383;
// Win32's deepest key: levels below a root.
constexpr uint32_t kMaxKeyDepth = 512;
// Folded value names up to this length are the whole database key; longer ones keep this
// prefix, a zero byte (never part of a folded name) and a hash of the whole folded name.
constexpr size_t kInlineValueName = 400;

constexpr uint64_t kRootId = 1;
// Ids of keys in a volatile companion store.
constexpr uint64_t kVolatileIdBit = uint64_t{1} << 62;
// Bits 40-61 of a companion's ids come from its boot (2^40 ids a boot).
constexpr int kVolatileBootShift = 40;
constexpr uint64_t kVolatileBootMask = (uint64_t{1} << 22) - 1;
inline bool IsVolatileId(uint64_t id) { return (id & kVolatileIdBit) != 0; }

// KeyRecord flags.
constexpr uint32_t kKeyVolatile = 1;
// A durable key that has had a volatile subkey: its subkeys are looked for in the companion too.
constexpr uint32_t kKeyVolatileChildren = 2;

struct KeyRecord {
  uint64_t id;
  uint32_t flags;
  uint32_t name_len;
  uint64_t write_time;  // FILETIME as one 64-bit count of 100 ns since 1601
  uint64_t child_gen;   // changes whenever a subkey is added or removed
  uint64_t value_gen;   // changes whenever a value is added or removed
};
static_assert(sizeof(KeyRecord) == 40);

struct ValueRecord {
  uint32_t type;
  uint32_t name_len;
};
static_assert(sizeof(ValueRecord) == 8);

// What a durable key's volatile subkeys change of it, kept in the companion.
struct ShadowRecord {
  uint64_t child_gen;
  uint64_t write_time;
};
static_assert(sizeof(ShadowRecord) == 16);

// A key record as read from the store (the name points into the transaction's pages).
struct KeyView {
  KeyRecord rec;
  std::string_view name;
};

// A value record as read from the store (name and data point into the transaction's pages).
struct ValueView {
  DWORD type;
  std::string_view name;
  std::string_view data;
};

// Folds a name for comparison: every character becomes its rank among the upper-cased
// characters of the ANSI code page, so that byte order is Win32's case-insensitive order.
void FoldName(std::string_view name, std::string& out);

// Big-endian 8-byte id, so that byte order is numeric order.
void PutId(std::string& out, uint64_t id);
uint64_t GetId(const void* p);

// The database key of a subkey or a value.
std::string KeyLocation(uint64_t parent, std::string_view name);
std::string ValueLocation(uint64_t key, std::string_view name);
// The same into a buffer the caller keeps (no allocation once it has grown).
void ValueLocationInto(uint64_t key, std::string_view name, std::string* loc);

bool ParseKey(const MDB_val& v, KeyView* out);
bool ParseValue(const MDB_val& v, ValueView* out);
std::string MakeKeyRecord(const KeyRecord& rec, std::string_view name);

// The current time as a FILETIME count.
uint64_t FileTimeNow();

// How far a write may grow the map: up to the limit, or, for a write that frees space (a
// delete), into a reserve past it, so that a full store can still be emptied.
enum class Room { kLimit, kReserve };

class Store {
 public:
  // A durable store holds a root's keys and is synced at every commit; a volatile one is the
  // companion that holds its volatile keys for one boot.
  enum class Kind { kDurable, kVolatile };

  ~Store() = default;

  // The store at the given folder, opened once per process (and again in a forked child).
  // Null when it cannot be opened; *error gives the reason as a Win32 code.
  static std::shared_ptr<Store> Get(const std::string& path, bool private_dir, LSTATUS* error,
                                    Kind kind = Kind::kDurable);

  const std::string& path() const { return path_; }
  bool writable() const { return writable_; }
  Kind kind() const { return kind_; }
  // The companion that holds this durable store's volatile keys for the boot CheckBoot last
  // saw; null when there is none yet (a reader that cannot create it) or it cannot be opened.
  // Companions live as long as the process.
  Store* Companion();
  // The durable store a companion belongs to (null for a durable store).
  Store* owner() const { return owner_; }
  // Why Companion() gave null the last time it could not open the companion.
  LSTATUS CompanionError() const { return companion_error_.load(std::memory_order_relaxed); }
  // The store that holds the key with this id: this one or its companion (possibly null).
  Store* Home(uint64_t id) { return IsVolatileId(id) ? Companion() : this; }
  MDB_dbi shadows() const { return shadows_; }
  bool ForThisProcess() const { return pid_ == getpid_cached(); }

  MDB_dbi keys() const { return keys_; }
  MDB_dbi values() const { return values_; }
  MDB_dbi meta() const { return meta_; }
  MDB_dbi ids() const { return ids_; }

  // The location (keys database key) of the key with the given id.
  LSTATUS LocationOf(MDB_txn* txn, uint64_t id, std::string* loc);
  LSTATUS PutLocation(MDB_txn* txn, uint64_t id, const std::string& loc);

  // Runs fn(txn) -> LSTATUS in one read-only transaction.
  template <class F>
  LSTATUS Read(F&& fn);
  // Runs fn(txn) -> LSTATUS in one write transaction, committed when fn succeeds (aborted, and
  // the write a success, when fn gives kNothingWritten: a write that only needed the store's
  // writer as a lock). fn may run more than once (after the map has grown), so it writes its
  // results only at its end.
  // A store that holds more than its limit (after deletes grew into the reserve) refuses
  // Room::kLimit writes with ERROR_DISK_FULL.
  template <class F>
  LSTATUS Write(F&& fn, Room room = Room::kLimit);

  // Forces what has been committed to disk.
  LSTATUS Flush();

  // Transactions that outlive one call (a registry transaction's snapshot or writer): begun
  // here, ended by the caller, then released. While any is held, this process does not
  // resize the map (LMDB forbids it with transactions open), so writes past it give
  // ERROR_DISK_FULL.
  LSTATUS BeginHeld(unsigned flags, MDB_txn** txn);
  void ReleaseHeld() { held_.fetch_sub(1, std::memory_order_acq_rel); }
  // The one registry transaction of this process that may hold the store's writer. While it
  // is claimed, Write gives ERROR_TRANSACTIONAL_CONFLICT rather than wait for LMDB's writer
  // lock (the thread that is to commit the transaction could be the one waiting).
  bool ClaimWriter() {
    bool expected = false;
    return txn_writer_.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
  }
  void ReleaseWriter() { txn_writer_.store(false, std::memory_order_release); }
  // The thread that begins and ends a claimed writer's LMDB transaction, this durable store's
  // and its companion's (transaction.cpp): made by the first claimant, used only under this
  // store's claim, kept for the process's life.
  TransactionWriter*& ClaimedWriterThread() { return writer_thread_; }
  // Grows the map ahead of a transaction when more than half of it is in use, or when a
  // transaction ran out of room since the last growth (its caller may then try it again).
  void Reserve();
  void RanOutOfRoom() { grow_next_.store(true, std::memory_order_release); }
  MDB_env* env() const { return env_; }

  // When the machine's boot identity is not the one the store last saw: moves to that boot's
  // companion (a writer removes the companions of other boots), and removes volatile keys kept
  // in the durable store itself (by stores of format 1). Called before every operation; cheap
  // when nothing changed.
  void CheckBoot();

  // ERROR_KEY_DELETED when this is a companion whose boot is over (a writer of a later boot
  // retired it before removing its files), else ERROR_SUCCESS; checked by every write to a
  // companion under its writer.
  LSTATUS Usable(MDB_txn* txn);

  // Allocates a new key id inside a write transaction.
  LSTATUS NewId(MDB_txn* txn, uint64_t* id);

  static pid_t getpid_cached();
  // The body of the thread that ends the read snapshots this process's threads kept open
  // between calls for too long (read_cache.cpp); it never returns.
  static void EndStaleReads();
  // Ends every read snapshot this process's threads keep between calls (at exit: the reader
  // slots of a process that ended keep their snapshots until a later process clears them).
  static void EndAllParked();

 private:
  Store() = default;
  LSTATUS Open(const std::string& path);
  // Opens the companion for boot (a writer creates it and removes other boots' companions);
  // called with boot_mu_ held.
  void OpenCompanion(const std::string& boot);
  // Makes a new store's data file when there is none (nothing to do for a store this account
  // cannot write).
  LSTATUS CreateDataFile(const std::string& path);
  // Opens the named databases; create_store sets up a new store in a write transaction.
  // MDB_NOTFOUND when the store is not set up and create_store is false.
  int OpenDatabases(bool create_store);
  LSTATUS Begin(unsigned flags, MDB_txn** txn, std::shared_lock<MapGate>* lock);
  // Read transactions: each thread keeps one per store it reads, left open between calls and
  // taken up again while nothing was committed since (read_cache.cpp).
  LSTATUS BeginRead(MDB_txn** txn, std::shared_lock<MapGate>* lock);
  void EndRead(MDB_txn* txn);
  // Whether txn's snapshot is the store's last commit.
  bool Current(MDB_txn* txn) const;
  // Ends the snapshots this process's threads keep open for this store between calls; called
  // with resize_ held alone (LMDB changes the map's size only with no transaction open).
  void EndParked();
  bool Grow(Room room);
  // Whether the pages in use (all but the free ones) reach the limit.
  bool OverLimit();
  LSTATUS PurgeVolatile(MDB_txn* txn);
  // Moves the key id's subkey generation on (nothing when it is gone).
  LSTATUS BumpGeneration(MDB_txn* txn, uint64_t id);
  // Marks another boot's companion at path retired, then removes its files.
  void RetireCompanion(const std::string& path);
  // Takes the store at path out of the table of stores (it stays open), so that the next Get
  // opens that path afresh.
  static void Forget(const std::string& path);

  // Locks, in the order they are taken: a thread holding one may take only those after it.
  //   1. a registry transaction's own lock (transaction.h), then its writers (the durable
  //      store's first: a transaction whose first change is in the companion takes the durable
  //      store's writer before the companion's);
  //   2. the durable store's LMDB writer (Write, a transaction's writer): CreatePath holds it
  //      while it opens the companion (Companion() takes boot_mu_) and writes it;
  //   3. boot_mu_: never held while waiting for a durable store's writer (CheckBoot reads
  //      and writes the store's boot record without it);
  //   4. the table of stores' lock (store.cpp, held only inside Get and Forget);
  //   5. a companion's LMDB writer (opening a new companion sets it up in a write transaction;
  //      retiring another boot's takes that one's writer, under boot_mu_);
  //   6. resize_ (map_gate.h: shared for each transaction, alone to change the map size;
  //      nothing else is taken while it is held alone, and no thread takes it shared twice).
  // A companion's writer is never held while a durable store's writer or boot_mu_ is taken.
  // The LMDB writers are also taken by other processes; only process-local locks (3, 4, 6)
  // come after a writer, so no cycle can span processes.
  std::string path_;
  Kind kind_ = Kind::kDurable;
  bool private_dir_ = false;
  pid_t pid_ = 0;
  MDB_env* env_ = nullptr;
  MDB_dbi keys_ = 0, values_ = 0, meta_ = 0, ids_ = 0, shadows_ = 0;
  bool writable_ = false;
  bool nolock_ = false;
  size_t map_size_ = 0;
  // Transactions hold it shared; changing the map size needs it alone.
  MapGate resize_;
  std::atomic<int> held_{0};
  std::atomic<bool> txn_writer_{false};
  TransactionWriter* writer_thread_ = nullptr;  // under the claim of txn_writer_
  std::atomic<bool> grow_next_{false};
  std::mutex boot_mu_;
  std::string boot_seen_;
  std::atomic<Store*> companion_{nullptr};
  Store* owner_ = nullptr;      // a companion's durable store (set once, when it is first opened)
  std::string companion_boot_;  // the boot whose companion is wanted (under boot_mu_)
  std::atomic<long long> companion_retry_{0};
  std::atomic<LSTATUS> companion_error_{
      ERROR_FILE_NOT_FOUND};  // a reader's next try to open it (monotonic ms)
};

// The largest a store may grow for writes that add data: VYRWIN32_REGISTRY_MAP_LIMIT (bytes),
// else the default.
size_t MapLimit();

// A Win32 status for an LMDB or errno code (kMapFull for a full map).
LSTATUS StatusFromMdb(int rc);

// The meta database's entries ("format", "next_id", ...).
int GetMeta(MDB_txn* txn, MDB_dbi dbi, const char* name, MDB_val* out);
int PutMeta(MDB_txn* txn, MDB_dbi dbi, const char* name, const void* data, size_t size);
uint64_t MetaU64(MDB_txn* txn, MDB_dbi dbi, const char* name);

template <class F>
LSTATUS Store::Read(F&& fn) {
  std::shared_lock<MapGate> lock;
  MDB_txn* txn = nullptr;
  LSTATUS st = BeginRead(&txn, &lock);
  if (st != ERROR_SUCCESS) return st;
  st = fn(txn);
  EndRead(txn);
  return st == kMapFull ? ERROR_DISK_FULL : st;
}

template <class F>
LSTATUS Store::Write(F&& fn, Room room) {
  if (!writable_) return ERROR_ACCESS_DENIED;
  if (txn_writer_.load(std::memory_order_acquire)) return ERROR_TRANSACTIONAL_CONFLICT;
  for (int attempt = 0;; ++attempt) {
    LSTATUS st;
    {
      std::shared_lock<MapGate> lock;
      MDB_txn* txn = nullptr;
      st = Begin(0, &txn, &lock);
      if (st != ERROR_SUCCESS) return st;
      // The map is larger than the limit only when deletes grew it: other writes may use the
      // free pages below the limit, never the reserve.
      if (room == Room::kLimit && map_size_ > MapLimit() && OverLimit()) {
        mdb_txn_abort(txn);
        return ERROR_DISK_FULL;
      }
      st = kind_ == Kind::kVolatile ? Usable(txn) : ERROR_SUCCESS;
      if (st == ERROR_SUCCESS) st = fn(txn);
      if (st == ERROR_SUCCESS) {
        int rc = mdb_txn_commit(txn);
        if (rc == MDB_SUCCESS) return ERROR_SUCCESS;
        st = StatusFromMdb(rc);
      } else {
        mdb_txn_abort(txn);
        if (st == kNothingWritten) return ERROR_SUCCESS;
      }
    }
    if (st != kMapFull) return st;
    if (attempt > 40 || !Grow(room)) return ERROR_DISK_FULL;
  }
}

}  // namespace vyrwin32::reg

#endif
