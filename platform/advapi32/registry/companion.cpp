// companion.cpp: a durable store's volatile companion for the current boot, and the boot check.
#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <unordered_map>
#include <vector>

#include "advapi32/registry/cursor.h"
#include "advapi32/registry/store.h"
#include "core/machine_access.h"
#include "core/text.h"

namespace vyrwin32::reg {

namespace {

// The companion's folder name for a boot: "volatile." and a hash of the boot identity (which may
// be any text when it comes from VYRWIN32_BOOT_ID).
constexpr char kCompanionPrefix[] = "volatile.";
std::string CompanionName(const std::string& boot) {
  char hex[17];
  snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(Fnv1a(boot)));
  return std::string(kCompanionPrefix) + hex;
}
// A reader that finds no companion tries again at most this often.
constexpr long long kCompanionRetryMs = 500;
// The meta entry that marks a companion whose boot is over.
constexpr char kRetired[] = "retired";

bool BootIs(MDB_txn* txn, MDB_dbi meta, const std::string& boot) {
  MDB_val v;
  return GetMeta(txn, meta, "boot", &v) == MDB_SUCCESS &&
         std::string_view(static_cast<char*>(v.mv_data), v.mv_size) == boot;
}

}  // namespace

LSTATUS Store::Usable(MDB_txn* txn) {
  MDB_val v;
  int rc = GetMeta(txn, meta_, kRetired, &v);
  if (rc == MDB_NOTFOUND) return ERROR_SUCCESS;
  return rc == MDB_SUCCESS ? ERROR_KEY_DELETED : StatusFromMdb(rc);
}

Store* Store::Companion() {
  Store* c = companion_.load(std::memory_order_acquire);
  if (c != nullptr || kind_ != Kind::kDurable) return c;
  // Opened when first needed, so that a process that never meets a volatile key never makes
  // one. A reader cannot make it: it looks again now and then, until a writer has (and a writer
  // that could not open it tries again as often).
  const long long now = static_cast<long long>(GetTickCount64());
  if (now < companion_retry_.load(std::memory_order_relaxed)) return nullptr;
  std::lock_guard<std::mutex> lock(boot_mu_);
  if (companion_.load() == nullptr && !companion_boot_.empty()) {
    OpenCompanion(companion_boot_);
    if (companion_.load() == nullptr) companion_retry_.store(now + kCompanionRetryMs);
  }
  return companion_.load(std::memory_order_acquire);
}

void Store::OpenCompanion(const std::string& boot) {
  const std::string name = CompanionName(boot);
  LSTATUS error = ERROR_SUCCESS;
  std::shared_ptr<Store> c = Get(path_ + "/" + name, private_dir_, &error, Kind::kVolatile);
  if (c == nullptr) companion_error_.store(error, std::memory_order_relaxed);
  if (c != nullptr && c->owner_ == nullptr) c->owner_ = this;  // one durable store per folder
  // Kept for the process's life in the table of stores; handles hold plain pointers.
  companion_.store(c.get(), std::memory_order_release);
  if (c == nullptr || !writable_) return;
  if (!private_dir_) {
    access::SetFileMode(c->path() + "/data.mdb", access::kStoreDataMode);
    access::SetFileMode(c->path() + "/lock.mdb", access::kStoreLockMode);
  }
  // Other boots' companions are of no use any more.
  std::vector<std::string> old;
  if (DIR* dir = opendir(path_.c_str())) {
    while (struct dirent* de = readdir(dir))
      if (strncmp(de->d_name, kCompanionPrefix, strlen(kCompanionPrefix)) == 0 &&
          name != de->d_name)
        old.push_back(path_ + "/" + de->d_name);
    closedir(dir);
  }
  for (const std::string& path : old) RetireCompanion(path);
}

void Store::RetireCompanion(const std::string& path) {
  // A process of that boot may still have it open and write to it: marked retired first, under
  // its writer, so that each of its later writes fails (ERROR_KEY_DELETED) instead of landing in
  // a file nobody can read any more. One this process cannot mark now (its own registry
  // transaction holds the writer) is left for the next boot change.
  LSTATUS error = ERROR_SUCCESS;
  std::shared_ptr<Store> old = Get(path, private_dir_, &error, Kind::kVolatile);
  if (old != nullptr) {
    LSTATUS st = old->Write(
        [&](MDB_txn* txn) -> LSTATUS {
          const char one = 1;
          return StatusFromMdb(PutMeta(txn, old->meta_, kRetired, &one, 1));
        },
        Room::kReserve);
    if (st != ERROR_SUCCESS && st != ERROR_KEY_DELETED) return;
    // Its environment stays open (handles may hold it); a later companion of the same boot is
    // opened afresh.
    Forget(path);
  }
  unlink((path + "/data.mdb").c_str());
  unlink((path + "/lock.mdb").c_str());
  rmdir(path.c_str());
}

