// key_tree.h: the key tree of a root: walking paths, creating and deleting keys, setting and
// deleting values, across a root's durable store and its volatile companion.
//
// Everything here works on a KeyRef: a key and where the call's reads and writes go (its
// registry transaction, else one LMDB transaction of each store it touches). Keys and values
// are laid out as store.h says. A durable key's subkeys are in either store (below a key
// flagged kKeyVolatileChildren); a volatile key's are all in the companion. Paths given here
// are checked already (no leading backslash, no level longer than a key name may be).
//
// Locks: a creation below a durable key holds the durable store's writer while it writes the
// companion (see store.h for the order of the store's locks).
#ifndef VYRWIN32_ADVAPI32_REGISTRY_KEY_TREE_H
#define VYRWIN32_ADVAPI32_REGISTRY_KEY_TREE_H

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "advapi32/registry/status.h"
#include "advapi32/registry/store.h"
#include "advapi32/registry/transaction.h"

namespace vyrwin32::reg {

// A key of a root's tree, and where calls on it belong.
struct KeyRef {
  Store* store = nullptr;  // the root's durable store
  Store* home = nullptr;   // the store that holds the key: store, or its companion
  uint64_t id = kRootId;
  const std::string* loc = nullptr;  // the key's location in home's keys database
  std::shared_ptr<Transaction> txn;  // null outside a registry transaction
  // Where a handle remembers the last read snapshot of the durable store that found its
  // (durable) key: (LMDB transaction id << 1) | 1 when the key has volatile subkeys. A later
  // read of the same snapshot (nothing committed since) needs not read the key's record again.
  std::atomic<uint64_t>* present = nullptr;
};

// Runs fn(txn) on store s (ref's durable store or its companion) where ref's calls belong:
// its transaction, else one LMDB transaction of its own.
template <class F>
LSTATUS ReadIn(const KeyRef& ref, Store* s, F&& fn) {
  if (ref.txn != nullptr) return ref.txn->Read(s, std::forward<F>(fn));
  return s->Read(std::forward<F>(fn));
}
template <class F>
LSTATUS WriteIn(const KeyRef& ref, Store* s, F&& fn, Room room = Room::kLimit) {
  if (ref.txn != nullptr) return ref.txn->Write(s, std::forward<F>(fn));
  return s->Write(std::forward<F>(fn), room);
}

// The root key's location.
const std::string& RootLocation();

// Splits off the next component of a subkey path; false when none is left. A run of
// backslashes separates two components as a single one does, and trailing ones end the path.
bool NextComponent(std::string_view& rest, std::string_view* comp);

// The record of the key id at loc in s; ERROR_KEY_DELETED once it is gone (or replaced).
LSTATUS LoadKey(Store& s, MDB_txn* txn, uint64_t id, const std::string& loc, KeyView* kv);
// What a durable key's volatile subkeys changed of it (zeros when it has none in c).
LSTATUS ReadShadow(Store& c, MDB_txn* txn, uint64_t id, ShadowRecord* out);
// Whether a stored value name is the one asked for (long names share a hashed database key).
bool SameName(std::string_view stored, std::string_view asked);

// Follows path from ref's key through the durable store and, below a durable key that has had
// volatile subkeys, the companion. On success *id and *loc name the key reached (ref's own for
// an empty path); ref's own key gone gives ERROR_KEY_DELETED, any other ERROR_FILE_NOT_FOUND.
LSTATUS Walk(const KeyRef& ref, std::string_view path, uint64_t* id, std::string* loc);

// Creates what is missing of path below base's key: durable keys in the durable store,
// volatile ones (make_volatile) in its companion. *id, *loc and *disposition as
// RegCreateKeyExA gives them.
LSTATUS CreatePath(const KeyRef& base, std::string_view path, bool make_volatile, uint64_t* id,
                   std::string* loc, DWORD* disposition);

// Deletes the key at path below base's key, with its values; Win32's refusals: a key with
// subkeys, the root, a store this account cannot write (ERROR_ACCESS_DENIED).
LSTATUS DeletePath(const KeyRef& base, std::string_view path);

// Sets a value of ref's key (data taken as given: the caller applies Win32's rules to it).
LSTATUS SetValue(const KeyRef& ref, std::string_view name, DWORD type, const BYTE* data,
                 DWORD size);
// Deletes a value of ref's key; ERROR_FILE_NOT_FOUND when it has none of that name.
LSTATUS DeleteValue(const KeyRef& ref, std::string_view name);

// Hands the value name of ref's key to use(const ValueView&) inside the read transaction;
// ERROR_FILE_NOT_FOUND when the key has no such value, ERROR_KEY_DELETED when it is gone.
template <class Use>
LSTATUS ReadValue(const KeyRef& ref, std::string_view name, Use&& use) {
  Store& s = *ref.home;
  return ReadIn(ref, &s, [&](MDB_txn* txn) -> LSTATUS {
    // A value found proves its key is there: a key's values go in the same transaction as the
    // key, and ids are never reused. Only a value not found needs the key's record, to tell a
    // deleted key (ERROR_KEY_DELETED) from a missing value.
    thread_local std::string vloc;
    ValueLocationInto(ref.id, name, &vloc);
    MDB_val k{vloc.size(), vloc.data()}, d;
    int rc = mdb_get(txn, s.values(), &k, &d);
    if (rc == MDB_SUCCESS) {
      ValueView vv;
      if (!ParseValue(d, &vv)) return ERROR_REGISTRY_CORRUPT;
      if (SameName(vv.name, name)) return use(vv);
    } else if (rc != MDB_NOTFOUND) {
      return StatusFromMdb(rc);
    }
    KeyView kv;
    LSTATUS r = LoadKey(s, txn, ref.id, *ref.loc, &kv);
    return r != ERROR_SUCCESS ? r : ERROR_FILE_NOT_FOUND;
  });
}

}  // namespace vyrwin32::reg

#endif
