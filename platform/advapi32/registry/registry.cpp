// registry.cpp: the Reg* functions on the LMDB stores, and the table of open key handles.
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "advapi32/registry/store.h"
#include "core/machine_access.h"

namespace vyrwin32::reg {
namespace {

enum class Root { Machine, User };

// The position of the last enumeration step on one handle, so that walking a key by index
// costs one cursor step per call. Valid only while the key's generation and the store's epoch
// are those it was taken at.
struct EnumCache {
  bool valid = false;
  uint64_t gen = 0;
  uint64_t epoch = 0;
  DWORD index = 0;
  std::string at;
};

struct KeyObject {
  Root root;
  std::string store_path;
  // Stores live as long as the process, so a plain pointer is enough; it is replaced (under
  // mu) when a forked child first uses the handle.
  std::atomic<Store*> store{nullptr};
  uint64_t id;
  std::string loc;
  REGSAM access;
  std::mutex mu;  // guards store (replaced after fork) and the caches
  EnumCache subkeys;
  EnumCache values;
};

// What a call works on: an open handle's key or a predefined root.
struct Ref {
  Store* store = nullptr;
  std::shared_ptr<KeyObject> obj;  // null for a predefined root
  Root root = Root::Machine;
  uint64_t id = kRootId;
  const std::string* loc = nullptr;
  REGSAM access = 0;
  bool predefined() const { return obj == nullptr; }
};

constexpr REGSAM kWriteRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;

const std::string& RootLocation() {
  static const std::string loc = KeyLocation(0, std::string_view());
  return loc;
}

// --- the handle table -------------------------------------------------------------------

std::mutex* g_handles_mu = new std::mutex;
auto* g_handles = new std::unordered_map<uintptr_t, std::shared_ptr<KeyObject>>;
// Handle values: multiples of 4 from 0x10000, never handed out twice in one process.
uintptr_t g_next_handle = 0x10000;

void HandlesPrepare() { g_handles_mu->lock(); }
void HandlesParent() { g_handles_mu->unlock(); }
void HandlesChild() { g_handles_mu->unlock(); }
pthread_once_t g_handles_once = PTHREAD_ONCE_INIT;
void HandlesInit() { pthread_atfork(HandlesPrepare, HandlesParent, HandlesChild); }

HKEY InsertKey(std::shared_ptr<KeyObject> obj) {
  pthread_once(&g_handles_once, HandlesInit);
  std::lock_guard<std::mutex> lock(*g_handles_mu);
  uintptr_t h = g_next_handle;
  g_next_handle += 4;
  g_handles->emplace(h, std::move(obj));
  return reinterpret_cast<HKEY>(h);
}

std::shared_ptr<KeyObject> LookupKey(HKEY h) {
  pthread_once(&g_handles_once, HandlesInit);
  std::lock_guard<std::mutex> lock(*g_handles_mu);
  auto it = g_handles->find(reinterpret_cast<uintptr_t>(h));
  return it == g_handles->end() ? nullptr : it->second;
}

bool RemoveKey(HKEY h) {
  pthread_once(&g_handles_once, HandlesInit);
  std::shared_ptr<KeyObject> doomed;
  std::lock_guard<std::mutex> lock(*g_handles_mu);
  auto it = g_handles->find(reinterpret_cast<uintptr_t>(h));
  if (it == g_handles->end()) return false;
  doomed = std::move(it->second);
  g_handles->erase(it);
  return true;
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

LSTATUS Resolve(HKEY h, Ref* ref) {
  if (h == HKEY_LOCAL_MACHINE || h == HKEY_CURRENT_USER) {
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
    ref->obj = std::move(obj);
  }
  ref->store->CheckBoot();
  return ERROR_SUCCESS;
}

HKEY NewHandle(const Ref& base, uint64_t id, std::string loc, REGSAM access) {
  auto obj = std::make_shared<KeyObject>();
  obj->root = base.root;
  obj->store.store(base.store);
  obj->store_path = base.store->path();
  obj->id = id;
  obj->loc = std::move(loc);
  obj->access = access;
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

// Only a path that starts with a backslash is malformed (ERROR_BAD_PATHNAME).
LSTATUS CheckPath(std::string_view path, bool creating) {
  if (!path.empty() && path[0] == '\\') return ERROR_BAD_PATHNAME;
  std::string_view rest = path, comp;
  while (NextComponent(rest, &comp)) {
    if (comp.size() > kMaxKeyNameChars && creating) return ERROR_INVALID_PARAMETER;
  }
  return ERROR_SUCCESS;
}

// Follows a checked path from a key; on success *id and *loc name the key reached.
LSTATUS Walk(Store& s, MDB_txn* txn, uint64_t from, std::string_view path, uint64_t* id,
             std::string* loc, KeyView* kv) {
  uint64_t cur = from;
  std::string_view rest = path, comp;
  while (NextComponent(rest, &comp)) {
    if (comp.size() > kMaxKeyNameChars) return ERROR_FILE_NOT_FOUND;
    loc->clear();
    PutId(*loc, cur);
    FoldName(comp, *loc);
    MDB_val k{loc->size(), loc->data()}, d;
    int rc = mdb_get(txn, s.keys(), &k, &d);
    if (rc != MDB_SUCCESS) return StatusFromMdb(rc);
    if (!ParseKey(d, kv)) return ERROR_REGISTRY_CORRUPT;
    cur = kv->rec.id;
  }
  *id = cur;
  return ERROR_SUCCESS;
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

// Positions cur on the index-th entry below prefix, starting from the cached position when it
// is still valid, and remembers the new position.
LSTATUS SeekIndex(MDB_cursor* cur, const std::string& prefix, DWORD index, EnumCache* cache,
                  uint64_t gen, uint64_t epoch, MDB_val* k, MDB_val* d) {
  int rc = MDB_NOTFOUND;
  DWORD at = 0;
  if (cache != nullptr && cache->valid && cache->gen == gen && cache->epoch == epoch &&
      cache->index <= index) {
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
    cache->gen = gen;
    cache->epoch = epoch;
    cache->index = index;
    cache->at.assign(static_cast<const char*>(k->mv_data), k->mv_size);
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

// The data buffer rules of RegQueryValueExA and RegEnumValueA: no buffer asks for the size;
// one too small gives ERROR_MORE_DATA with the size needed; data comes back byte for byte.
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
  Store& s = *ref.store;
  std::unique_lock<std::mutex> lock;
  EnumCache* cache = nullptr;
  if (ref.obj != nullptr) {
    lock = std::unique_lock<std::mutex>(ref.obj->mu);
    cache = subkeys ? &ref.obj->subkeys : &ref.obj->values;
  }
  return s.Read([&](MDB_txn* txn) -> LSTATUS {
    KeyView kv;
    LSTATUS r = LoadKey(s, txn, ref.id, *ref.loc, &kv);
    if (r != ERROR_SUCCESS) return r;
    std::string prefix;
    PutId(prefix, ref.id);
    MDB_cursor* cur = nullptr;
    int rc = mdb_cursor_open(txn, subkeys ? s.keys() : s.values(), &cur);
    if (rc != MDB_SUCCESS) return StatusFromMdb(rc);
    MDB_val k, d;
    r = SeekIndex(cur, prefix, index, cache, subkeys ? kv.rec.child_gen : kv.rec.value_gen,
                  s.Epoch(txn), &k, &d);
    mdb_cursor_close(cur);
    if (r != ERROR_SUCCESS) return r;
    return use(d);
  });
}

}  // namespace
}  // namespace vyrwin32::reg

using namespace vyrwin32::reg;

extern "C" {

VYRWIN32_API LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions,
                                          REGSAM samDesired, PHKEY phkResult) {
  (void)ulOptions;
  if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
  Ref base;
  LSTATUS st = Resolve(hKey, &base);
  if (st != ERROR_SUCCESS) return st;
  std::string_view path = Name(lpSubKey);
  if (path.empty() && base.predefined()) {
    *phkResult = hKey;
    return ERROR_SUCCESS;
  }
  st = CheckPath(path, false);
  if (st != ERROR_SUCCESS) return st;
  Store& s = *base.store;
  REGSAM access = MapAccess(samDesired, s.writable());
  uint64_t id = 0;
  std::string loc;
  st = s.Read([&](MDB_txn* txn) -> LSTATUS {
    KeyView kv;
    LSTATUS r = LoadKey(s, txn, base.id, *base.loc, &kv);
    if (r != ERROR_SUCCESS) return r;
    if (path.empty()) {
      id = base.id;
      loc = *base.loc;
      return ERROR_SUCCESS;
    }
    return Walk(s, txn, base.id, path, &id, &loc, &kv);
  });
  if (st != ERROR_SUCCESS) return st;
  if (!s.writable() && (access & kWriteRights) != 0) return ERROR_ACCESS_DENIED;
  *phkResult = NewHandle(base, id, std::move(loc), access);
  return ERROR_SUCCESS;
}

VYRWIN32_API LSTATUS WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved,
                                            LPSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                                            const LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                            PHKEY phkResult, LPDWORD lpdwDisposition) {
  (void)Reserved;
  (void)lpClass;
  (void)lpSecurityAttributes;
  if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
  if ((dwOptions & ~static_cast<DWORD>(REG_LEGAL_OPTION)) != 0 ||
      (dwOptions & (REG_OPTION_CREATE_LINK | REG_OPTION_BACKUP_RESTORE)) != 0)
    return ERROR_INVALID_PARAMETER;
  Ref base;
  LSTATUS st = Resolve(hKey, &base);
  if (st != ERROR_SUCCESS) return st;
  std::string_view path = Name(lpSubKey);
  st = CheckPath(path, true);
  if (st != ERROR_SUCCESS) return st;
  Store& s = *base.store;
  const bool make_volatile = (dwOptions & REG_OPTION_VOLATILE) != 0;
  REGSAM access = MapAccess(samDesired, s.writable());

  // Most calls find the key there already: look first without taking the write lock.
  uint64_t id = 0;
  std::string loc;
  st = s.Read([&](MDB_txn* txn) -> LSTATUS {
    KeyView kv;
    LSTATUS r = LoadKey(s, txn, base.id, *base.loc, &kv);
    if (r != ERROR_SUCCESS) return r;
    if (path.empty()) {
      id = base.id;
      loc = *base.loc;
      return ERROR_SUCCESS;
    }
    return Walk(s, txn, base.id, path, &id, &loc, &kv);
  });
  DWORD disposition = REG_OPENED_EXISTING_KEY;
  if (st == ERROR_FILE_NOT_FOUND) {
    if (!s.writable()) return ERROR_ACCESS_DENIED;
    st = s.Write([&](MDB_txn* txn) -> LSTATUS {
      disposition = REG_OPENED_EXISTING_KEY;
      KeyView kv;
      LSTATUS r = LoadKey(s, txn, base.id, *base.loc, &kv);
      if (r != ERROR_SUCCESS) return r;
      KeyRecord parent = kv.rec;
      std::string parent_name(kv.name);
      std::string parent_loc = *base.loc;
      std::string cur_loc;
      std::string_view rest = path, comp;
      const uint64_t now = FileTimeNow();
      while (NextComponent(rest, &comp)) {
        cur_loc.clear();
        PutId(cur_loc, parent.id);
        FoldName(comp, cur_loc);
        MDB_val k{cur_loc.size(), cur_loc.data()}, d;
        int rc = mdb_get(txn, s.keys(), &k, &d);
        if (rc == MDB_SUCCESS) {
          if (!ParseKey(d, &kv)) return ERROR_REGISTRY_CORRUPT;
          parent = kv.rec;
          parent_name.assign(kv.name);
        } else if (rc == MDB_NOTFOUND) {
          if (!make_volatile && (parent.flags & kKeyVolatile) != 0)
            return ERROR_CHILD_MUST_BE_VOLATILE;
          KeyRecord rec{0, make_volatile ? kKeyVolatile : 0u, 0, now, 1, 1};
          r = s.NewId(txn, &rec.id);
          if (r != ERROR_SUCCESS) return r;
          r = PutKey(s, txn, cur_loc, rec, comp);
          if (r == ERROR_SUCCESS) r = s.PutLocation(txn, rec.id, cur_loc);
          if (r != ERROR_SUCCESS) return r;
          parent.child_gen++;
          parent.write_time = now;
          r = PutKey(s, txn, parent_loc, parent, parent_name);
          if (r != ERROR_SUCCESS) return r;
          parent = rec;
          parent_name.assign(comp);
          disposition = REG_CREATED_NEW_KEY;
        } else {
          return StatusFromMdb(rc);
        }
        parent_loc = cur_loc;
      }
      id = parent.id;
      loc = parent_loc;
      return ERROR_SUCCESS;
    });
  }
  if (st != ERROR_SUCCESS) return st;
  if (!s.writable() && (access & kWriteRights) != 0) return ERROR_ACCESS_DENIED;
  *phkResult = NewHandle(base, id, std::move(loc), access);
  if (lpdwDisposition != nullptr) *lpdwDisposition = disposition;
  return ERROR_SUCCESS;
}

VYRWIN32_API LSTATUS WINAPI RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
  if (lpSubKey == nullptr) return ERROR_INVALID_PARAMETER;
  Ref base;
  LSTATUS st = Resolve(hKey, &base);
  if (st != ERROR_SUCCESS) return st;
  std::string_view path = Name(lpSubKey);
  st = CheckPath(path, false);
  if (st != ERROR_SUCCESS) return st;
  Store& s = *base.store;
  auto find = [&](MDB_txn* txn, uint64_t* id, std::string* loc, KeyView* kv) -> LSTATUS {
    LSTATUS r = LoadKey(s, txn, base.id, *base.loc, kv);
    if (r != ERROR_SUCCESS) return r;
    if (path.empty()) {
      *id = base.id;
      *loc = *base.loc;
      return ERROR_SUCCESS;
    }
    return Walk(s, txn, base.id, path, id, loc, kv);
  };
  if (!s.writable()) {
    st = s.Read([&](MDB_txn* txn) -> LSTATUS {
      uint64_t id;
      std::string loc;
      KeyView kv;
      return find(txn, &id, &loc, &kv);
    });
    return st != ERROR_SUCCESS ? st : ERROR_ACCESS_DENIED;
  }
  return s.Write([&](MDB_txn* txn) -> LSTATUS {
    uint64_t id = 0;
    std::string loc;
    KeyView kv;
    LSTATUS r = find(txn, &id, &loc, &kv);
    if (r != ERROR_SUCCESS) return r;
    if (id == kRootId) return ERROR_ACCESS_DENIED;
    std::string prefix;
    PutId(prefix, id);
    MDB_cursor* cur = nullptr;
    int rc = mdb_cursor_open(txn, s.keys(), &cur);
    if (rc != MDB_SUCCESS) return StatusFromMdb(rc);
    MDB_val k{prefix.size(), prefix.data()}, d;
    rc = mdb_cursor_get(cur, &k, &d, MDB_SET_RANGE);
    bool has_children = rc == MDB_SUCCESS && SamePrefix(k, prefix);
    mdb_cursor_close(cur);
    if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) return StatusFromMdb(rc);
    // Win32 refuses to delete a key that still has subkeys.
    if (has_children) return ERROR_ACCESS_DENIED;

    rc = mdb_cursor_open(txn, s.values(), &cur);
    if (rc != MDB_SUCCESS) return StatusFromMdb(rc);
    k = MDB_val{prefix.size(), prefix.data()};
    rc = mdb_cursor_get(cur, &k, &d, MDB_SET_RANGE);
    while (rc == MDB_SUCCESS && SamePrefix(k, prefix)) {
      rc = mdb_cursor_del(cur, 0);
      if (rc != MDB_SUCCESS) break;
      rc = mdb_cursor_get(cur, &k, &d, MDB_GET_CURRENT);
    }
    mdb_cursor_close(cur);
    if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND && rc != EINVAL) return StatusFromMdb(rc);
    MDB_val lk{loc.size(), loc.data()};
    rc = mdb_del(txn, s.keys(), &lk, nullptr);
    if (rc != MDB_SUCCESS) return StatusFromMdb(rc);

    MDB_val ik{prefix.size(), prefix.data()};
    rc = mdb_del(txn, s.ids(), &ik, nullptr);
    if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) return StatusFromMdb(rc);

