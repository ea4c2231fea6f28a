// key_tree.cpp: paths, keys and values of a root's tree, in its durable store and companion.
#include "advapi32/registry/key_tree.h"

#include "advapi32/registry/cursor.h"

namespace vyrwin32::reg {

namespace {

// A key reached by a walk or made by a creation, as its writes need it: its record, the name
// it was created with, and its location.
struct Step {
  KeyRecord rec{};
  std::string name;
  std::string loc;
};

LSTATUS PutKey(Store& s, MDB_txn* txn, const std::string& loc, const KeyRecord& rec,
               std::string_view name) {
  std::string data = MakeKeyRecord(rec, name);
  MDB_val k{loc.size(), const_cast<char*>(loc.data())}, d{data.size(), data.data()};
  return StatusFromMdb(mdb_put(txn, s.keys(), &k, &d, 0));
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

// The key *parent gained or lost a subkey in store s: one generation on, so that open
// enumerations notice. A durable parent of a volatile key keeps that in the companion.
LSTATUS BumpParent(Store& s, MDB_txn* txn, Step* parent, uint64_t now) {
  if (s.kind() == Store::Kind::kVolatile && !IsVolatileId(parent->rec.id))
    return BumpShadow(s, txn, parent->rec.id, now);
  parent->rec.child_gen++;
  parent->rec.write_time = now;
  return PutKey(s, txn, parent->loc, parent->rec, parent->name);
}

// The same for the parent of a key of s, known by its id only.
LSTATUS BumpParentOf(Store& s, MDB_txn* txn, uint64_t parent_id, uint64_t now) {
  Step parent;
  parent.rec.id = parent_id;
  if (s.kind() == Store::Kind::kDurable || IsVolatileId(parent_id)) {
    LSTATUS r = s.LocationOf(txn, parent_id, &parent.loc);
    KeyView kv;
    if (r == ERROR_SUCCESS) r = LoadKey(s, txn, parent_id, parent.loc, &kv);
    if (r != ERROR_SUCCESS) return r;
    parent.rec = kv.rec;
    parent.name.assign(kv.name);
  }
  return BumpParent(s, txn, &parent, now);
}

// Adds the subkey name below *at in store s (durable, or volatile with flags kKeyVolatile),
// moves the parent's generation on, and moves *at to the new key.
LSTATUS AddChild(Store& s, MDB_txn* txn, Step* at, std::string_view name, uint32_t flags,
                 uint64_t now) {
  std::string loc = KeyLocation(at->rec.id, name);
  KeyRecord rec{0, flags, 0, now, 1, 1};
  LSTATUS r = s.NewId(txn, &rec.id);
  if (r == ERROR_SUCCESS) r = PutKey(s, txn, loc, rec, name);
  if (r == ERROR_SUCCESS) r = s.PutLocation(txn, rec.id, loc);
  if (r == ERROR_SUCCESS) r = BumpParent(s, txn, at, now);
  if (r != ERROR_SUCCESS) return r;
  at->rec = rec;
  at->name.assign(name);
  at->loc = std::move(loc);
  return ERROR_SUCCESS;
}

// Adds every level of rest below *at, in store s: all are missing (their parent is new, or
// was just found without them).
LSTATUS AddChain(Store& s, MDB_txn* txn, Step* at, std::string_view rest, uint32_t flags) {
  const uint64_t now = FileTimeNow();
  std::string_view comp;
  while (NextComponent(rest, &comp)) {
    LSTATUS r = AddChild(s, txn, at, comp, flags, now);
    if (r != ERROR_SUCCESS) return r;
  }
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

// WalkIn from a key of s, in a write transaction, into a Step (copied out of the pages before
// anything is written).
LSTATUS WalkFrom(Store& s, MDB_txn* txn, const KeyView& from, const std::string& from_loc,
                 std::string_view* rest, Step* at) {
  KeyView kv = from;
  uint64_t id = from.rec.id;
  at->loc = from_loc;
  LSTATUS r = WalkIn(s, txn, &id, &at->loc, &kv, rest);
  if (r != ERROR_SUCCESS) return r;
  at->rec = kv.rec;
  at->name.assign(kv.name);
  return ERROR_SUCCESS;
}

// Whether store s holds a subkey of the key whose location prefix (its id) is given.
LSTATUS HasSubkeys(Store& s, MDB_txn* txn, const std::string& prefix, bool* any) {
  Cursor cur;
  int rc = cur.Open(txn, s.keys());
  if (rc != MDB_SUCCESS) return StatusFromMdb(rc);
  MDB_val k, d;
  rc = cur.Seek(prefix, &k, &d);
  *any = rc == MDB_SUCCESS && SamePrefix(k, prefix);
  return rc == MDB_SUCCESS || rc == MDB_NOTFOUND ? ERROR_SUCCESS : StatusFromMdb(rc);
}

// The rest of a path, from the key from (of either store, at from_loc) on, in the companion c.
LSTATUS CreateInCompanion(const KeyRef& base, Store* c, uint64_t from, const std::string& from_loc,
                          std::string_view rest, bool make_volatile, uint64_t* id, std::string* loc,
                          DWORD* disposition) {
  return WriteIn(base, c, [&](MDB_txn* txn) -> LSTATUS {
    KeyView kv;
    kv.rec = KeyRecord{from, 0, 0, 0, 0, 0};
    LSTATUS r = IsVolatileId(from) ? LoadKey(*c, txn, from, from_loc, &kv) : ERROR_SUCCESS;
    std::string_view left = rest;
    Step at;
    if (r == ERROR_SUCCESS) r = WalkFrom(*c, txn, kv, from_loc, &left, &at);
    if (r != ERROR_SUCCESS) return r;
    const bool create = !left.empty();
    if (create) {
      // A durable key's subkey that is not volatile belongs in the durable store: it was
      // volatile when looked for, and is gone.
      if (!make_volatile) return IsVolatileId(at.rec.id) ? ERROR_CHILD_MUST_BE_VOLATILE : kVanished;
      r = AddChain(*c, txn, &at, left, kKeyVolatile);
      if (r != ERROR_SUCCESS) return r;
    }
    *disposition = create ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *id = at.rec.id;
    *loc = at.loc;
    return create ? ERROR_SUCCESS : kNothingWritten;
  });
}

// Whether the companion c holds the key at loc.
LSTATUS InCompanion(const KeyRef& base, Store* c, const std::string& loc, bool* there) {
  return ReadIn(base, c, [&](MDB_txn* vtxn) -> LSTATUS {
    MDB_val vk{loc.size(), const_cast<char*>(loc.data())}, vd;
    int rc = mdb_get(vtxn, c->keys(), &vk, &vd);
    *there = rc == MDB_SUCCESS;
    return rc == MDB_SUCCESS || rc == MDB_NOTFOUND ? ERROR_SUCCESS : StatusFromMdb(rc);
  });
}

// CreatePath below a durable key. The durable store's writer is held throughout: it creates
// durable keys there, and while a volatile key is created below a durable one it keeps another
// process from deleting that parent or creating a durable key of the same name meanwhile.
LSTATUS CreateBelowDurable(const KeyRef& base, std::string_view path, bool make_volatile,
                           uint64_t* id, std::string* loc, DWORD* disposition) {
  Store& s = *base.store;
  return WriteIn(base, &s, [&](MDB_txn* txn) -> LSTATUS {
    KeyView kv;
    LSTATUS r = LoadKey(s, txn, base.id, *base.loc, &kv);
    std::string_view rest = path;
    Step at;
    if (r == ERROR_SUCCESS) r = WalkFrom(s, txn, kv, *base.loc, &rest, &at);
    if (r != ERROR_SUCCESS) return r;
    if (rest.empty()) {
      *disposition = REG_OPENED_EXISTING_KEY;
      *id = at.rec.id;
      *loc = at.loc;
      return kNothingWritten;
    }
    // Not in the durable store: maybe a volatile key of that name, else keys to create.
    std::string_view first = rest, comp;
    NextComponent(first, &comp);
    bool volatile_there = false;
    Store* c = (at.rec.flags & kKeyVolatileChildren) != 0 ? s.Companion() : nullptr;
    if (c != nullptr) r = InCompanion(base, c, KeyLocation(at.rec.id, comp), &volatile_there);
    if (r != ERROR_SUCCESS) return r;
    if (volatile_there || make_volatile) {
      bool wrote = false;
      if ((at.rec.flags & kKeyVolatileChildren) == 0) {
        // Written once for the key's life: from now on its subkeys are looked for there.
        at.rec.flags |= kKeyVolatileChildren;
        r = PutKey(s, txn, at.loc, at.rec, at.name);
        if (r != ERROR_SUCCESS) return r;
        wrote = true;
        c = s.Companion();
      }
      if (c == nullptr) return s.CompanionError();
      r = CreateInCompanion(base, c, at.rec.id, at.loc, rest, make_volatile, id, loc, disposition);
      if (r != ERROR_SUCCESS && r != kNothingWritten) return r;
      return wrote ? ERROR_SUCCESS : kNothingWritten;
    }
    // Below a volatile key of a store of the older format, only volatile keys.
    if ((at.rec.flags & kKeyVolatile) != 0) return ERROR_CHILD_MUST_BE_VOLATILE;
    r = AddChain(s, txn, &at, rest, 0);
    if (r != ERROR_SUCCESS) return r;
    *disposition = REG_CREATED_NEW_KEY;
    *id = at.rec.id;
    *loc = at.loc;
    return ERROR_SUCCESS;
  });
}

// Deletes the key id at loc of home (the durable store or its companion), in one write.
LSTATUS DeleteOne(const KeyRef& base, Store* home, uint64_t id, const std::string& loc) {
  Store& s = *base.store;
  return WriteIn(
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
        // A durable key may have volatile subkeys too (no new one can come while this holds
        // the durable store's writer).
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
        Cursor values;
        int rc = values.Open(txn, home->values());
        if (rc == MDB_SUCCESS) rc = DeletePrefix(values, prefix);
        if (rc != MDB_SUCCESS) return StatusFromMdb(rc);
        MDB_val lk{loc.size(), const_cast<char*>(loc.data())};
        rc = mdb_del(txn, home->keys(), &lk, nullptr);
        if (rc != MDB_SUCCESS) return StatusFromMdb(rc);
        MDB_val ik{prefix.size(), prefix.data()};
        rc = mdb_del(txn, home->ids(), &ik, nullptr);
        if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) return StatusFromMdb(rc);
        return BumpParentOf(*home, txn, GetId(loc.data()), FileTimeNow());
      },
      Room::kReserve);
}

// The record of ref's key, rewritten with a new last write time (and, when values_changed, a
// new value generation).
LSTATUS TouchKey(const KeyRef& ref, MDB_txn* txn, const KeyView& kv, bool values_changed) {
  KeyRecord rec = kv.rec;
  std::string name(kv.name);
  if (values_changed) rec.value_gen++;
  rec.write_time = FileTimeNow();
  return PutKey(*ref.home, txn, *ref.loc, rec, name);
}

// The record of ref's durable key in a read transaction of its store, or only its flags when
// the handle found it in this very snapshot already (ref.present).
LSTATUS LoadKnownKey(const KeyRef& ref, MDB_txn* txn, KeyView* kv) {
  const uint64_t snapshot = ref.txn == nullptr && ref.present != nullptr ? mdb_txn_id(txn) : 0;
  if (snapshot != 0) {
    const uint64_t seen = ref.present->load(std::memory_order_acquire);
    if (seen >> 1 == snapshot) {
      kv->rec = KeyRecord{ref.id, (seen & 1) != 0 ? kKeyVolatileChildren : 0u, 0, 0, 0, 0};
      kv->name = std::string_view();
      return ERROR_SUCCESS;
    }
  }
  LSTATUS r = LoadKey(*ref.store, txn, ref.id, *ref.loc, kv);
  if (r == ERROR_SUCCESS && snapshot != 0)
    ref.present->store(snapshot << 1 | ((kv->rec.flags & kKeyVolatileChildren) != 0 ? 1 : 0),
                       std::memory_order_release);
  return r;
}

}  // namespace

const std::string& RootLocation() {
  static const std::string loc = KeyLocation(0, std::string_view());
  return loc;
}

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

LSTATUS LoadKey(Store& s, MDB_txn* txn, uint64_t id, const std::string& loc, KeyView* kv) {
  MDB_val k{loc.size(), const_cast<char*>(loc.data())}, d;
  int rc = mdb_get(txn, s.keys(), &k, &d);
  if (rc == MDB_NOTFOUND) return id == kRootId ? ERROR_REGISTRY_CORRUPT : ERROR_KEY_DELETED;
  if (rc != MDB_SUCCESS) return StatusFromMdb(rc);
  if (!ParseKey(d, kv)) return ERROR_REGISTRY_CORRUPT;
  if (kv->rec.id != id) return ERROR_KEY_DELETED;
  return ERROR_SUCCESS;
}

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

bool SameName(std::string_view stored, std::string_view asked) {
  if (asked.size() <= kInlineValueName) return true;
  if (stored.size() != asked.size()) return false;
  std::string a, b;
  FoldName(stored, a);
  FoldName(asked, b);
  return a == b;
}

LSTATUS Walk(const KeyRef& ref, std::string_view path, uint64_t* id, std::string* loc) {
  *id = ref.id;
  *loc = *ref.loc;
  std::string_view rest = path;
  if (!IsVolatileId(ref.id)) {
    bool below = false;
    LSTATUS st = ReadIn(ref, ref.store, [&](MDB_txn* txn) -> LSTATUS {
      KeyView kv;
      // The root is always there: its record is read only when its flags decide (the path
      // leaves the durable store right below it).
      const bool root = ref.id == kRootId;
      LSTATUS r = root ? ERROR_SUCCESS : LoadKnownKey(ref, txn, &kv);
      if (r == ERROR_SUCCESS) r = WalkIn(*ref.store, txn, id, loc, &kv, &rest);
      if (r != ERROR_SUCCESS || rest.empty()) return r;
      if (root && *id == kRootId) r = LoadKey(*ref.store, txn, *id, *loc, &kv);
      if (r != ERROR_SUCCESS) return r;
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

LSTATUS CreatePath(const KeyRef& base, std::string_view path, bool make_volatile, uint64_t* id,
                   std::string* loc, DWORD* disposition) {
  // A volatile key seen on the way that is gone by the time it is written: once more.
  LSTATUS st = kVanished;
  for (int attempt = 0; attempt < 3 && st == kVanished; ++attempt) {
    if (IsVolatileId(base.id)) {
      Store* c = base.store->Companion();
      st = c == nullptr ? base.store->CompanionError()
                        : CreateInCompanion(base, c, base.id, *base.loc, path, make_volatile, id,
                                            loc, disposition);
    } else {
      st = CreateBelowDurable(base, path, make_volatile, id, loc, disposition);
    }
  }
  return st == kVanished ? ERROR_FILE_NOT_FOUND : st;
}

LSTATUS DeletePath(const KeyRef& base, std::string_view path) {
  Store& s = *base.store;
  for (int attempt = 0;; ++attempt) {
    uint64_t id = 0;
    std::string loc;
    LSTATUS st = Walk(base, path, &id, &loc);
    if (st != ERROR_SUCCESS) return st;
    if (!s.writable() || id == kRootId) return ERROR_ACCESS_DENIED;
    Store* home = s.Home(id);
    if (home == nullptr) return ERROR_FILE_NOT_FOUND;
    st = DeleteOne(base, home, id, loc);
    // The key found was deleted (or replaced) before it could be: look again.
    if (st != ERROR_KEY_DELETED || path.empty()) return st;
    if (attempt == 2) return ERROR_FILE_NOT_FOUND;
  }
}

LSTATUS SetValue(const KeyRef& ref, std::string_view name, DWORD type, const BYTE* data,
                 DWORD size) {
  Store& s = *ref.home;
  std::string vloc = ValueLocation(ref.id, name);
  std::string record(sizeof(ValueRecord) + name.size() + size, '\0');
  ValueRecord vr{type, static_cast<uint32_t>(name.size())};
  memcpy(record.data(), &vr, sizeof vr);
  if (!name.empty()) memcpy(record.data() + sizeof vr, name.data(), name.size());
  if (size != 0) memcpy(record.data() + sizeof vr + name.size(), data, size);
  return WriteIn(ref, &s, [&](MDB_txn* txn) -> LSTATUS {
    KeyView kv;
    LSTATUS r = LoadKey(s, txn, ref.id, *ref.loc, &kv);
    if (r != ERROR_SUCCESS) return r;
    MDB_val k{vloc.size(), vloc.data()}, d;
    int rc = mdb_get(txn, s.values(), &k, &d);
    if (rc == MDB_SUCCESS) {
      ValueView old;
      // Two long names that share their stored prefix and hash cannot both be kept.
      if (!ParseValue(d, &old) || !SameName(old.name, name)) return ERROR_INVALID_PARAMETER;
      // A value set again keeps the name it was created with.
      if (old.name != name)
        memcpy(record.data() + sizeof(ValueRecord), old.name.data(), name.size());
    } else if (rc != MDB_NOTFOUND) {
      return StatusFromMdb(rc);
    }
    const bool added = rc == MDB_NOTFOUND;
    // The key's record first: a put may move the pages kv points into.
    KeyView key = kv;
    std::string key_name(kv.name);
    key.name = key_name;
    MDB_val put{record.size(), record.data()};
    rc = mdb_put(txn, s.values(), &k, &put, 0);
    if (rc != MDB_SUCCESS) return StatusFromMdb(rc);
    return TouchKey(ref, txn, key, added);
  });
}

LSTATUS DeleteValue(const KeyRef& ref, std::string_view name) {
  Store& s = *ref.home;
  std::string vloc = ValueLocation(ref.id, name);
  return WriteIn(
      ref, &s,
      [&](MDB_txn* txn) -> LSTATUS {
        KeyView kv;
        LSTATUS r = LoadKey(s, txn, ref.id, *ref.loc, &kv);
        if (r != ERROR_SUCCESS) return r;
        std::string key_name(kv.name);
        kv.name = key_name;
        MDB_val k{vloc.size(), vloc.data()}, d;
        int rc = mdb_get(txn, s.values(), &k, &d);
        if (rc != MDB_SUCCESS) return StatusFromMdb(rc);
        ValueView old;
        if (!ParseValue(d, &old) || !SameName(old.name, name)) return ERROR_FILE_NOT_FOUND;
        rc = mdb_del(txn, s.values(), &k, nullptr);
        if (rc != MDB_SUCCESS) return StatusFromMdb(rc);
        return TouchKey(ref, txn, kv, true);
      },
      Room::kReserve);
}

}  // namespace vyrwin32::reg
