// key_transaction.h: writing one registry entry (a key and its values) in one registry
// transaction, so that a reader sees the entry whole or not at all: a reader never finds a key
// whose values are still being written, nor one that a writer that died half-way left behind.
//
// A registry without transactions (one whose transacted calls give ERROR_CALL_NOT_IMPLEMENTED,
// as Wine's do) gets the same calls one by one, as before transactions: the entry is then
// written as it always was, key first, then its values.
#ifndef VYR_REGISTRY_KEY_TRANSACTION_H
#define VYR_REGISTRY_KEY_TRANSACTION_H

#include <windows.h>
#ifdef _WIN32
#include <ktmw32.h>  // Win32's transactions; the platform's <windows.h> declares them itself
#endif

#include "registry/owned_handle.h"
#include "registry/owned_key.h"

namespace vyr_reg {

class KeyTransaction {
 public:
  // Without a transaction (none could be made) the calls go one by one.
  KeyTransaction() : m_transaction(CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr)) {}
  // An entry that was not committed is discarded with the transaction.
  ~KeyTransaction() = default;
  KeyTransaction(const KeyTransaction&) = delete;
  KeyTransaction& operator=(const KeyTransaction&) = delete;

  // Creates (or opens) path below parent, volatile or not, in the transaction; values set
  // through the key belong to it. Status and key as vyr_reg::CreateKey.
  LONG CreateKey(HKEY parent, const char* path, REGSAM access, bool isVolatile, Key* key) {
    if (m_transaction.IsOpen()) {
      HKEY created = VYR_NO_KEY;
      const DWORD options = isVolatile ? REG_OPTION_VOLATILE : REG_OPTION_NON_VOLATILE;
      const LONG status =
          RegCreateKeyTransactedA(parent, path, 0, nullptr, options, access, nullptr, &created,
                                  nullptr, m_transaction.get(), nullptr);
      if (status != ERROR_CALL_NOT_IMPLEMENTED) {
        *key = status == ERROR_SUCCESS ? Key(created) : Key();
        return status;
      }
      m_transaction.Close();
    }
    return vyr_reg::CreateKey(parent, path, access, isVolatile, key);
  }

  // Whether the calls go through a transaction (false: one by one).
  bool IsActive() const { return m_transaction.IsOpen(); }

  // Makes what was written visible at once. ERROR_SUCCESS, or the status of the failed commit,
  // after which nothing of it was applied. Calls through the transaction's keys fail afterwards.
  LONG Commit() {
    if (!m_transaction.IsOpen()) return ERROR_SUCCESS;
    if (CommitTransaction(m_transaction.get())) return ERROR_SUCCESS;
    return static_cast<LONG>(GetLastError());
  }

 private:
  Handle m_transaction;
};

}  // namespace vyr_reg

#endif
