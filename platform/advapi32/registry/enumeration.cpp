// enumeration.cpp: subkeys and values by index (merged across a root's two stores), and counts.
#include "advapi32/registry/enumeration.h"

#include <algorithm>

#include "advapi32/registry/cursor.h"

namespace vyrwin32::reg {

namespace {

void Remember(EnumCache* cache, const EnumTag& tag, DWORD index, const void* at, size_t size) {
  if (cache == nullptr) return;
  cache->valid = true;
  cache->tag = tag;
  cache->index = index;
  cache->at.assign(static_cast<const char*>(at), size);
}

// Positions cur on the index-th entry below prefix, starting from the cached position when it
// is still valid, and remembers the new position.
LSTATUS SeekIndex(Cursor& cur, const std::string& prefix, DWORD index, EnumCache* cache,
                  const EnumTag& tag, MDB_val* k, MDB_val* d) {
  int rc = MDB_NOTFOUND;
  DWORD at = 0;
  if (cache != nullptr && cache->valid && cache->tag == tag && cache->index <= index) {
    *k = MDB_val{cache->at.size(), cache->at.data()};
    rc = cur.Get(k, d, MDB_SET_KEY);
    at = cache->index;
  }
  if (rc != MDB_SUCCESS) {
    rc = cur.Seek(prefix, k, d);
    at = 0;
  }
  while (rc == MDB_SUCCESS && at < index && SamePrefix(*k, prefix)) {
    rc = cur.Next(k, d);
    ++at;
  }
  if (rc == MDB_NOTFOUND || (rc == MDB_SUCCESS && !SamePrefix(*k, prefix))) {
    if (cache != nullptr) cache->valid = false;
    return ERROR_NO_MORE_ITEMS;
  }
  if (rc != MDB_SUCCESS) return StatusFromMdb(rc);
  Remember(cache, tag, index, k->mv_data, k->mv_size);
  return ERROR_SUCCESS;
}

// The first entry below prefix after *after (from the start when after is null).
int FirstAfter(Cursor& cur, const std::string& prefix, const std::string* after, MDB_val* k,
               MDB_val* d) {
  int rc = cur.Seek(after != nullptr ? *after : prefix, k, d);
  if (rc == MDB_SUCCESS && after != nullptr && k->mv_size == after->size() &&
      memcmp(k->mv_data, after->data(), after->size()) == 0)
    rc = cur.Next(k, d);
  if (rc == MDB_SUCCESS && !SamePrefix(*k, prefix)) rc = MDB_NOTFOUND;
  return rc;
}

// SeekIndex over the subkeys of a durable key held in two stores (a the durable store's keys,
// b the companion's): the index-th of both in Win32's order.
LSTATUS SeekIndexMerged(Cursor& a, Cursor& b, const std::string& prefix, DWORD index,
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
  Remember(cache, tag, index, at_key.data(), at_key.size());
  return ERROR_SUCCESS;
}

// The index-th subkey of a durable key with volatile subkeys in c: cur walks the durable
// store's, this reads c's beside it. The record is used inside c's transaction when it is c's.
LSTATUS EnumMerged(const Ref& ref, Store* c, Cursor& cur, const std::string& prefix, DWORD index,
                   EnumCache* cache, EnumTag tag, RecordUse use) {
  return ReadIn(ref, c, [&](MDB_txn* vtxn) -> LSTATUS {
    ShadowRecord sh;
    LSTATUS r = ReadShadow(*c, vtxn, ref.id, &sh);
    if (r != ERROR_SUCCESS) return r;
    tag.vgen = sh.child_gen;
    tag.companion = c;
    Cursor vcur;
    int rc = vcur.Open(vtxn, c->keys());
    if (rc != MDB_SUCCESS) return StatusFromMdb(rc);
    MDB_val d;
    r = SeekIndexMerged(cur, vcur, prefix, index, cache, tag, &d);
    return r != ERROR_SUCCESS ? r : use(d);
  });
}

// Adds the subkeys store s holds of the key with location prefix to the counts.
LSTATUS CountSubkeys(Store& s, MDB_txn* txn, const std::string& prefix, KeyInfo* info) {
  Cursor cur;
  int rc = cur.Open(txn, s.keys());
  if (rc != MDB_SUCCESS) return StatusFromMdb(rc);
  MDB_val k, d;
  for (rc = cur.Seek(prefix, &k, &d); rc == MDB_SUCCESS && SamePrefix(k, prefix);
       rc = cur.Next(&k, &d)) {
    KeyView child;
    if (!ParseKey(d, &child)) continue;
    ++info->subkeys;
    info->longest_subkey =
        std::max<DWORD>(info->longest_subkey, static_cast<DWORD>(child.name.size()));
  }
  return ERROR_SUCCESS;
}

LSTATUS CountValues(Store& s, MDB_txn* txn, const std::string& prefix, KeyInfo* info) {
  Cursor cur;
  int rc = cur.Open(txn, s.values());
  if (rc != MDB_SUCCESS) return StatusFromMdb(rc);
  MDB_val k, d;
  for (rc = cur.Seek(prefix, &k, &d); rc == MDB_SUCCESS && SamePrefix(k, prefix);
       rc = cur.Next(&k, &d)) {
    ValueView vv;
    if (!ParseValue(d, &vv)) continue;
    ++info->values;
    info->longest_value_name =
        std::max<DWORD>(info->longest_value_name, static_cast<DWORD>(vv.name.size()));
    info->longest_data = std::max<DWORD>(info->longest_data, static_cast<DWORD>(vv.data.size()));
  }
  return ERROR_SUCCESS;
}

}  // namespace

LSTATUS EnumAt(const Ref& ref, DWORD index, EnumOf what, RecordUse use) {
  const bool subkeys = what == EnumOf::kSubkeys;
  Store& s = *ref.home;
  std::unique_lock<std::mutex> lock;
  EnumCache* cache = nullptr;
  if (ref.obj != nullptr) {
    lock = std::unique_lock<std::mutex>(ref.obj->mu);
    cache = subkeys ? &ref.obj->subkeys : &ref.obj->values;
  }
  return ReadIn(ref, &s, [&](MDB_txn* txn) -> LSTATUS {
    std::string prefix;
    PutId(prefix, ref.id);
    Cursor cur;
    int rc = cur.Open(txn, subkeys ? s.keys() : s.values());
    if (rc != MDB_SUCCESS) return StatusFromMdb(rc);
    // The same snapshot as the last step's (nothing committed since): the key is still there
    // and its position holds, without a look at its record.
    const uint64_t snapshot = ref.txn == nullptr ? mdb_txn_id(txn) : 0;
    EnumTag tag;
    if (snapshot != 0 && cache != nullptr && cache->valid && cache->snapshot == snapshot &&
        cache->store == &s && cache->tag.companion == nullptr) {
      tag = cache->tag;
    } else {
      KeyView kv;
      LSTATUS r = LoadKey(s, txn, ref.id, *ref.loc, &kv);
      if (r != ERROR_SUCCESS) return r;
      tag.gen = subkeys ? kv.rec.child_gen : kv.rec.value_gen;
      Store* c = nullptr;
      if (subkeys && (kv.rec.flags & kKeyVolatileChildren) != 0 && !IsVolatileId(ref.id))
        c = ref.store->Companion();
      if (c != nullptr) return EnumMerged(ref, c, cur, prefix, index, cache, tag, use);
    }
    MDB_val k, d;
    LSTATUS r = SeekIndex(cur, prefix, index, cache, tag, &k, &d);
    if (r == ERROR_SUCCESS && cache != nullptr) {
      cache->snapshot = snapshot;
      cache->store = &s;
    }
    return r != ERROR_SUCCESS ? r : use(d);
  });
}

LSTATUS QueryKeyInfo(const KeyRef& ref, KeyInfo* out) {
  Store& s = *ref.home;
  return ReadIn(ref, &s, [&](MDB_txn* txn) -> LSTATUS {
    KeyView kv;
    LSTATUS r = LoadKey(s, txn, ref.id, *ref.loc, &kv);
    if (r != ERROR_SUCCESS) return r;
    KeyInfo info;
    info.write_time = kv.rec.write_time;
    std::string prefix;
    PutId(prefix, ref.id);
    r = CountSubkeys(s, txn, prefix, &info);
    if (r != ERROR_SUCCESS) return r;
    // A durable key's volatile subkeys count too, and their changes are its last write.
    Store* c = (kv.rec.flags & kKeyVolatileChildren) != 0 && !IsVolatileId(ref.id)
                   ? ref.store->Companion()
                   : nullptr;
    if (c != nullptr) {
      r = ReadIn(ref, c, [&](MDB_txn* vtxn) -> LSTATUS {
        ShadowRecord sh;
        LSTATUS vr = ReadShadow(*c, vtxn, ref.id, &sh);
        if (vr != ERROR_SUCCESS) return vr;
        info.write_time = std::max(info.write_time, sh.write_time);
        return CountSubkeys(*c, vtxn, prefix, &info);
      });
      if (r != ERROR_SUCCESS) return r;
    }
    r = CountValues(s, txn, prefix, &info);
    if (r == ERROR_SUCCESS) *out = info;
    return r;
  });
}

}  // namespace vyrwin32::reg
