// registry.cpp: the Reg* functions on the LMDB stores; key handles live in the platform's handle
// table (core/handles.cpp).
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "advapi32/registry/store.h"
#include "advapi32/registry/transaction.h"
#include "core/machine_access.h"

namespace vyrwin32::reg {
namespace {

enum class Root { Machine, User };

// What an enumeration position depends on: the key's generation (and, for a durable key's
// subkeys, that of its volatile subkeys and the companion they are in).
struct EnumTag {
  uint64_t gen = 0;
  uint64_t vgen = 0;
  const Store* companion = nullptr;
  bool operator==(const EnumTag&) const = default;
};

// The position of the last enumeration step on one handle, so that walking a key by index
// costs one cursor step per call. Valid only while its tag is the key's.
struct EnumCache {
  bool valid = false;
  EnumTag tag;
  DWORD index = 0;
  std::string at;
};

// An open key: an object of the platform's handle table, so that key handles and kernel
// handles never share a value.
struct KeyObject : public KernelObject {
  const char* KindName() const override { return "Key"; }
  Root root;
  std::string store_path;
  // Stores live as long as the process, so a plain pointer is enough; it is replaced (under
  // mu) when a forked child first uses the handle.
  std::atomic<Store*> store{nullptr};
  uint64_t id;
  std::string loc;
  uint32_t depth;  // levels below the root (keys never move, so it never changes)
  REGSAM access;
  // The transaction the handle was opened in (null outside one): every call through the
  // handle, and every key opened or created below it, belongs to it.
  std::shared_ptr<Transaction> txn;
  std::mutex mu;  // guards store (replaced after fork) and the caches
  EnumCache subkeys;
  EnumCache values;
};

// What a call works on: an open handle's key or a predefined root.
struct Ref {
  Store* store = nullptr;          // the root's durable store
  Store* home = nullptr;           // the store that holds the key: store, or its companion
  std::shared_ptr<KeyObject> obj;  // null for a predefined root
  Root root = Root::Machine;
  uint64_t id = kRootId;
  const std::string* loc = nullptr;
  uint32_t depth = 0;
  REGSAM access = 0;
  std::shared_ptr<Transaction> txn;  // null outside a transaction
  bool predefined() const { return obj == nullptr; }
};

// Runs fn(txn) on store s (ref's root's durable store or its companion) where ref's calls
// belong: its transaction, else one LMDB transaction of its own.
template <class F>
LSTATUS ReadIn(const Ref& ref, Store* s, F&& fn) {
  if (ref.txn != nullptr) return ref.txn->Read(s, std::forward<F>(fn));
  return s->Read(std::forward<F>(fn));
}
template <class F>
LSTATUS WriteIn(const Ref& ref, Store* s, F&& fn, Room room = Room::kLimit) {
  if (ref.txn != nullptr) return ref.txn->Write(s, std::forward<F>(fn));
  return s->Write(std::forward<F>(fn), room);
}
// The same on the store that holds ref's key.
template <class F>
LSTATUS ReadIn(const Ref& ref, F&& fn) {
  return ReadIn(ref, ref.home, std::forward<F>(fn));
}
template <class F>
LSTATUS WriteIn(const Ref& ref, F&& fn, Room room = Room::kLimit) {
  return WriteIn(ref, ref.home, std::forward<F>(fn), room);
}

constexpr REGSAM kWriteRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;

const std::string& RootLocation() {
  static const std::string loc = KeyLocation(0, std::string_view());
  return loc;
}

// --- key handles: entries of the platform's one handle table ----------------------------------

HKEY InsertKey(std::shared_ptr<KeyObject> obj) {
  return reinterpret_cast<HKEY>(InsertHandle(std::move(obj), false));
}

std::shared_ptr<KeyObject> LookupKey(HKEY h) {
  std::shared_ptr<KernelObject> obj = LookupHandle(reinterpret_cast<HANDLE>(h));
  auto* key = dynamic_cast<KeyObject*>(obj.get());
  if (key == nullptr) return nullptr;
  // The same ownership, without a second count.
  return std::shared_ptr<KeyObject>(std::move(obj), key);
}

// Closes h when it is a key handle (another kind of handle is not closed by RegCloseKey).
bool RemoveKey(HKEY h) {
  if (LookupKey(h) == nullptr) return false;
  return RemoveHandle(reinterpret_cast<HANDLE>(h));
}

// --- stores of the current machine ---------------------------------------------------------

// The folder of a root's store on the current machine (VYRWIN32_ROOT as it is now, read on
// every call, so that a process can move to another machine): HKLM's in the machine folder,
// HKCU's where the access model keeps the calling account's (core/machine_access.h).
LSTATUS StorePath(Root root, std::string* path) {
  return static_cast<LSTATUS>(root == Root::Machine
                                  ? access::MachineFolder("registry/machine", path)
                                  : access::UserStoreFolder(path));
}

struct RootCache {
  std::string env;
  bool valid = false;
  pid_t pid = 0;
  std::shared_ptr<Store> store;
};

LSTATUS RootStore(Root root, Store** out) {
  thread_local RootCache cache[2];
  RootCache& c = cache[root == Root::Machine ? 0 : 1];
  const char* env = getenv("VYRWIN32_ROOT");
  std::string_view now = env != nullptr ? std::string_view(env) : std::string_view();
  pid_t pid = Store::getpid_cached();
  if (c.valid && c.pid == pid && c.env == now && c.store->ForThisProcess()) {
    *out = c.store.get();
    return ERROR_SUCCESS;
  }
  std::string path;
  LSTATUS st = StorePath(root, &path);
  if (st != ERROR_SUCCESS) return st;
  auto store = Store::Get(path, root == Root::User, &st);
  if (store == nullptr) return st;
  c.env.assign(now);
  c.valid = true;
  c.pid = pid;
  c.store = store;
  *out = store.get();
  return ERROR_SUCCESS;
}

// What h names; txn, when given, is the transaction the call belongs to (else the handle's).
LSTATUS Resolve(HKEY h, Ref* ref, std::shared_ptr<Transaction> txn = nullptr) {
  if (h == HKEY_LOCAL_MACHINE || h == HKEY_CURRENT_USER) {
    ref->txn = std::move(txn);
    ref->root = h == HKEY_LOCAL_MACHINE ? Root::Machine : Root::User;
    ref->id = kRootId;
    ref->loc = &RootLocation();
    ref->access = KEY_ALL_ACCESS;
    LSTATUS st = RootStore(ref->root, &ref->store);
    if (st != ERROR_SUCCESS) return st;
  } else {
    auto obj = LookupKey(h);
    if (obj == nullptr) return ERROR_INVALID_HANDLE;
    ref->store = obj->store.load(std::memory_order_acquire);
    if (!ref->store->ForThisProcess()) {
      // A handle inherited through fork reaches the store through this process's own
      // environment.
      std::lock_guard<std::mutex> lock(obj->mu);
      if (!obj->store.load()->ForThisProcess()) {
        LSTATUS st = ERROR_SUCCESS;
        auto store = Store::Get(obj->store_path, obj->root == Root::User, &st);
        if (store == nullptr) return st;
        obj->store.store(store.get(), std::memory_order_release);
        obj->subkeys.valid = obj->values.valid = false;
      }
      ref->store = obj->store.load();
    }
    ref->root = obj->root;
    ref->id = obj->id;
    ref->loc = &obj->loc;
    ref->access = obj->access;
    ref->depth = obj->depth;
    ref->txn = txn != nullptr ? std::move(txn) : obj->txn;
    ref->obj = std::move(obj);
  }
  ref->store->CheckBoot();
  ref->home = ref->store->Home(ref->id);
  // A volatile key whose companion is gone went with the boot it belonged to.
  return ref->home != nullptr ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

HKEY NewHandle(const Ref& base, uint64_t id, std::string loc, uint32_t levels, REGSAM access) {
  auto obj = std::make_shared<KeyObject>();
  obj->root = base.root;
  obj->store.store(base.store);
  obj->store_path = base.store->path();
  obj->id = id;
  obj->loc = std::move(loc);
  obj->depth = base.depth + levels;
  obj->access = access;
  obj->txn = base.txn;
  return InsertKey(std::move(obj));
}

REGSAM MapAccess(REGSAM sam, bool writable) {
  REGSAM a = sam & ~static_cast<REGSAM>(KEY_WOW64_RES);
  if (a & GENERIC_READ) a |= KEY_READ;
  if (a & GENERIC_WRITE) a |= KEY_WRITE;
  if (a & GENERIC_EXECUTE) a |= KEY_EXECUTE;
  if (a & GENERIC_ALL) a |= KEY_ALL_ACCESS;
  if (a & MAXIMUM_ALLOWED) a |= writable ? KEY_ALL_ACCESS : KEY_READ;
  return a & ~static_cast<REGSAM>(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL |
                                  MAXIMUM_ALLOWED);
}

// --- keys inside a transaction ----------------------------------------------------------

// The record of the key a Ref names; ERROR_KEY_DELETED once it is gone.
LSTATUS LoadKey(Store& s, MDB_txn* txn, uint64_t id, const std::string& loc, KeyView* kv) {
  MDB_val k{loc.size(), const_cast<char*>(loc.data())}, d;
  int rc = mdb_get(txn, s.keys(), &k, &d);
  if (rc == MDB_NOTFOUND) return id == kRootId ? ERROR_REGISTRY_CORRUPT : ERROR_KEY_DELETED;
  if (rc != MDB_SUCCESS) return StatusFromMdb(rc);
  if (!ParseKey(d, kv)) return ERROR_REGISTRY_CORRUPT;
  if (kv->rec.id != id) return ERROR_KEY_DELETED;
  return ERROR_SUCCESS;
}

// Splits off the next component of a subkey path; false when none is left. A run of
// backslashes separates two components as a single one does, and trailing ones end the path.
bool NextComponent(std::string_view& rest, std::string_view* comp) {
  const size_t start = rest.find_first_not_of('\\');
  if (start == std::string_view::npos) {
    rest = std::string_view();
    return false;
  }
  rest.remove_prefix(start);
  const size_t end = rest.find('\\');
  *comp = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  return true;
}

// A path that starts with a backslash is malformed (ERROR_BAD_PATHNAME). A level longer than
// a key name may be is an invalid parameter when creating; opening and deleting refuse only a
// level of 257 characters or more (ERROR_INVALID_PARAMETER, as Win32), and do not find one of
// 256. On success *levels is the number of levels in the path.
LSTATUS CheckPath(std::string_view path, bool creating, uint32_t* levels) {
  if (!path.empty() && path[0] == '\\') return ERROR_BAD_PATHNAME;
  const size_t longest = creating ? kMaxKeyNameChars : kMaxKeyNameChars + 1;
  std::string_view rest = path, comp;
  uint32_t n = 0;
  while (NextComponent(rest, &comp)) {
    if (comp.size() > longest) return ERROR_INVALID_PARAMETER;
    ++n;
  }
  *levels = n;
  return ERROR_SUCCESS;
}

// Follows *rest from the key *id (at *loc, record *kv) as far as store s holds the keys on the
// way. On return *id, *loc and *kv name the last key reached and *rest is what is left of the
// path from the first level s does not hold (empty when it held them all).
LSTATUS WalkIn(Store& s, MDB_txn* txn, uint64_t* id, std::string* loc, KeyView* kv,
               std::string_view* rest) {
  // Locations are built in buffers the thread keeps (no allocation once they have grown);
  // *loc takes the key reached's once, at the end.
  thread_local std::string next, found;
  bool moved = false;
  for (;;) {
    const std::string_view before = *rest;
    std::string_view comp;
    if (!NextComponent(*rest, &comp)) break;
    if (comp.size() > kMaxKeyNameChars) return ERROR_FILE_NOT_FOUND;
    next.clear();
    PutId(next, *id);
    FoldName(comp, next);
    MDB_val k{next.size(), next.data()}, d;
    int rc = mdb_get(txn, s.keys(), &k, &d);
    if (rc == MDB_NOTFOUND) {
      *rest = before;
      break;
    }
    if (rc != MDB_SUCCESS) return StatusFromMdb(rc);
    if (!ParseKey(d, kv)) return ERROR_REGISTRY_CORRUPT;
    *id = kv->rec.id;
    found.swap(next);
    moved = true;
  }
  if (moved) loc->assign(found);
  return ERROR_SUCCESS;
}

// Follows a checked path from ref's key through its root's durable store and, below a durable
// key that has had volatile subkeys, the companion. On success *id and *loc name the key
// reached (ref's own key for an empty path); a key on the way that is gone gives
// ERROR_KEY_DELETED for ref's own key, ERROR_FILE_NOT_FOUND for the others.
LSTATUS WalkBoth(const Ref& ref, std::string_view path, uint64_t* id, std::string* loc) {
  *id = ref.id;
  *loc = *ref.loc;
  std::string_view rest = path;
  if (!IsVolatileId(ref.id)) {
    bool below = false;
    LSTATUS st = ReadIn(ref, ref.store, [&](MDB_txn* txn) -> LSTATUS {
      KeyView kv;
      LSTATUS r = LoadKey(*ref.store, txn, *id, *loc, &kv);
      if (r == ERROR_SUCCESS) r = WalkIn(*ref.store, txn, id, loc, &kv, &rest);
      if (r != ERROR_SUCCESS || rest.empty()) return r;
      if ((kv.rec.flags & kKeyVolatileChildren) == 0) return ERROR_FILE_NOT_FOUND;
      below = true;
      return ERROR_SUCCESS;
    });
    if (st != ERROR_SUCCESS || !below) return st;
  }
  Store* c = ref.store->Companion();
  if (c == nullptr) return ERROR_FILE_NOT_FOUND;
  const bool from_volatile = IsVolatileId(*id);
  return ReadIn(ref, c, [&](MDB_txn* txn) -> LSTATUS {
    KeyView kv;
    LSTATUS r = from_volatile ? LoadKey(*c, txn, *id, *loc, &kv) : ERROR_SUCCESS;
    if (r == ERROR_SUCCESS) r = WalkIn(*c, txn, id, loc, &kv, &rest);
    if (r != ERROR_SUCCESS) return r;
    return rest.empty() ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
}

// What a durable key's volatile subkeys changed of it (zeros when it has none in c).
LSTATUS ReadShadow(Store& c, MDB_txn* txn, uint64_t id, ShadowRecord* out) {
  std::string k;
  PutId(k, id);
  MDB_val kv{k.size(), k.data()}, d;
  *out = ShadowRecord{0, 0};
  int rc = mdb_get(txn, c.shadows(), &kv, &d);
  if (rc == MDB_NOTFOUND) return ERROR_SUCCESS;
  if (rc != MDB_SUCCESS) return StatusFromMdb(rc);
  if (d.mv_size != sizeof *out) return ERROR_REGISTRY_CORRUPT;
  memcpy(out, d.mv_data, sizeof *out);
  return ERROR_SUCCESS;
}

// A volatile subkey of the durable key id was added or removed: its generation moves on.
LSTATUS BumpShadow(Store& c, MDB_txn* txn, uint64_t id, uint64_t now) {
  ShadowRecord sh;
  LSTATUS r = ReadShadow(c, txn, id, &sh);
  if (r != ERROR_SUCCESS) return r;
  sh.child_gen++;
  sh.write_time = now;
  std::string k;
  PutId(k, id);
  MDB_val kv{k.size(), k.data()}, d{sizeof sh, &sh};
  return StatusFromMdb(mdb_put(txn, c.shadows(), &kv, &d, 0));
}

LSTATUS PutKey(Store& s, MDB_txn* txn, const std::string& loc, const KeyRecord& rec,
               std::string_view name) {
  std::string data = MakeKeyRecord(rec, name);
  MDB_val k{loc.size(), const_cast<char*>(loc.data())}, d{data.size(), data.data()};
  return StatusFromMdb(mdb_put(txn, s.keys(), &k, &d, 0));
}

bool SamePrefix(const MDB_val& k, const std::string& prefix) {
  return k.mv_size >= prefix.size() && memcmp(k.mv_data, prefix.data(), prefix.size()) == 0;
}

// Adds the subkeys store s holds of the key with location prefix to *count, and the longest
// name among them to *longest.
LSTATUS CountSubkeys(Store& s, MDB_txn* txn, const std::string& prefix, DWORD* count,
                     DWORD* longest) {
  MDB_cursor* cur = nullptr;
  int rc = mdb_cursor_open(txn, s.keys(), &cur);
  if (rc != MDB_SUCCESS) return StatusFromMdb(rc);
  MDB_val k{prefix.size(), const_cast<char*>(prefix.data())}, d;
  for (rc = mdb_cursor_get(cur, &k, &d, MDB_SET_RANGE); rc == MDB_SUCCESS && SamePrefix(k, prefix);
       rc = mdb_cursor_get(cur, &k, &d, MDB_NEXT)) {
    KeyView child;
    if (!ParseKey(d, &child)) continue;
    ++*count;
    *longest = std::max<DWORD>(*longest, static_cast<DWORD>(child.name.size()));
  }
  mdb_cursor_close(cur);
  return ERROR_SUCCESS;
}

// Whether store s holds a subkey of the key whose location prefix (its id) is given.
LSTATUS HasSubkeys(Store& s, MDB_txn* txn, const std::string& prefix, bool* any) {
  MDB_cursor* cur = nullptr;
  int rc = mdb_cursor_open(txn, s.keys(), &cur);
  if (rc != MDB_SUCCESS) return StatusFromMdb(rc);
  MDB_val k{prefix.size(), const_cast<char*>(prefix.data())}, d;
  rc = mdb_cursor_get(cur, &k, &d, MDB_SET_RANGE);
  *any = rc == MDB_SUCCESS && SamePrefix(k, prefix);
  mdb_cursor_close(cur);
  return rc == MDB_SUCCESS || rc == MDB_NOTFOUND ? ERROR_SUCCESS : StatusFromMdb(rc);
}

// Positions cur on the index-th entry below prefix, starting from the cached position when it
// is still valid, and remembers the new position.
LSTATUS SeekIndex(MDB_cursor* cur, const std::string& prefix, DWORD index, EnumCache* cache,
                  const EnumTag& tag, MDB_val* k, MDB_val* d) {
  int rc = MDB_NOTFOUND;
  DWORD at = 0;
  if (cache != nullptr && cache->valid && cache->tag == tag && cache->index <= index) {
    *k = MDB_val{cache->at.size(), cache->at.data()};
    rc = mdb_cursor_get(cur, k, d, MDB_SET_KEY);
    at = cache->index;
  }
  if (rc != MDB_SUCCESS) {
    *k = MDB_val{prefix.size(), const_cast<char*>(prefix.data())};
    rc = mdb_cursor_get(cur, k, d, MDB_SET_RANGE);
    at = 0;
  }
  while (rc == MDB_SUCCESS && at < index && SamePrefix(*k, prefix)) {
    rc = mdb_cursor_get(cur, k, d, MDB_NEXT);
    ++at;
  }
  if (rc == MDB_NOTFOUND || (rc == MDB_SUCCESS && !SamePrefix(*k, prefix))) {
    if (cache != nullptr) cache->valid = false;
    return ERROR_NO_MORE_ITEMS;
  }
  if (rc != MDB_SUCCESS) return StatusFromMdb(rc);
  if (cache != nullptr) {
    cache->valid = true;
    cache->tag = tag;
    cache->index = index;
    cache->at.assign(static_cast<const char*>(k->mv_data), k->mv_size);
  }
  return ERROR_SUCCESS;
}

// The first entry below prefix after *after (from the start when after is null).
int FirstAfter(MDB_cursor* cur, const std::string& prefix, const std::string* after, MDB_val* k,
               MDB_val* d) {
  const std::string& from = after != nullptr ? *after : prefix;
  *k = MDB_val{from.size(), const_cast<char*>(from.data())};
  int rc = mdb_cursor_get(cur, k, d, MDB_SET_RANGE);
  if (rc == MDB_SUCCESS && after != nullptr && k->mv_size == after->size() &&
      memcmp(k->mv_data, after->data(), after->size()) == 0)
    rc = mdb_cursor_get(cur, k, d, MDB_NEXT);
  if (rc == MDB_SUCCESS && !SamePrefix(*k, prefix)) rc = MDB_NOTFOUND;
  return rc;
}

// SeekIndex over the subkeys of a durable key held in two stores (a the durable store's keys,
// b the companion's): the index-th of both in Win32's order (both use the same locations).
LSTATUS SeekIndexMerged(MDB_cursor* a, MDB_cursor* b, const std::string& prefix, DWORD index,
                        EnumCache* cache, const EnumTag& tag, MDB_val* d) {
  std::string at_key;
  DWORD at = 0;
  bool have = false;
  if (cache != nullptr && cache->valid && cache->tag == tag && cache->index < index) {
    at_key = cache->at;
    at = cache->index;
    have = true;
  }
  if (cache != nullptr) cache->valid = false;
  for (;;) {
    MDB_val ka, da, kb, db;
    const std::string* after = have ? &at_key : nullptr;
    int ra = FirstAfter(a, prefix, after, &ka, &da);
    int rb = FirstAfter(b, prefix, after, &kb, &db);
    if (ra != MDB_SUCCESS && ra != MDB_NOTFOUND) return StatusFromMdb(ra);
    if (rb != MDB_SUCCESS && rb != MDB_NOTFOUND) return StatusFromMdb(rb);
    if (ra == MDB_NOTFOUND && rb == MDB_NOTFOUND) return ERROR_NO_MORE_ITEMS;
    bool take_a = ra == MDB_SUCCESS;
    if (take_a && rb == MDB_SUCCESS) {
      const size_t n = std::min(ka.mv_size, kb.mv_size);
      const int c = memcmp(ka.mv_data, kb.mv_data, n);
      take_a = c < 0 || (c == 0 && ka.mv_size <= kb.mv_size);
    }
    const MDB_val& k = take_a ? ka : kb;
    *d = take_a ? da : db;
    at_key.assign(static_cast<const char*>(k.mv_data), k.mv_size);
    if (have)
      ++at;
    else
      have = true;
    if (at == index) break;
  }
  if (cache != nullptr) {
    cache->valid = true;
    cache->tag = tag;
    cache->index = index;
    cache->at = at_key;
  }
  return ERROR_SUCCESS;
}

void ToFileTime(uint64_t t, PFILETIME ft) {
  ft->dwLowDateTime = static_cast<DWORD>(t & 0xffffffffu);
  ft->dwHighDateTime = static_cast<DWORD>(t >> 32);
}

std::string_view Name(LPCSTR s) { return s == nullptr ? std::string_view() : std::string_view(s); }

// Whether a stored name is the one asked for (long names share a hashed database key).
bool SameName(std::string_view stored, std::string_view asked) {
  if (asked.size() <= kInlineValueName) return true;
  if (stored.size() != asked.size()) return false;
  std::string a, b;
  FoldName(stored, a);
  FoldName(asked, b);
  return a == b;
}

bool IsStringType(DWORD type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// The data buffer rules of RegQueryValueExA and RegEnumValueA: no buffer asks for the size;
// one too small gives ERROR_MORE_DATA with the size needed; data comes back byte for byte, and
// string data stored without its terminating zero gets one after it when the buffer has room
// (the size reported stays the stored one).
LSTATUS CopyData(const ValueView& vv, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  const DWORD size = static_cast<DWORD>(vv.data.size());
  if (lpType != nullptr) *lpType = vv.type;
  if (lpData == nullptr) {
    if (lpcbData != nullptr) *lpcbData = size;
    return ERROR_SUCCESS;
  }
  if (*lpcbData < size) {
    *lpcbData = size;
    return ERROR_MORE_DATA;
  }
  if (size != 0) memcpy(lpData, vv.data.data(), size);
  if (IsStringType(vv.type) && *lpcbData > size && (size == 0 || vv.data.back() != '\0'))
    lpData[size] = 0;
  *lpcbData = size;
  return ERROR_SUCCESS;
}

// The record at index among a key's subkeys or values, handed to use inside the read
// transaction. The handle's remembered position (under its lock) makes a walk by index a
// cursor walk rather than a seek from the start each time.
enum class EnumOf { kSubkeys, kValues };
template <class Use>
LSTATUS EnumAt(HKEY hKey, DWORD index, EnumOf what, Use&& use) {
  Ref ref;
  LSTATUS st = Resolve(hKey, &ref);
  if (st != ERROR_SUCCESS) return st;
  const bool subkeys = what == EnumOf::kSubkeys;
  if ((ref.access & (subkeys ? KEY_ENUMERATE_SUB_KEYS : KEY_QUERY_VALUE)) == 0)
    return ERROR_ACCESS_DENIED;
  Store& s = *ref.home;
  std::unique_lock<std::mutex> lock;
  EnumCache* cache = nullptr;
  if (ref.obj != nullptr) {
    lock = std::unique_lock<std::mutex>(ref.obj->mu);
    cache = subkeys ? &ref.obj->subkeys : &ref.obj->values;
  }
  return ReadIn(ref, [&](MDB_txn* txn) -> LSTATUS {
    KeyView kv;
    LSTATUS r = LoadKey(s, txn, ref.id, *ref.loc, &kv);
    if (r != ERROR_SUCCESS) return r;
    std::string prefix;
    PutId(prefix, ref.id);
    EnumTag tag;
    tag.gen = subkeys ? kv.rec.child_gen : kv.rec.value_gen;
    MDB_cursor* cur = nullptr;
    int rc = mdb_cursor_open(txn, subkeys ? s.keys() : s.values(), &cur);
    if (rc != MDB_SUCCESS) return StatusFromMdb(rc);
    MDB_val k, d;
    Store* c = nullptr;
    if (subkeys && (kv.rec.flags & kKeyVolatileChildren) != 0 && !IsVolatileId(ref.id))
      c = ref.store->Companion();
    if (c == nullptr) {
      r = SeekIndex(cur, prefix, index, cache, tag, &k, &d);
    } else {
      // A durable key with volatile subkeys: both stores' subkeys, in one order.
      r = ReadIn(ref, c, [&](MDB_txn* vtxn) -> LSTATUS {
        ShadowRecord sh;
        LSTATUS vr = ReadShadow(*c, vtxn, ref.id, &sh);
        if (vr != ERROR_SUCCESS) return vr;
        tag.vgen = sh.child_gen;
        tag.companion = c;
        MDB_cursor* vcur = nullptr;
        int vrc = mdb_cursor_open(vtxn, c->keys(), &vcur);
        if (vrc != MDB_SUCCESS) return StatusFromMdb(vrc);
        vr = SeekIndexMerged(cur, vcur, prefix, index, cache, tag, &d);
        // The record is used inside the companion's transaction when it is the companion's.
        if (vr == ERROR_SUCCESS) vr = use(d);
        mdb_cursor_close(vcur);
        return vr;
      });
      mdb_cursor_close(cur);
      return r;
    }
    mdb_cursor_close(cur);
    if (r != ERROR_SUCCESS) return r;
    return use(d);
  });
}

}  // namespace
}  // namespace vyrwin32::reg

using namespace vyrwin32::reg;

namespace {

// --- HKEY_USERS ----------------------------------------------------------------------------

// HKEY_USERS holds one key: the calling user's SID, which is HKEY_CURRENT_USER.
const std::string& CurrentUserSid() {
  static const std::string sid = [] {
    char name[UNLEN + 1];
    DWORD len = sizeof name;
    BYTE sid_bytes[SECURITY_MAX_SID_SIZE];
    DWORD sid_size = sizeof sid_bytes;
    char domain[256];
    DWORD domain_len = sizeof domain;
    SID_NAME_USE use;
    LPSTR text = nullptr;
    std::string out;
    if (GetUserNameA(name, &len) &&
        LookupAccountNameA(nullptr, name, sid_bytes, &sid_size, domain, &domain_len, &use) &&
        ConvertSidToStringSidA(sid_bytes, &text)) {
      out = text;
      LocalFree(text);
    }
    return out;
  }();
  return sid;
}

// A path below HKEY_USERS as a path below HKEY_CURRENT_USER: the first level must be the
// user's SID (in any case); *rest is what follows it.
LSTATUS UsersPath(std::string_view path, std::string_view* rest) {
  if (!path.empty() && path[0] == '\\') return ERROR_BAD_PATHNAME;
  std::string_view comp;
  *rest = path;
  if (!NextComponent(*rest, &comp)) return ERROR_FILE_NOT_FOUND;
  const size_t more = rest->find_first_not_of('\\');
  *rest = more == std::string_view::npos ? std::string_view() : rest->substr(more);
  const std::string& sid = CurrentUserSid();
  if (sid.empty() || comp.size() != sid.size()) return ERROR_FILE_NOT_FOUND;
  std::string a, b;
  FoldName(comp, a);
  FoldName(sid, b);
  return a == b ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

// RegOpenKeyExA / RegOpenKeyTransactedA; txn null outside a transaction.
LSTATUS OpenKey(HKEY hKey, LPCSTR lpSubKey, REGSAM samDesired, PHKEY phkResult,
                std::shared_ptr<Transaction> txn) {
  if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
  std::string_view path = Name(lpSubKey);
  bool via_users = false;
  if (hKey == HKEY_USERS && !path.empty()) {
    LSTATUS st = UsersPath(path, &path);
    if (st != ERROR_SUCCESS) return st;
    hKey = HKEY_CURRENT_USER;
    via_users = true;
  }
  if (path.empty() && hKey == HKEY_USERS) {
    *phkResult = hKey;
    return ERROR_SUCCESS;
  }
  Ref base;
  LSTATUS st = Resolve(hKey, &base, std::move(txn));
  if (st != ERROR_SUCCESS) return st;
  // An empty path on a root gives the root back, except through HKEY_USERS (a new handle).
  if (path.empty() && base.predefined() && !via_users) {
    *phkResult = hKey;
    return ERROR_SUCCESS;
  }
  uint32_t levels = 0;
  st = CheckPath(path, false, &levels);
  if (st != ERROR_SUCCESS) return st;
  Store& s = *base.store;
  REGSAM access = MapAccess(samDesired, s.writable());
  uint64_t id = 0;
  std::string loc;
  st = WalkBoth(base, path, &id, &loc);
  if (st != ERROR_SUCCESS) return st;
  if (!s.writable() && (access & kWriteRights) != 0) return ERROR_ACCESS_DENIED;
  *phkResult = NewHandle(base, id, std::move(loc), levels, access);
  return ERROR_SUCCESS;
}

// Internal status of CreatePath: a volatile key seen on the way was gone when it was written.
constexpr LSTATUS kVanished = 0x7fff0101;

// Creates what is missing of a checked path below base's key (durable keys in the durable
// store, volatile ones in its companion); *id, *loc and *disposition as RegCreateKeyExA gives.
LSTATUS CreatePath(const Ref& base, std::string_view path, bool make_volatile, uint64_t* id,
                   std::string* loc, DWORD* disposition) {
  Store& s = *base.store;
  // The rest of the path, from the key `from` (of either store) on, in the companion.
  auto in_companion = [&](uint64_t from, const std::string& from_loc,
                          std::string_view rest) -> LSTATUS {
    Store* c = s.Companion();
    if (c == nullptr) return s.CompanionError();
    return WriteIn(base, c, [&](MDB_txn* txn) -> LSTATUS {
      *disposition = REG_OPENED_EXISTING_KEY;
      KeyRecord parent{from, 0, 0, 0, 0, 0};
      std::string parent_name;
      if (IsVolatileId(from)) {
        KeyView kv;
        LSTATUS r = LoadKey(*c, txn, from, from_loc, &kv);
        if (r != ERROR_SUCCESS) return r;
        parent = kv.rec;
        parent_name.assign(kv.name);
      }
      std::string parent_loc = from_loc, cur_loc;
      std::string_view left = rest, comp;
      const uint64_t now = FileTimeNow();
      while (NextComponent(left, &comp)) {
        cur_loc.clear();
        PutId(cur_loc, parent.id);
        FoldName(comp, cur_loc);
        MDB_val k{cur_loc.size(), cur_loc.data()}, d;
        int rc = mdb_get(txn, c->keys(), &k, &d);
        if (rc == MDB_SUCCESS) {
          KeyView kv;
          if (!ParseKey(d, &kv)) return ERROR_REGISTRY_CORRUPT;
          parent = kv.rec;
          parent_name.assign(kv.name);
        } else if (rc == MDB_NOTFOUND) {
          // A durable key's subkey that is not volatile belongs in the durable store.
          if (!make_volatile && !IsVolatileId(parent.id)) return kVanished;
          if (!make_volatile) return ERROR_CHILD_MUST_BE_VOLATILE;
          KeyRecord rec{0, kKeyVolatile, 0, now, 1, 1};
          LSTATUS r = c->NewId(txn, &rec.id);
          if (r == ERROR_SUCCESS) r = PutKey(*c, txn, cur_loc, rec, comp);
          if (r == ERROR_SUCCESS) r = c->PutLocation(txn, rec.id, cur_loc);
          if (r != ERROR_SUCCESS) return r;
          if (IsVolatileId(parent.id)) {
            parent.child_gen++;
            parent.write_time = now;
            r = PutKey(*c, txn, parent_loc, parent, parent_name);
          } else {
            r = BumpShadow(*c, txn, parent.id, now);
          }
          if (r != ERROR_SUCCESS) return r;
          parent = rec;
          parent_name.assign(comp);
          *disposition = REG_CREATED_NEW_KEY;
        } else {
          return StatusFromMdb(rc);
        }
        parent_loc = cur_loc;
      }
      *id = parent.id;
      *loc = parent_loc;
      return ERROR_SUCCESS;
    });
  };
  if (IsVolatileId(base.id)) return in_companion(base.id, *base.loc, path);

  // The durable store's writer is held throughout: it creates durable keys there, and while a
  // volatile key is created below a durable one it keeps another process from deleting that
  // parent or creating a durable key of the same name meanwhile.
  return WriteIn(base, &s, [&](MDB_txn* txn) -> LSTATUS {
    *disposition = REG_OPENED_EXISTING_KEY;
    KeyView kv;
    LSTATUS r = LoadKey(s, txn, base.id, *base.loc, &kv);
    if (r != ERROR_SUCCESS) return r;
    KeyRecord parent = kv.rec;
    std::string parent_name(kv.name);
    std::string parent_loc = *base.loc;
    std::string cur_loc;
    std::string_view rest = path, comp;
    const uint64_t now = FileTimeNow();
    bool wrote = false;
    for (;;) {
      const std::string_view here = rest;
      if (!NextComponent(rest, &comp)) break;
      cur_loc.clear();
      PutId(cur_loc, parent.id);
      FoldName(comp, cur_loc);
      MDB_val k{cur_loc.size(), cur_loc.data()}, d;
      int rc = mdb_get(txn, s.keys(), &k, &d);
      if (rc == MDB_SUCCESS) {
        if (!ParseKey(d, &kv)) return ERROR_REGISTRY_CORRUPT;
        parent = kv.rec;
        parent_name.assign(kv.name);
        parent_loc = cur_loc;
        continue;
      }
      if (rc != MDB_NOTFOUND) return StatusFromMdb(rc);
      // Not in the durable store: maybe a volatile key of that name, else a key to create.
      bool volatile_there = false;
      if ((parent.flags & kKeyVolatileChildren) != 0) {
        Store* c = s.Companion();
        if (c != nullptr) {
          r = ReadIn(base, c, [&](MDB_txn* vtxn) -> LSTATUS {
            MDB_val vk{cur_loc.size(), cur_loc.data()}, vd;
            int vrc = mdb_get(vtxn, c->keys(), &vk, &vd);
            volatile_there = vrc == MDB_SUCCESS;
            return vrc == MDB_SUCCESS || vrc == MDB_NOTFOUND ? ERROR_SUCCESS : StatusFromMdb(vrc);
          });
          if (r != ERROR_SUCCESS) return r;
        }
      }
      if (volatile_there || make_volatile) {
        if ((parent.flags & kKeyVolatileChildren) == 0) {
          // Written once for the key's life: from now on its subkeys are looked for there.
          parent.flags |= kKeyVolatileChildren;
          r = PutKey(s, txn, parent_loc, parent, parent_name);
          if (r != ERROR_SUCCESS) return r;
          wrote = true;
        }
        r = in_companion(parent.id, parent_loc, here);
        if (r != ERROR_SUCCESS) return r;
        return wrote ? ERROR_SUCCESS : kNothingWritten;
      }
      // Below a volatile key of a store of the older format, only volatile keys.
      if ((parent.flags & kKeyVolatile) != 0) return ERROR_CHILD_MUST_BE_VOLATILE;
      KeyRecord rec{0, 0, 0, now, 1, 1};
      r = s.NewId(txn, &rec.id);
      if (r == ERROR_SUCCESS) r = PutKey(s, txn, cur_loc, rec, comp);
      if (r == ERROR_SUCCESS) r = s.PutLocation(txn, rec.id, cur_loc);
      if (r != ERROR_SUCCESS) return r;
      parent.child_gen++;
      parent.write_time = now;
      r = PutKey(s, txn, parent_loc, parent, parent_name);
      if (r != ERROR_SUCCESS) return r;
      parent = rec;
      parent_name.assign(comp);
      parent_loc = cur_loc;
      *disposition = REG_CREATED_NEW_KEY;
      wrote = true;
    }
    *id = parent.id;
    *loc = parent_loc;
    return wrote ? ERROR_SUCCESS : kNothingWritten;
  });
}

// RegCreateKeyExA / RegCreateKeyTransactedA; txn null outside a transaction.
LSTATUS CreateKey(HKEY hKey, LPCSTR lpSubKey, DWORD dwOptions, REGSAM samDesired, PHKEY phkResult,
                  LPDWORD lpdwDisposition, std::shared_ptr<Transaction> txn) {
  if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
  if ((dwOptions & ~static_cast<DWORD>(REG_LEGAL_OPTION)) != 0 ||
      (dwOptions & (REG_OPTION_CREATE_LINK | REG_OPTION_BACKUP_RESTORE)) != 0)
    return ERROR_INVALID_PARAMETER;
  std::string_view path = Name(lpSubKey);
  if (hKey == HKEY_USERS) {
    // Only the user's own hive is there; no key can be added beside it.
    LSTATUS st = UsersPath(path, &path);
    if (st == ERROR_FILE_NOT_FOUND) return ERROR_ACCESS_DENIED;
    if (st != ERROR_SUCCESS) return st;
    hKey = HKEY_CURRENT_USER;
  }
  Ref base;
  LSTATUS st = Resolve(hKey, &base, std::move(txn));
  if (st != ERROR_SUCCESS) return st;
  uint32_t levels = 0;
  st = CheckPath(path, true, &levels);
  if (st != ERROR_SUCCESS) return st;
  // Win32's registry is at most 512 levels deep.
  if (base.depth + levels > kMaxKeyDepth) return ERROR_INVALID_PARAMETER;
  Store& s = *base.store;
  const bool make_volatile = (dwOptions & REG_OPTION_VOLATILE) != 0;
  REGSAM access = MapAccess(samDesired, s.writable());

  // Most calls find the key there already: look first without taking the write lock.
  uint64_t id = 0;
  std::string loc;
  // A transaction goes straight to its writer: a look at its snapshot first could only make
  // the write conflict.
  const bool look_first = base.txn == nullptr || !s.writable();
  st = !look_first ? ERROR_FILE_NOT_FOUND : WalkBoth(base, path, &id, &loc);
  DWORD disposition = REG_OPENED_EXISTING_KEY;
  if (st == ERROR_FILE_NOT_FOUND) {
    if (!s.writable()) return ERROR_ACCESS_DENIED;
    // A volatile key seen on the way that is gone by the time it is written: once more.
    for (int attempt = 0; attempt < 3; ++attempt) {
      st = CreatePath(base, path, make_volatile, &id, &loc, &disposition);
      if (st != kVanished) break;
    }
    if (st == kVanished) st = ERROR_FILE_NOT_FOUND;
  }
  if (st != ERROR_SUCCESS) return st;
  if (!s.writable() && (access & kWriteRights) != 0) return ERROR_ACCESS_DENIED;
  *phkResult = NewHandle(base, id, std::move(loc), levels, access);
  if (lpdwDisposition != nullptr) *lpdwDisposition = disposition;
  return ERROR_SUCCESS;
}

// RegDeleteKeyA / RegDeleteKeyTransactedA; txn null outside a transaction.
LSTATUS DeleteKey(HKEY hKey, LPCSTR lpSubKey, std::shared_ptr<Transaction> txn) {
  if (lpSubKey == nullptr) return ERROR_INVALID_PARAMETER;
  if (hKey == HKEY_USERS) {
    std::string_view rest;
    LSTATUS st = UsersPath(Name(lpSubKey), &rest);
    if (st != ERROR_SUCCESS) return st;
    uint32_t levels = 0;
    st = CheckPath(rest, false, &levels);
    if (st != ERROR_SUCCESS) return st;
    // The hive itself cannot be deleted.
    if (levels == 0) return ERROR_ACCESS_DENIED;
    lpSubKey = lpSubKey + (Name(lpSubKey).size() - rest.size());
    hKey = HKEY_CURRENT_USER;
  }
  Ref base;
  LSTATUS st = Resolve(hKey, &base, std::move(txn));
  if (st != ERROR_SUCCESS) return st;
  std::string_view path = Name(lpSubKey);
  uint32_t levels = 0;
  st = CheckPath(path, false, &levels);
  if (st != ERROR_SUCCESS) return st;
  Store& s = *base.store;
  for (int attempt = 0;; ++attempt) {
    uint64_t id = 0;
    std::string loc;
    st = WalkBoth(base, path, &id, &loc);
    if (st != ERROR_SUCCESS) return st;
    if (!s.writable() || id == kRootId) return ERROR_ACCESS_DENIED;
    Store* home = s.Home(id);
    if (home == nullptr) return ERROR_FILE_NOT_FOUND;
    st = WriteIn(
        base, home,
        [&](MDB_txn* txn) -> LSTATUS {
          KeyView kv;
          LSTATUS r = LoadKey(*home, txn, id, loc, &kv);
          if (r != ERROR_SUCCESS) return r;
          std::string prefix;
          PutId(prefix, id);
          bool has_children = false;
          r = HasSubkeys(*home, txn, prefix, &has_children);
          if (r != ERROR_SUCCESS) return r;
          // A durable key may have volatile subkeys too (no new one can come while this
          // holds the durable store's writer).
          Store* c =
              home == &s && (kv.rec.flags & kKeyVolatileChildren) != 0 ? s.Companion() : nullptr;
          if (!has_children && c != nullptr) {
            r = ReadIn(base, c, [&](MDB_txn* vtxn) -> LSTATUS {
              return HasSubkeys(*c, vtxn, prefix, &has_children);
            });
            if (r != ERROR_SUCCESS) return r;
          }
          // Win32 refuses to delete a key that still has subkeys.
          if (has_children) return ERROR_ACCESS_DENIED;

          MDB_cursor* cur = nullptr;
          int rc = mdb_cursor_open(txn, home->values(), &cur);
          if (rc != MDB_SUCCESS) return StatusFromMdb(rc);
          MDB_val k{prefix.size(), prefix.data()}, d;
          rc = mdb_cursor_get(cur, &k, &d, MDB_SET_RANGE);
          while (rc == MDB_SUCCESS && SamePrefix(k, prefix)) {
            rc = mdb_cursor_del(cur, 0);
            if (rc != MDB_SUCCESS) break;
            rc = mdb_cursor_get(cur, &k, &d, MDB_GET_CURRENT);
          }
          mdb_cursor_close(cur);
          if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND && rc != EINVAL) return StatusFromMdb(rc);
          MDB_val lk{loc.size(), loc.data()};
          rc = mdb_del(txn, home->keys(), &lk, nullptr);
          if (rc != MDB_SUCCESS) return StatusFromMdb(rc);

          MDB_val ik{prefix.size(), prefix.data()};
          rc = mdb_del(txn, home->ids(), &ik, nullptr);
          if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) return StatusFromMdb(rc);

          // The parent: one generation on, so open enumerations notice the change. A durable
          // parent of a volatile key keeps that in the companion.
          const uint64_t parent_id = GetId(loc.data());
          const uint64_t now = FileTimeNow();
          if (home != &s && !IsVolatileId(parent_id)) return BumpShadow(*home, txn, parent_id, now);
          std::string parent_loc;
          r = home->LocationOf(txn, parent_id, &parent_loc);
          if (r != ERROR_SUCCESS) return r;
          KeyView pv;
          r = LoadKey(*home, txn, parent_id, parent_loc, &pv);
          if (r != ERROR_SUCCESS) return r;
          KeyRecord prec = pv.rec;
          std::string pname(pv.name);
          prec.child_gen++;
          prec.write_time = now;
          return PutKey(*home, txn, parent_loc, prec, pname);
        },
        Room::kReserve);
    // The key found was deleted (or replaced) before it could be: look again.
    if (st != ERROR_KEY_DELETED) return st;
    if (path.empty()) return st;
    if (attempt == 2) return ERROR_FILE_NOT_FOUND;
  }
}

// The transaction behind hTransaction for a Reg*Transacted call.
LSTATUS TransactionArg(HANDLE hTransaction, PVOID extended, std::shared_ptr<Transaction>* txn) {
  if (extended != nullptr) return ERROR_INVALID_PARAMETER;
  *txn = TransactionFromHandle(hTransaction);
  return *txn == nullptr ? ERROR_INVALID_HANDLE : ERROR_SUCCESS;
}

}  // namespace

extern "C" {

VYRWIN32_API LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions,
                                          REGSAM samDesired, PHKEY phkResult) {
  (void)ulOptions;
  return OpenKey(hKey, lpSubKey, samDesired, phkResult, nullptr);
}

VYRWIN32_API LSTATUS WINAPI RegOpenKeyTransactedA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions,
                                                  REGSAM samDesired, PHKEY phkResult,
                                                  HANDLE hTransaction, PVOID pExtendedParemeter) {
  (void)ulOptions;
  std::shared_ptr<Transaction> txn;
  LSTATUS st = TransactionArg(hTransaction, pExtendedParemeter, &txn);
  if (st != ERROR_SUCCESS) return st;
  return OpenKey(hKey, lpSubKey, samDesired, phkResult, std::move(txn));
}

VYRWIN32_API LSTATUS WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved,
                                            LPSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                                            const LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                            PHKEY phkResult, LPDWORD lpdwDisposition) {
  (void)Reserved;
  (void)lpClass;
  (void)lpSecurityAttributes;
  return CreateKey(hKey, lpSubKey, dwOptions, samDesired, phkResult, lpdwDisposition, nullptr);
}

VYRWIN32_API LSTATUS WINAPI RegCreateKeyTransactedA(
    HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions, REGSAM samDesired,
    const LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult, LPDWORD lpdwDisposition,
    HANDLE hTransaction, PVOID pExtendedParemeter) {
  (void)Reserved;
  (void)lpClass;
  (void)lpSecurityAttributes;
  std::shared_ptr<Transaction> txn;
  LSTATUS st = TransactionArg(hTransaction, pExtendedParemeter, &txn);
  if (st != ERROR_SUCCESS) return st;
  return CreateKey(hKey, lpSubKey, dwOptions, samDesired, phkResult, lpdwDisposition,
                   std::move(txn));
}

VYRWIN32_API LSTATUS WINAPI RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
  return DeleteKey(hKey, lpSubKey, nullptr);
}

