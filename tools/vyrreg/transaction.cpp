// transaction.cpp: the owning transaction and the key calls that run in one.
#include "transaction.h"

#include <vector>

namespace vyrreg {

Transaction::Transaction() {
  // Failure yields INVALID_HANDLE_VALUE, not null, which is what ok() tests; the zero timeout
  // means the transaction never expires.
  h_ = CreateTransaction(nullptr, nullptr, TRANSACTION_DO_NOT_PROMOTE, 0, 0, 0, nullptr);
}

Transaction::~Transaction() {
  // Closing the last handle of an uncommitted transaction rolls it back; after a commit this only
  // releases the handle.
  if (ok()) CloseHandle(h_);
}

LSTATUS Transaction::Commit() {
  if (!ok()) return ERROR_INVALID_HANDLE;
  return CommitTransaction(h_) ? ERROR_SUCCESS : static_cast<LSTATUS>(GetLastError());
}

LSTATUS OpenIn(HANDLE tx, HKEY parent, const std::string& sub, REGSAM sam, Key* key) {
  // An empty sub becomes a null name, which opens parent itself.
  const char* name = sub.empty() ? nullptr : sub.c_str();
  if (tx == nullptr) return RegOpenKeyExA(parent, name, 0, sam, key->out());
  return RegOpenKeyTransactedA(parent, name, 0, sam, key->out(), tx, nullptr);
}

LSTATUS CreateIn(HANDLE tx, HKEY parent, const std::string& sub, DWORD options, REGSAM sam,
                 Key* key, DWORD* disposition) {
  if (tx == nullptr)
    return RegCreateKeyExA(parent, sub.c_str(), 0, nullptr, options, sam, nullptr, key->out(),
                           disposition);
  return RegCreateKeyTransactedA(parent, sub.c_str(), 0, nullptr, options, sam, nullptr, key->out(),
                                 disposition, tx, nullptr);
}

// Works depth first. A failure part way leaves earlier deletions in place when tx is null; within
// a transaction they vanish unless the caller commits.
LSTATUS DeleteTreeIn(HANDLE tx, HKEY parent, const std::string& name) {
  Key key;
  LSTATUS st = OpenIn(tx, parent, name, KEY_READ, &key);
  if (st != ERROR_SUCCESS) return st;
  // Children go first: a key with subkeys cannot be deleted. The registry bounds the depth, so
  // it bounds the recursion too.
  std::vector<std::string> names;
  // All names are gathered before the first deletion, since deleting while enumerating by index
  // would skip subkeys.
  st = Subkeys(key.get(), &names);
  if (st != ERROR_SUCCESS) return st;
  for (const std::string& child : names) {
    st = DeleteTreeIn(tx, key.get(), child);
    // A child that has already gone counts as deleted.
    if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND) return st;
  }
  // A deleted key lingers until its last handle closes, so this one goes first.
  key.Close();
  if (tx == nullptr) return RegDeleteKeyA(parent, name.c_str());
  return RegDeleteKeyTransactedA(parent, name.c_str(), 0, 0, tx, nullptr);
}

}  // namespace vyrreg
