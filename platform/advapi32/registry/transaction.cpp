// transaction.cpp: registry transactions and the ktmw32 functions that make and end them.
#include "advapi32/registry/transaction.h"

#include <condition_variable>
#include <thread>

namespace vyrwin32::reg {

// The store's writer held for a transaction: a thread that begins the LMDB write transaction,
// waits for the verdict, then commits or aborts it. Steps of the transaction run as nested
// transactions on the callers' threads; only beginning and ending the writer needs its own.
class TransactionWriter {
 public:
  // Begins the writer on store; on success *out holds it.
  static LSTATUS Start(Store* store, std::unique_ptr<TransactionWriter>* out) {
    std::unique_ptr<TransactionWriter> w(new TransactionWriter(store));
    w->thread_ = std::thread(&TransactionWriter::Run, w.get());
    std::unique_lock<std::mutex> lock(w->mu_);
    w->cv_.wait(lock, [&] { return w->phase_ != Phase::kStarting; });
    LSTATUS st = w->begin_status_;
    lock.unlock();
    if (st != ERROR_SUCCESS) {
      w->thread_.join();
      return st;
    }
    *out = std::move(w);
    return ERROR_SUCCESS;
  }

  ~TransactionWriter() {
    if (thread_.joinable()) Finish(false);
  }

  MDB_txn* txn() const { return txn_; }

  // Commits (commit true) or aborts the write transaction and ends the thread.
  LSTATUS Finish(bool commit) {
    std::unique_lock<std::mutex> lock(mu_);
    phase_ = commit ? Phase::kCommit : Phase::kAbort;
    cv_.notify_all();
    cv_.wait(lock, [&] { return phase_ == Phase::kDone; });
    lock.unlock();
    thread_.join();
    return end_status_;
  }

 private:
  enum class Phase { kStarting, kOpen, kCommit, kAbort, kDone };

  explicit TransactionWriter(Store* store) : store_(store) {}

  void Run() {
    MDB_txn* txn = nullptr;
    LSTATUS st = store_->BeginHeld(0, &txn);
    std::unique_lock<std::mutex> lock(mu_);
    txn_ = txn;
    begin_status_ = st;
    phase_ = st == ERROR_SUCCESS ? Phase::kOpen : Phase::kDone;
    cv_.notify_all();
    if (st != ERROR_SUCCESS) return;
    cv_.wait(lock, [&] { return phase_ == Phase::kCommit || phase_ == Phase::kAbort; });
    int rc = MDB_SUCCESS;
    if (phase_ == Phase::kCommit)
      rc = mdb_txn_commit(txn);
    else
      mdb_txn_abort(txn);
    store_->ReleaseHeld();
    end_status_ = StatusFromMdb(rc);
    if (end_status_ == kMapFull) {
      store_->RanOutOfRoom();
      end_status_ = ERROR_DISK_FULL;
    }
    txn_ = nullptr;
    phase_ = Phase::kDone;
    cv_.notify_all();
  }