void Store::CheckBoot() {
  // Fast path, without lock or allocation: this thread already saw the boot for this store,
  // and the environment has not changed since (unset, VYRWIN32_BOOT_ID gives the kernel's boot
  // id, which cannot change while the process lives).
  struct Seen {
    const Store* store = nullptr;
    uint64_t generation = 0;
  };
  thread_local Seen seen;
  const uint64_t generation = EnvironmentGeneration();
  if (seen.store == this && seen.generation == generation) return;
  const std::string boot = BootId();
  // Until the check below succeeds, every call checks again.
  seen.store = nullptr;
  {
    std::lock_guard<std::mutex> lock(boot_mu_);
    if (boot == boot_seen_) {
      seen = Seen{this, generation};
      return;
    }
    if (companion_boot_ != boot) {
      // Another boot's volatile keys: the companion of this one is opened when first needed.
      companion_.store(nullptr, std::memory_order_release);
      companion_boot_ = boot;
      companion_retry_.store(0);
    }
    if (!writable_) {
      boot_seen_ = boot;
      seen = Seen{this, generation};
      return;
    }
  }
  // The store's record of its boot is read and written without boot_mu_ (the lock order in
  // store.h: a writer may take boot_mu_, so boot_mu_ is never held while waiting for the
  // writer). Mostly the store has seen this boot already: a read says so without waiting.
  bool same = false;
  Read([&](MDB_txn* txn) -> LSTATUS {
    same = BootIs(txn, meta_, boot);
    return ERROR_SUCCESS;
  });
  LSTATUS st =
      same ? ERROR_SUCCESS
           : Write(
                 [&](MDB_txn* txn) -> LSTATUS {
                   if (BootIs(txn, meta_, boot)) return kNothingWritten;
                   LSTATUS s = PurgeVolatile(txn);
                   if (s != ERROR_SUCCESS) return s;
                   return StatusFromMdb(PutMeta(txn, meta_, "boot", boot.data(), boot.size()));
                 },
                 Room::kReserve);
  // On failure the check runs again with the next call.
  if (st != ERROR_SUCCESS) return;
  std::lock_guard<std::mutex> lock(boot_mu_);
  // Another thread may have moved to a later boot meanwhile: that one's check stands.
  if (companion_boot_ == boot) boot_seen_ = boot;
  seen = Seen{this, generation};
}

namespace {

// The volatile keys a store of format 1 holds: (location, id) of each.
LSTATUS FindVolatile(MDB_txn* txn, MDB_dbi keys,
                     std::vector<std::pair<std::string, uint64_t>>* doomed) {
  Cursor cur;
  int rc = cur.Open(txn, keys);
  if (rc != MDB_SUCCESS) return StatusFromMdb(rc);
  MDB_val k, d;
  for (rc = cur.Get(&k, &d, MDB_FIRST); rc == MDB_SUCCESS; rc = cur.Next(&k, &d)) {
    KeyView kv;
    if (ParseKey(d, &kv) && (kv.rec.flags & kKeyVolatile) != 0)
      doomed->emplace_back(std::string(static_cast<char*>(k.mv_data), k.mv_size), kv.rec.id);
  }
  return rc == MDB_NOTFOUND ? ERROR_SUCCESS : StatusFromMdb(rc);
}

}  // namespace

LSTATUS Store::PurgeVolatile(MDB_txn* txn) {
  // Volatile keys only have volatile subkeys, so removing every volatile record (and the
  // values below it) removes whole volatile trees.
  std::vector<std::pair<std::string, uint64_t>> doomed;
  LSTATUS st = FindVolatile(txn, keys_, &doomed);
  if (st != ERROR_SUCCESS || doomed.empty()) return st;
  {
    Cursor values;
    int rc = values.Open(txn, values_);
    for (const auto& [loc, id] : doomed) {
      std::string prefix;
      PutId(prefix, id);
      if (rc == MDB_SUCCESS) rc = DeletePrefix(values, prefix);
    }
    if (rc != MDB_SUCCESS) return StatusFromMdb(rc);
  }
  for (const auto& [loc, id] : doomed) {
    MDB_val lk{loc.size(), const_cast<char*>(loc.data())};
    int rc = mdb_del(txn, keys_, &lk, nullptr);
    if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) return StatusFromMdb(rc);
    std::string ik;
    PutId(ik, id);
    MDB_val ikv{ik.size(), ik.data()};
    rc = mdb_del(txn, ids_, &ikv, nullptr);
    if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) return StatusFromMdb(rc);
  }
  // The parents that stay move one generation on, so open enumerations notice. The epoch is
  // kept counting for stores of the older version.
  std::unordered_map<uint64_t, bool> gone;
  for (const auto& [loc, id] : doomed) gone[id] = true;
  for (const auto& [loc, id] : doomed) {
    const uint64_t parent = GetId(loc.data());
    if (gone.count(parent) != 0) continue;
    gone[parent] = true;  // once each
    st = BumpGeneration(txn, parent);
    if (st != ERROR_SUCCESS) return st;
  }
  uint64_t epoch = MetaU64(txn, meta_, "epoch") + 1;
  return StatusFromMdb(PutMeta(txn, meta_, "epoch", &epoch, sizeof epoch));
}

LSTATUS Store::BumpGeneration(MDB_txn* txn, uint64_t id) {
  std::string ploc;
  LSTATUS st = LocationOf(txn, id, &ploc);
  if (st == ERROR_KEY_DELETED) return ERROR_SUCCESS;
  if (st != ERROR_SUCCESS) return st;
  MDB_val pk{ploc.size(), ploc.data()}, pd;
  int rc = mdb_get(txn, keys_, &pk, &pd);
  if (rc == MDB_NOTFOUND) return ERROR_SUCCESS;
  if (rc != MDB_SUCCESS) return StatusFromMdb(rc);
  KeyView pv;
  if (!ParseKey(pd, &pv)) return ERROR_REGISTRY_CORRUPT;
  KeyRecord rec = pv.rec;
  rec.child_gen++;
  std::string data = MakeKeyRecord(rec, pv.name);
  MDB_val nd{data.size(), data.data()};
  return StatusFromMdb(mdb_put(txn, keys_, &pk, &nd, 0));
}

}  // namespace vyrwin32::reg
