// transaction.h: registry transactions (CreateTransaction and the Reg*Transacted functions).
//
// A transaction works on one store. Until its first change it reads one snapshot (an LMDB
// read transaction taken at its first read). Its first change takes the store's writer: an
// LMDB write transaction that a writer thread (one per durable store and process, serving its
// companion too, reused by every transaction) begins and ends, because LMDB's writer lock
// belongs to the thread that took it while callers may use a transaction from any thread.
// Every change then runs in a nested LMDB transaction inside that writer, so a call that
// fails half-way leaves the transaction as it was before the call. Commit commits the writer
// and syncs the store; rollback aborts it, which needs no free pages and cannot fail half-way.
// A process that dies with a transaction open never committed it: LMDB discards it.
//
// A transaction works on one root: its durable store and that store's volatile companion, each
// with a snapshot and a writer of its own (so reads of the two are each consistent, not one
// snapshot of both). Commit commits the durable store's writer first, then the companion's.
#ifndef VYRWIN32_ADVAPI32_REGISTRY_TRANSACTION_H
#define VYRWIN32_ADVAPI32_REGISTRY_TRANSACTION_H

#include <chrono>
#include <memory>
#include <mutex>

#include "advapi32/registry/store.h"

namespace vyrwin32::reg {

class TransactionWriter;

class Transaction {
 public:
  // timeout_ms 0 or INFINITE: no timeout.
  explicit Transaction(DWORD timeout_ms);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Runs fn(txn) -> LSTATUS on what the transaction sees of store (a root's durable store or
  // its companion): its snapshot, or its own changes once it has made one. Calls may nest (a
  // step on one store that reads or writes the other).
  template <class F>
  LSTATUS Read(Store* store, F&& fn);
  // Runs fn(txn) -> LSTATUS as one step of the transaction: kept when fn succeeds, undone
  // when it fails. fn runs once (a full map is not grown inside a transaction).
  template <class F>
  LSTATUS Write(Store* store, F&& fn);

  // ERROR_SUCCESS, or the Win32 code CommitTransaction / RollbackTransaction report.
  LSTATUS Commit();
  LSTATUS Rollback();

 private:
  enum class State { kActive, kCommitted, kAborted, kTimedOut };
  // What the transaction holds of one store.
  struct Part {
    Store* store = nullptr;
    MDB_txn* snapshot = nullptr;
    TransactionWriter* thread = nullptr;  // the writer thread, once the store has been changed
    MDB_txn* writer = nullptr;            // the write transaction that thread began
    bool changed = false;  // a step was kept: a durable store is synced at the commit
  };

  LSTATUS CheckActiveLocked();
  // The part for store (binding it on first use); ERROR_NOT_SUPPORTED for another root's.
  LSTATUS BindLocked(Store* store, Part** part);
  LSTATUS ViewLocked(Store* store, MDB_txn** txn);
  LSTATUS BeginStepLocked(Store* store, MDB_txn** step, Part** part);
  LSTATUS EndStepLocked(Part* part, MDB_txn* step, LSTATUS st);
  LSTATUS StartWriterLocked(Part* part);
  // Ends the snapshots and the writers (committing the writers when commit is true).
  LSTATUS EndLocked(bool commit);

  std::recursive_mutex mu_;  // serialises every use of the transaction; steps may nest
  int depth_ = 0;            // calls of Read and Write under way (nested ones count too)
  State state_ = State::kActive;
  pid_t pid_;
  bool has_deadline_ = false;
  std::chrono::steady_clock::time_point deadline_;
  Part parts_[2];  // [0] the durable store, [1] its companion
};

// The transaction behind a handle from CreateTransaction, or null when h is not one.
std::shared_ptr<Transaction> TransactionFromHandle(HANDLE h);

template <class F>
LSTATUS Transaction::Read(Store* store, F&& fn) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  MDB_txn* txn = nullptr;
  ++depth_;
  LSTATUS st = ViewLocked(store, &txn);
  if (st == ERROR_SUCCESS) st = fn(txn);
  --depth_;
  return st == kMapFull ? ERROR_DISK_FULL : st;
}

template <class F>
LSTATUS Transaction::Write(Store* store, F&& fn) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  MDB_txn* step = nullptr;
  Part* part = nullptr;
  ++depth_;
  LSTATUS st = BeginStepLocked(store, &step, &part);
  if (st == ERROR_SUCCESS) st = EndStepLocked(part, step, fn(step));
  --depth_;
  return st;
}

}  // namespace vyrwin32::reg

#endif