  Store* store_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  Phase phase_ = Phase::kStarting;
  MDB_txn* txn_ = nullptr;
  LSTATUS begin_status_ = ERROR_SUCCESS;
  LSTATUS end_status_ = ERROR_SUCCESS;
};

Transaction::Transaction(DWORD timeout_ms) : pid_(Store::getpid_cached()) {
  if (timeout_ms != 0 && timeout_ms != INFINITE) {
    has_deadline_ = true;
    deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  }
}

Transaction::~Transaction() {
  if (pid_ != Store::getpid_cached()) {
    // Inherited through fork: the writers' threads and the LMDB transactions are the parent's.
    for (Part& p : parts_) (void)p.writer.release();
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (state_ == State::kActive) EndLocked(false);
}

LSTATUS Transaction::CheckActiveLocked() {
  if (pid_ != Store::getpid_cached()) return ERROR_TRANSACTION_NOT_ACTIVE;
  // A call nested in another never ends the transaction under the outer one's step.
  if (state_ == State::kActive && has_deadline_ && depth_ <= 1 &&
      std::chrono::steady_clock::now() > deadline_) {
    EndLocked(false);
    state_ = State::kTimedOut;
  }
  return state_ == State::kActive ? ERROR_SUCCESS : ERROR_TRANSACTION_NOT_ACTIVE;
}

LSTATUS Transaction::BindLocked(Store* store, Part** part) {
  const bool companion = store->kind() == Store::Kind::kVolatile;
  Part& mine = parts_[companion ? 1 : 0];
  Part& other = parts_[companion ? 0 : 1];
  if (mine.store == nullptr) {
    // The two parts are one root's: a durable store and its own companion.
    if (other.store != nullptr &&
        (companion ? other.store->Companion() != store : store->Companion() != other.store))
      return ERROR_NOT_SUPPORTED;
    mine.store = store;
  }
  if (mine.store != store) return ERROR_NOT_SUPPORTED;
  *part = &mine;
  return ERROR_SUCCESS;
}

LSTATUS Transaction::ViewLocked(Store* store, MDB_txn** txn) {
  Part* part = nullptr;
  LSTATUS st = CheckActiveLocked();
  if (st == ERROR_SUCCESS) st = BindLocked(store, &part);
  if (st != ERROR_SUCCESS) return st;
  if (part->writer != nullptr) {
    *txn = part->writer->txn();
    return ERROR_SUCCESS;
  }
  if (part->snapshot == nullptr) {
    // The map cannot grow once the snapshot is held, and the transaction may write later.
    store->Reserve();
    st = store->BeginHeld(MDB_RDONLY, &part->snapshot);
    if (st != ERROR_SUCCESS) {
      part->snapshot = nullptr;
      return st;
    }
  }
  *txn = part->snapshot;
  return ERROR_SUCCESS;
}

LSTATUS Transaction::BeginStepLocked(Store* store, MDB_txn** step, Part** part) {
  LSTATUS st = CheckActiveLocked();
  if (st == ERROR_SUCCESS) st = BindLocked(store, part);
  if (st != ERROR_SUCCESS) return st;
  if (!store->writable()) return ERROR_ACCESS_DENIED;
  if ((*part)->writer == nullptr) {
    // Writers in the store's lock order (store.h): another process that creates a volatile key
    // holds the durable store's writer while it waits for the companion's, so a transaction
    // never holds the companion's while it waits for the durable one's.
    Part* durable = &parts_[0];
    if (store->kind() == Store::Kind::kVolatile && durable->writer == nullptr &&
        store->owner() != nullptr) {
      st = BindLocked(store->owner(), &durable);
      if (st == ERROR_SUCCESS) st = StartWriterLocked(durable);
      if (st != ERROR_SUCCESS) return st;
    }
    st = StartWriterLocked(*part);
    if (st != ERROR_SUCCESS) return st;
  }
  return StatusFromMdb(mdb_txn_begin(store->env(), (*part)->writer->txn(), 0, step));
}

LSTATUS Transaction::EndStepLocked(Part* part, MDB_txn* step, LSTATUS st) {
  if (st == ERROR_SUCCESS) {
    st = StatusFromMdb(mdb_txn_commit(step));
    if (st == ERROR_SUCCESS) part->changed = true;
  } else {
    mdb_txn_abort(step);
    if (st == kNothingWritten) return ERROR_SUCCESS;
  }
  if (st != kMapFull) return st;
  part->store->RanOutOfRoom();
  return ERROR_DISK_FULL;
}

LSTATUS Transaction::StartWriterLocked(Part* part) {
  Store* store = part->store;
  // One writer per store and process: a second one would wait for the first, and the first
  // may be waiting for this very thread to commit it.
  if (!store->ClaimWriter()) return ERROR_TRANSACTIONAL_CONFLICT;
  // Room for the transaction while the map may still grow (it cannot while anything holds a
  // transaction open in this process).
  if (part->snapshot == nullptr) store->Reserve();
  LSTATUS st = TransactionWriter::Start(store, &part->writer);
  if (st != ERROR_SUCCESS) {
    store->ReleaseWriter();
    return st;
  }
  // A companion whose boot is over takes no more changes (store.h).
  st = store->kind() == Store::Kind::kVolatile ? store->Usable(part->writer->txn()) : ERROR_SUCCESS;
  if (st != ERROR_SUCCESS) {
    part->writer->Finish(false);
    part->writer.reset();
    store->ReleaseWriter();
    return st;
  }
  if (part->snapshot != nullptr) {
    // What the transaction has read must still be the store's state: the writer starts from
    // the last commit, which must be the snapshot's.
    if (mdb_txn_id(part->snapshot) + 1 != mdb_txn_id(part->writer->txn())) {
      part->writer->Finish(false);
      part->writer.reset();
      store->ReleaseWriter();
      return ERROR_TRANSACTIONAL_CONFLICT;
    }
    mdb_txn_abort(part->snapshot);
    part->snapshot = nullptr;
    store->ReleaseHeld();
  }
  return ERROR_SUCCESS;
}

LSTATUS Transaction::EndLocked(bool commit) {
  LSTATUS st = ERROR_SUCCESS;
  // The durable store first: when its commit fails, the companion's changes are not kept.
  for (Part& p : parts_) {
    if (p.snapshot != nullptr) {
      mdb_txn_abort(p.snapshot);
      p.snapshot = nullptr;
      p.store->ReleaseHeld();
    }
    if (p.writer != nullptr) {
      LSTATUS end = p.writer->Finish(commit && st == ERROR_SUCCESS);
      p.writer.reset();
      p.store->ReleaseWriter();
      const bool changed = p.changed;
      p.changed = false;
      if (commit && st == ERROR_SUCCESS) {
        st = end;
        // A committed transaction is durable when CommitTransaction returns. The changes are
        // committed and visible whether or not the sync succeeds, so its failure is not
        // reported as a failed commit.
        if (st == ERROR_SUCCESS && changed && p.store->kind() == Store::Kind::kDurable)
          (void)p.store->Flush();
      }
    }
  }
  state_ = commit && st == ERROR_SUCCESS ? State::kCommitted : State::kAborted;
  return st;
}

LSTATUS Transaction::Commit() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (state_ == State::kCommitted) return ERROR_TRANSACTION_ALREADY_COMMITTED;
  if (state_ == State::kAborted) return ERROR_TRANSACTION_ALREADY_ABORTED;
  LSTATUS st = CheckActiveLocked();
  if (st != ERROR_SUCCESS) return st;
  return EndLocked(true);
}

LSTATUS Transaction::Rollback() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (state_ == State::kCommitted) return ERROR_TRANSACTION_ALREADY_COMMITTED;
  if (state_ != State::kActive) return ERROR_TRANSACTION_ALREADY_ABORTED;
  if (pid_ != Store::getpid_cached()) return ERROR_TRANSACTION_NOT_ACTIVE;
  EndLocked(false);
  return ERROR_SUCCESS;
}