    // The parent: one generation on, so open enumerations notice the change.
    uint64_t parent_id = GetId(loc.data());
    std::string parent_loc;
    r = s.LocationOf(txn, parent_id, &parent_loc);
    if (r != ERROR_SUCCESS) return r;
    KeyView pv;
    r = LoadKey(s, txn, parent_id, parent_loc, &pv);
    if (r != ERROR_SUCCESS) return r;
    KeyRecord prec = pv.rec;
    std::string pname(pv.name);
    prec.child_gen++;
    prec.write_time = FileTimeNow();
    return PutKey(s, txn, parent_loc, prec, pname);
  });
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
  Store& s = *ref.store;
  return s.Read([&](MDB_txn* txn) -> LSTATUS {
    KeyView kv;
    LSTATUS r = LoadKey(s, txn, ref.id, *ref.loc, &kv);
    if (r != ERROR_SUCCESS) return r;
    thread_local std::string vloc;
    ValueLocationInto(ref.id, name, &vloc);
    MDB_val k{vloc.size(), vloc.data()}, d;
    int rc = mdb_get(txn, s.values(), &k, &d);
    if (rc != MDB_SUCCESS) return StatusFromMdb(rc);
    ValueView vv;
    if (!ParseValue(d, &vv)) return ERROR_REGISTRY_CORRUPT;
    if (!SameName(vv.name, name)) return ERROR_FILE_NOT_FOUND;
    return CopyData(vv, lpType, lpData, lpcbData);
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
  Store& s = *ref.store;
  std::string vloc = ValueLocation(ref.id, name);
  std::string record(sizeof(ValueRecord) + name.size() + cbData, '\0');
  ValueRecord vr{dwType, static_cast<uint32_t>(name.size())};
  memcpy(record.data(), &vr, sizeof vr);
  if (!name.empty()) memcpy(record.data() + sizeof vr, name.data(), name.size());
  if (cbData != 0) memcpy(record.data() + sizeof vr + name.size(), lpData, cbData);
  return s.Write([&](MDB_txn* txn) -> LSTATUS {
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
  Store& s = *ref.store;
  std::string vloc = ValueLocation(ref.id, name);
  return s.Write([&](MDB_txn* txn) -> LSTATUS {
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
  });
}

VYRWIN32_API LSTATUS WINAPI RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName,
                                          LPDWORD lpReserved, LPSTR lpClass, LPDWORD lpcchClass,
                                          PFILETIME lpftLastWriteTime) {
  if (lpName == nullptr || lpcchName == nullptr || lpReserved != nullptr ||
      (lpClass != nullptr && lpcchClass == nullptr))
    return ERROR_INVALID_PARAMETER;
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
    // A name or data that does not fit: ERROR_MORE_DATA, no name stored and its count left as
    // it was; the type and the size the data needs still come back.
    if (*lpcchValueName <= vv.name.size() || (lpData != nullptr && *lpcbData < size)) {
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
  Ref ref;
  LSTATUS st = Resolve(hKey, &ref);
  if (st != ERROR_SUCCESS) return st;
  if ((ref.access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  Store& s = *ref.store;
  return s.Read([&](MDB_txn* txn) -> LSTATUS {
    KeyView kv;
    LSTATUS r = LoadKey(s, txn, ref.id, *ref.loc, &kv);
    if (r != ERROR_SUCCESS) return r;
    const uint64_t write_time = kv.rec.write_time;
    std::string prefix;
    PutId(prefix, ref.id);
    DWORD subkeys = 0, max_subkey = 0, values = 0, max_vname = 0, max_vdata = 0;
    MDB_cursor* cur = nullptr;
    MDB_val k, d;
    int rc = mdb_cursor_open(txn, s.keys(), &cur);
    if (rc != MDB_SUCCESS) return StatusFromMdb(rc);
    k = MDB_val{prefix.size(), prefix.data()};
    for (rc = mdb_cursor_get(cur, &k, &d, MDB_SET_RANGE);
         rc == MDB_SUCCESS && SamePrefix(k, prefix); rc = mdb_cursor_get(cur, &k, &d, MDB_NEXT)) {
      KeyView child;
      if (!ParseKey(d, &child)) continue;
      ++subkeys;
      max_subkey = std::max<DWORD>(max_subkey, static_cast<DWORD>(child.name.size()));
    }
    mdb_cursor_close(cur);
    rc = mdb_cursor_open(txn, s.values(), &cur);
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
  Store& s = *ref.store;
  // A handle whose key is gone has nothing to flush.
  st = s.Read([&](MDB_txn* txn) -> LSTATUS {
    KeyView kv;
    return LoadKey(s, txn, ref.id, *ref.loc, &kv);
  });
  if (st != ERROR_SUCCESS) return st;
  return s.Flush();
}

VYRWIN32_API LSTATUS WINAPI RegCloseKey(HKEY hKey) {
  // The predefined roots are never really open; closing them succeeds and changes nothing.
  if (hKey == HKEY_LOCAL_MACHINE || hKey == HKEY_CURRENT_USER || hKey == HKEY_CLASSES_ROOT ||
      hKey == HKEY_USERS || hKey == HKEY_PERFORMANCE_DATA || hKey == HKEY_CURRENT_CONFIG ||
      hKey == HKEY_DYN_DATA || hKey == HKEY_CURRENT_USER_LOCAL_SETTINGS)
    return ERROR_SUCCESS;
  return RemoveKey(hKey) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

}  // extern "C"