VYRWIN32_API LSTATUS WINAPI RegDeleteKeyTransactedA(HKEY hKey, LPCSTR lpSubKey, REGSAM samDesired,
                                                    DWORD Reserved, HANDLE hTransaction,
                                                    PVOID pExtendedParameter) {
  (void)samDesired;
  (void)Reserved;
  std::shared_ptr<Transaction> txn;
  LSTATUS st = TransactionArg(hTransaction, pExtendedParameter, &txn);
  if (st != ERROR_SUCCESS) return st;
  return DeleteKey(hKey, lpSubKey, std::move(txn));
}

VYRWIN32_API LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved,
                                             LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr))
    return ERROR_INVALID_PARAMETER;
  Ref ref;
  LSTATUS st = Resolve(hKey, &ref);
  if (st != ERROR_SUCCESS) return st;
  if ((ref.access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  std::string_view name = Name(lpValueName);
  if (name.size() > kMaxValueNameChars) return ERROR_FILE_NOT_FOUND;
  Store& s = *ref.home;
  return ReadIn(ref, [&](MDB_txn* txn) -> LSTATUS {
    // A value found proves its key is there: a key's values go in the same transaction as the
    // key, and ids are never reused. Only a value not found needs the key's record, to tell a
    // deleted key (ERROR_KEY_DELETED) from a missing value.
    thread_local std::string vloc;
    ValueLocationInto(ref.id, name, &vloc);
    MDB_val k{vloc.size(), vloc.data()}, d;
    int rc = mdb_get(txn, s.values(), &k, &d);
    ValueView vv;
    if (rc == MDB_SUCCESS) {
      if (!ParseValue(d, &vv)) return ERROR_REGISTRY_CORRUPT;
      if (SameName(vv.name, name)) return CopyData(vv, lpType, lpData, lpcbData);
    } else if (rc != MDB_NOTFOUND) {
      return StatusFromMdb(rc);
    }
    KeyView kv;
    LSTATUS r = LoadKey(s, txn, ref.id, *ref.loc, &kv);
    return r != ERROR_SUCCESS ? r : ERROR_FILE_NOT_FOUND;
  });
}

VYRWIN32_API LSTATUS WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved,
                                           DWORD dwType, const BYTE* lpData, DWORD cbData) {
  (void)Reserved;
  Ref ref;
  LSTATUS st = Resolve(hKey, &ref);
  if (st != ERROR_SUCCESS) return st;
  if ((ref.access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  std::string_view name = Name(lpValueName);
  if (name.size() > kMaxValueNameChars) return ERROR_INVALID_PARAMETER;
  if (lpData == nullptr && cbData != 0) return ERROR_NOACCESS;
  // NT's rule for string data whose last given byte is not a zero: the zero that follows it
  // in the caller's buffer is stored too (callers often pass strlen() as the size).
  if (IsStringType(dwType) && cbData > 0 && lpData[cbData - 1] != 0 && lpData[cbData] == 0)
    ++cbData;
  Store& s = *ref.home;
  std::string vloc = ValueLocation(ref.id, name);
  std::string record(sizeof(ValueRecord) + name.size() + cbData, '\0');
  ValueRecord vr{dwType, static_cast<uint32_t>(name.size())};
  memcpy(record.data(), &vr, sizeof vr);
  if (!name.empty()) memcpy(record.data() + sizeof vr, name.data(), name.size());
  if (cbData != 0) memcpy(record.data() + sizeof vr + name.size(), lpData, cbData);
  return WriteIn(ref, [&](MDB_txn* txn) -> LSTATUS {
    KeyView kv;
    LSTATUS r = LoadKey(s, txn, ref.id, *ref.loc, &kv);
    if (r != ERROR_SUCCESS) return r;
    KeyRecord rec = kv.rec;
    std::string key_name(kv.name);
    MDB_val k{vloc.size(), vloc.data()}, d;
    int rc = mdb_get(txn, s.values(), &k, &d);
    if (rc == MDB_SUCCESS) {
      ValueView old;
      // Two long names that share their stored prefix and hash cannot both be kept.
      if (!ParseValue(d, &old) || !SameName(old.name, name)) return ERROR_INVALID_PARAMETER;
      // A value set again keeps the name it was created with.
      if (old.name != name)
        memcpy(record.data() + sizeof(ValueRecord), old.name.data(), name.size());
    } else if (rc == MDB_NOTFOUND) {
      rec.value_gen++;
    } else {
      return StatusFromMdb(rc);
    }
    MDB_val data{record.size(), record.data()};
    rc = mdb_put(txn, s.values(), &k, &data, 0);
    if (rc != MDB_SUCCESS) return StatusFromMdb(rc);
    rec.write_time = FileTimeNow();
    return PutKey(s, txn, *ref.loc, rec, key_name);
  });
}

VYRWIN32_API LSTATUS WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
  Ref ref;
  LSTATUS st = Resolve(hKey, &ref);
  if (st != ERROR_SUCCESS) return st;
  if ((ref.access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  std::string_view name = Name(lpValueName);
  if (name.size() > kMaxValueNameChars) return ERROR_FILE_NOT_FOUND;
  Store& s = *ref.home;
  std::string vloc = ValueLocation(ref.id, name);
  return WriteIn(
      ref,
      [&](MDB_txn* txn) -> LSTATUS {
        KeyView kv;
        LSTATUS r = LoadKey(s, txn, ref.id, *ref.loc, &kv);
        if (r != ERROR_SUCCESS) return r;
        KeyRecord rec = kv.rec;
        std::string key_name(kv.name);
        MDB_val k{vloc.size(), vloc.data()}, d;
        int rc = mdb_get(txn, s.values(), &k, &d);
        if (rc != MDB_SUCCESS) return StatusFromMdb(rc);
        ValueView old;
        if (!ParseValue(d, &old) || !SameName(old.name, name)) return ERROR_FILE_NOT_FOUND;
        rc = mdb_del(txn, s.values(), &k, nullptr);
        if (rc != MDB_SUCCESS) return StatusFromMdb(rc);
        rec.value_gen++;
        rec.write_time = FileTimeNow();
        return PutKey(s, txn, *ref.loc, rec, key_name);
      },
      Room::kReserve);
}

VYRWIN32_API LSTATUS WINAPI RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName,
                                          LPDWORD lpReserved, LPSTR lpClass, LPDWORD lpcchClass,
                                          PFILETIME lpftLastWriteTime) {
  if (lpName == nullptr || lpcchName == nullptr || lpReserved != nullptr ||
      (lpClass != nullptr && lpcchClass == nullptr))
    return ERROR_INVALID_PARAMETER;
  if (hKey == HKEY_USERS) {
    const std::string& sid = CurrentUserSid();
    if (dwIndex > 0 || sid.empty()) return ERROR_NO_MORE_ITEMS;
    if (*lpcchName <= sid.size()) return ERROR_MORE_DATA;
    memcpy(lpName, sid.c_str(), sid.size() + 1);
    *lpcchName = static_cast<DWORD>(sid.size());
    if (lpClass != nullptr && *lpcchClass > 0) lpClass[0] = '\0';
    if (lpcchClass != nullptr) *lpcchClass = 0;
    if (lpftLastWriteTime != nullptr) ToFileTime(FileTimeNow(), lpftLastWriteTime);
    return ERROR_SUCCESS;
  }
  return EnumAt(hKey, dwIndex, EnumOf::kSubkeys, [&](const MDB_val& d) -> LSTATUS {
    KeyView child;
    if (!ParseKey(d, &child)) return ERROR_REGISTRY_CORRUPT;
    // Too small a buffer: ERROR_MORE_DATA, and the size is not passed back.
    if (*lpcchName <= child.name.size()) return ERROR_MORE_DATA;
    if (lpClass != nullptr) {
      if (*lpcchClass < 1) return ERROR_MORE_DATA;
      lpClass[0] = '\0';
      *lpcchClass = 0;
    } else if (lpcchClass != nullptr) {
      *lpcchClass = 0;
    }
    memcpy(lpName, child.name.data(), child.name.size());
    lpName[child.name.size()] = '\0';
    *lpcchName = static_cast<DWORD>(child.name.size());
    if (lpftLastWriteTime != nullptr) ToFileTime(child.rec.write_time, lpftLastWriteTime);
    return ERROR_SUCCESS;
  });
}

VYRWIN32_API LSTATUS WINAPI RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName,
                                          LPDWORD lpcchValueName, LPDWORD lpReserved,
                                          LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (lpValueName == nullptr || lpcchValueName == nullptr || lpReserved != nullptr ||
      (lpData != nullptr && lpcbData == nullptr))
    return ERROR_INVALID_PARAMETER;
  return EnumAt(hKey, dwIndex, EnumOf::kValues, [&](const MDB_val& d) -> LSTATUS {
    ValueView vv;
    if (!ParseValue(d, &vv)) return ERROR_REGISTRY_CORRUPT;
    const DWORD size = static_cast<DWORD>(vv.data.size());
    // A name or data that does not fit: ERROR_MORE_DATA with the name's count left as it was;
    // a name that does not fit comes back cut to the buffer (and terminated), as Win32 writes
    // it; the type and the size the data needs still come back.
    if (*lpcchValueName <= vv.name.size() || (lpData != nullptr && *lpcbData < size)) {
      if (*lpcchValueName <= vv.name.size() && *lpcchValueName > 0) {
        memcpy(lpValueName, vv.name.data(), *lpcchValueName - 1);
        lpValueName[*lpcchValueName - 1] = '\0';
      }
      if (lpType != nullptr) *lpType = vv.type;
      if (lpcbData != nullptr) *lpcbData = size;
      return ERROR_MORE_DATA;
    }
    memcpy(lpValueName, vv.name.data(), vv.name.size());
    lpValueName[vv.name.size()] = '\0';
    *lpcchValueName = static_cast<DWORD>(vv.name.size());
    return CopyData(vv, lpType, lpData, lpcbData);
  });
}

VYRWIN32_API LSTATUS WINAPI RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass,
                                             LPDWORD lpReserved, LPDWORD lpcSubKeys,
                                             LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                                             LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen,
                                             LPDWORD lpcbMaxValueLen,
                                             LPDWORD lpcbSecurityDescriptor,
                                             PFILETIME lpftLastWriteTime) {
  if (lpReserved != nullptr || (lpClass != nullptr && lpcchClass == nullptr))
    return ERROR_INVALID_PARAMETER;
  if (hKey == HKEY_USERS) {
    const std::string& sid = CurrentUserSid();
    if (lpClass != nullptr && *lpcchClass > 0) lpClass[0] = '\0';
    if (lpcchClass != nullptr) *lpcchClass = 0;
    if (lpcSubKeys != nullptr) *lpcSubKeys = sid.empty() ? 0 : 1;
    if (lpcbMaxSubKeyLen != nullptr) *lpcbMaxSubKeyLen = static_cast<DWORD>(sid.size());
    for (LPDWORD zero :
         {lpcbMaxClassLen, lpcValues, lpcbMaxValueNameLen, lpcbMaxValueLen, lpcbSecurityDescriptor})
      if (zero != nullptr) *zero = 0;
    if (lpftLastWriteTime != nullptr) ToFileTime(FileTimeNow(), lpftLastWriteTime);
    return ERROR_SUCCESS;
  }
  Ref ref;
  LSTATUS st = Resolve(hKey, &ref);
  if (st != ERROR_SUCCESS) return st;
  if ((ref.access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  Store& s = *ref.home;
  return ReadIn(ref, [&](MDB_txn* txn) -> LSTATUS {
    KeyView kv;
    LSTATUS r = LoadKey(s, txn, ref.id, *ref.loc, &kv);
    if (r != ERROR_SUCCESS) return r;
    uint64_t write_time = kv.rec.write_time;
    std::string prefix;
    PutId(prefix, ref.id);
    DWORD subkeys = 0, max_subkey = 0, values = 0, max_vname = 0, max_vdata = 0;
    LSTATUS r2 = CountSubkeys(s, txn, prefix, &subkeys, &max_subkey);
    if (r2 != ERROR_SUCCESS) return r2;
    // A durable key's volatile subkeys count too, and their changes are its last write.
    Store* c = (kv.rec.flags & kKeyVolatileChildren) != 0 && !IsVolatileId(ref.id)
                   ? ref.store->Companion()
                   : nullptr;
    if (c != nullptr) {
      r2 = ReadIn(ref, c, [&](MDB_txn* vtxn) -> LSTATUS {
        ShadowRecord sh;
        LSTATUS vr = ReadShadow(*c, vtxn, ref.id, &sh);
        if (vr != ERROR_SUCCESS) return vr;
        write_time = std::max(write_time, sh.write_time);
        return CountSubkeys(*c, vtxn, prefix, &subkeys, &max_subkey);
      });
      if (r2 != ERROR_SUCCESS) return r2;
    }
    MDB_cursor* cur = nullptr;
    MDB_val k, d;
    int rc = mdb_cursor_open(txn, s.values(), &cur);
    if (rc != MDB_SUCCESS) return StatusFromMdb(rc);
    k = MDB_val{prefix.size(), prefix.data()};
    for (rc = mdb_cursor_get(cur, &k, &d, MDB_SET_RANGE);
         rc == MDB_SUCCESS && SamePrefix(k, prefix); rc = mdb_cursor_get(cur, &k, &d, MDB_NEXT)) {
      ValueView vv;
      if (!ParseValue(d, &vv)) continue;
      ++values;
      max_vname = std::max<DWORD>(max_vname, static_cast<DWORD>(vv.name.size()));
      max_vdata = std::max<DWORD>(max_vdata, static_cast<DWORD>(vv.data.size()));
    }
    mdb_cursor_close(cur);
    if (lpClass != nullptr) {
      if (*lpcchClass < 1) return ERROR_MORE_DATA;
      lpClass[0] = '\0';
    }
    if (lpcchClass != nullptr) *lpcchClass = 0;
    if (lpcSubKeys != nullptr) *lpcSubKeys = subkeys;
    if (lpcbMaxSubKeyLen != nullptr) *lpcbMaxSubKeyLen = max_subkey;
    if (lpcbMaxClassLen != nullptr) *lpcbMaxClassLen = 0;
    if (lpcValues != nullptr) *lpcValues = values;
    if (lpcbMaxValueNameLen != nullptr) *lpcbMaxValueNameLen = max_vname;
    if (lpcbMaxValueLen != nullptr) *lpcbMaxValueLen = max_vdata;
    if (lpcbSecurityDescriptor != nullptr) *lpcbSecurityDescriptor = 0;
    if (lpftLastWriteTime != nullptr) ToFileTime(write_time, lpftLastWriteTime);
    return ERROR_SUCCESS;
  });
}

VYRWIN32_API LSTATUS WINAPI RegFlushKey(HKEY hKey) {
  Ref ref;
  LSTATUS st = Resolve(hKey, &ref);
  if (st != ERROR_SUCCESS) return st;
  Store& s = *ref.home;
  // A handle whose key is gone has nothing to flush.
  st = ReadIn(ref, [&](MDB_txn* txn) -> LSTATUS {
    KeyView kv;
    return LoadKey(s, txn, ref.id, *ref.loc, &kv);
  });
  if (st != ERROR_SUCCESS) return st;
  return s.Flush();
}

VYRWIN32_API LSTATUS WINAPI RegCloseKey(HKEY hKey) {
  // The predefined roots are never really open; closing them succeeds and changes nothing. So
  // does INVALID_HANDLE_VALUE, which is the current process's pseudo-handle to Win32.
  if (hKey == reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE) || hKey == HKEY_LOCAL_MACHINE ||
      hKey == HKEY_CURRENT_USER || hKey == HKEY_CLASSES_ROOT || hKey == HKEY_USERS ||
      hKey == HKEY_PERFORMANCE_DATA || hKey == HKEY_CURRENT_CONFIG || hKey == HKEY_DYN_DATA ||
      hKey == HKEY_CURRENT_USER_LOCAL_SETTINGS)
    return ERROR_SUCCESS;
  return RemoveKey(hKey) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

}  // extern "C"