namespace {

// The kernel object behind a transaction handle: closing its last handle rolls back what was
// not committed. Key handles keep the transaction itself alive, not this object.
class TransactionObject : public KernelObject {
 public:
  explicit TransactionObject(std::shared_ptr<Transaction> txn) : txn_(std::move(txn)) {}
  ~TransactionObject() override { (void)txn_->Rollback(); }
  const char* KindName() const override { return "Transaction"; }
  const std::shared_ptr<Transaction>& txn() const { return txn_; }

 private:
  std::shared_ptr<Transaction> txn_;
};

}  // namespace

std::shared_ptr<Transaction> TransactionFromHandle(HANDLE h) {
  auto obj = LookupHandleAs<TransactionObject>(h);
  return obj == nullptr ? nullptr : obj->txn();
}

}  // namespace vyrwin32::reg

using vyrwin32::reg::Transaction;
using vyrwin32::reg::TransactionFromHandle;
using vyrwin32::reg::TransactionObject;

extern "C" {

VYRWIN32_API HANDLE WINAPI CreateTransaction(LPSECURITY_ATTRIBUTES lpTransactionAttributes,
                                             GUID* UOW, DWORD CreateOptions, DWORD IsolationLevel,
                                             DWORD IsolationFlags, DWORD Timeout,
                                             LPWSTR Description) {
  (void)lpTransactionAttributes;
  (void)Description;
  if (UOW != nullptr || (CreateOptions & ~static_cast<DWORD>(TRANSACTION_DO_NOT_PROMOTE)) != 0 ||
      IsolationLevel != 0 || IsolationFlags != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto txn = std::make_shared<Transaction>(Timeout);
  return vyrwin32::InsertHandle(std::make_shared<TransactionObject>(std::move(txn)), false);
}

VYRWIN32_API BOOL WINAPI CommitTransaction(HANDLE TransactionHandle) {
  auto txn = TransactionFromHandle(TransactionHandle);
  LSTATUS st = txn == nullptr ? ERROR_INVALID_HANDLE : txn->Commit();
  if (st != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(st));
    return FALSE;
  }
  return TRUE;
}

VYRWIN32_API BOOL WINAPI RollbackTransaction(HANDLE TransactionHandle) {
  auto txn = TransactionFromHandle(TransactionHandle);
  LSTATUS st = txn == nullptr ? ERROR_INVALID_HANDLE : txn->Rollback();
  if (st != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(st));
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"
