// transaction.h: a registry transaction that rolls itself back unless committed.
//
// A transaction covers one store (HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER); every key opened
// below a key handle that belongs to it belongs to it too. Other processes see none of its
// changes before the commit and all of them after; one that dies first never made them.
#ifndef VYRREG_TRANSACTION_H
#define VYRREG_TRANSACTION_H

#include <windows.h>

#include "regkey.h"

namespace vyrreg {

class Transaction {
 public:
  // Begins a transaction; ok() says whether it could.
  Transaction();
  ~Transaction();  // rolls back what was not committed
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  // ERROR_SUCCESS, or why nothing of it was applied.
  LSTATUS Commit();

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

// How often a transaction starts again when another process committed between its first read
// and its first change (ERROR_TRANSACTIONAL_CONFLICT).
constexpr int kConflictAttempts = 5;
// How often one starts again after running out of room: the store's map grows between
// transactions, doubling each time, never within one.
constexpr int kRoomAttempts = 12;

// Runs fn(tx) -> LSTATUS in a transaction of its own and commits it when fn succeeds; fn runs
// again (in a new one) after a conflict or when the store's map was too small. The result is
// fn's, or the commit's.
template <class F>
LSTATUS RunTransaction(F&& fn) {
  for (int conflicts = 0, full = 0;;) {
    Transaction tx;
    if (!tx.ok()) return static_cast<LSTATUS>(GetLastError());
    LSTATUS st = fn(tx.get());
    if (st == ERROR_SUCCESS) st = tx.Commit();
    if (st == ERROR_TRANSACTIONAL_CONFLICT && ++conflicts < kConflictAttempts) continue;
    if (st == ERROR_DISK_FULL && ++full < kRoomAttempts) continue;
    return st;
  }
}

// RegOpenKeyExA / RegCreateKeyExA in tx (none when tx is null).
LSTATUS OpenIn(HANDLE tx, HKEY parent, const std::string& sub, REGSAM sam, Key* key);
LSTATUS CreateIn(HANDLE tx, HKEY parent, const std::string& sub, DWORD options, REGSAM sam,
                 Key* key, DWORD* disposition);
// Deletes the subkey name of parent and everything below it, in tx.
LSTATUS DeleteTreeIn(HANDLE tx, HKEY parent, const std::string& name);

}  // namespace vyrreg

#endif
