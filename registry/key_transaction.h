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
// Win32's code (winerror.h) for a transaction that another one got in the way of, where the
// toolchain's headers do not name it.
#ifndef ERROR_TRANSACTIONAL_CONFLICT
#define ERROR_TRANSACTIONAL_CONFLICT 6800L
#endif
#endif

#include "registry/owned_handle.h"
#include "registry/owned_key.h"

namespace vyr_reg {

class KeyTransaction {
 public:
  // Without a transaction (none could be made) the calls go one by one.
  KeyTransaction() : m_transaction(NewTransaction()) {}
  // An entry that was not committed is discarded with the transaction.
  ~KeyTransaction() = default;
  KeyTransaction(const KeyTransaction&) = delete;
  KeyTransaction& operator=(const KeyTransaction&) = delete;

  // Creates (or opens) path below parent, volatile or not, in the transaction; values set
  // through the key belong to it. Status and key as vyr_reg::CreateKey. It is the
  // transaction's first call: a transaction that another writer got in the way of
  // (ERROR_TRANSACTIONAL_CONFLICT: another commit came between its first read and its first
  // change, or another transaction holds the writer) has nothing of its own yet, so it is
  // dropped and the key made again in a new one, pausing up to kConflictWaitMs in all; only then is
  // the conflict the caller's.
  LONG CreateKey(HKEY parent, const char* path, REGSAM access, bool isVolatile, Key* key) {
    DWORD waited = 0;
    for (DWORD pause = 0; m_transaction.IsOpen(); waited += pause, pause = NextPause(pause)) {
      HKEY created = VYR_NO_KEY;
      const DWORD options = isVolatile ? REG_OPTION_VOLATILE : REG_OPTION_NON_VOLATILE;
      const LONG status =
          RegCreateKeyTransactedA(parent, path, 0, nullptr, options, access, nullptr, &created,
                                  nullptr, m_transaction.get(), nullptr);
      if (status == ERROR_TRANSACTIONAL_CONFLICT && waited < kConflictWaitMs) {
        Sleep(pause);
        m_transaction = Handle(NewTransaction());
        continue;
      }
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
  // How long a conflicting writer is waited for (the pauses between attempts, added up), and
  // the longest pause (they double from none). Another writer's transaction is one entry:
  // microseconds.
  static constexpr DWORD kConflictWaitMs = 2000;
  static constexpr DWORD kLongestPauseMs = 20;

  static DWORD NextPause(DWORD pause) {
    return pause == 0 ? 1 : pause * 2 < kLongestPauseMs ? pause * 2 : kLongestPauseMs;
  }
  static HANDLE NewTransaction() {
    return CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
  }

  Handle m_transaction;
};

}  // namespace vyr_reg

#endif
