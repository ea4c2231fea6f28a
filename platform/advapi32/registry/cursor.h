// cursor.h: an LMDB cursor owned by a scope.
//
// A Cursor lives inside the transaction it was opened in and closes itself when its scope
// ends, which must be before that transaction commits or aborts (the registry's steps open
// cursors inside the function they run in a transaction, so the order holds by construction).
#ifndef VYRWIN32_ADVAPI32_REGISTRY_CURSOR_H
#define VYRWIN32_ADVAPI32_REGISTRY_CURSOR_H

#include <errno.h>
#include <lmdb.h>

#include <cstring>
#include <string_view>

namespace vyrwin32::reg {

class Cursor {
 public:
  Cursor() = default;
  ~Cursor() {
    if (cur_ != nullptr) mdb_cursor_close(cur_);
  }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  // An LMDB code; the cursor is usable only after MDB_SUCCESS.
  int Open(MDB_txn* txn, MDB_dbi dbi) { return mdb_cursor_open(txn, dbi, &cur_); }
  int Get(MDB_val* k, MDB_val* d, MDB_cursor_op op) { return mdb_cursor_get(cur_, k, d, op); }
  // The first entry at or after key (MDB_SET_RANGE).
  int Seek(std::string_view key, MDB_val* k, MDB_val* d) {
    *k = MDB_val{key.size(), const_cast<char*>(key.data())};
    return mdb_cursor_get(cur_, k, d, MDB_SET_RANGE);
  }
  int Next(MDB_val* k, MDB_val* d) { return mdb_cursor_get(cur_, k, d, MDB_NEXT); }
  int Delete() { return mdb_cursor_del(cur_, 0); }

 private:
  MDB_cursor* cur_ = nullptr;
};

// Whether a database key starts with prefix (a parent's or a key's id).
inline bool SamePrefix(const MDB_val& k, std::string_view prefix) {
  return k.mv_size >= prefix.size() && memcmp(k.mv_data, prefix.data(), prefix.size()) == 0;
}

// Deletes every entry of the cursor's database that starts with prefix.
inline int DeletePrefix(Cursor& cur, std::string_view prefix) {
  MDB_val k, d;
  int rc = cur.Seek(prefix, &k, &d);
  while (rc == MDB_SUCCESS && SamePrefix(k, prefix)) {
    rc = cur.Delete();
    if (rc != MDB_SUCCESS) return rc;
    rc = cur.Get(&k, &d, MDB_GET_CURRENT);
  }
  // After the last entry was deleted the cursor has nothing current (EINVAL).
  return rc == MDB_NOTFOUND || rc == EINVAL ? MDB_SUCCESS : rc;
}

}  // namespace vyrwin32::reg

#endif
