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
    // Inherited through fork: the writer's thread and the LMDB transactions are the parent's.
    (void)writer_.release();
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (state_ == State::kActive) EndLocked(false);
}

LSTATUS Transaction::CheckActiveLocked() {
  if (pid_ != Store::getpid_cached()) return ERROR_TRANSACTION_NOT_ACTIVE;
  if (state_ == State::kActive && has_deadline_ && std::chrono::steady_clock::now() > deadline_) {
    EndLocked(false);
    state_ = State::kTimedOut;
  }
  return state_ == State::kActive ? ERROR_SUCCESS : ERROR_TRANSACTION_NOT_ACTIVE;
}

LSTATUS Transaction::BindLocked(Store* store) {
  if (store_ == nullptr) store_ = store;
  return store_ == store ? ERROR_SUCCESS : ERROR_NOT_SUPPORTED;
}

LSTATUS Transaction::ViewLocked(Store* store, MDB_txn** txn) {
  LSTATUS st = CheckActiveLocked();
  if (st == ERROR_SUCCESS) st = BindLocked(store);
  if (st != ERROR_SUCCESS) return st;
  if (writer_ != nullptr) {
    *txn = writer_->txn();
    return ERROR_SUCCESS;
  }
  if (snapshot_ == nullptr) {
    // The map cannot grow once the snapshot is held, and the transaction may write later.
    store_->Reserve();
    st = store_->BeginHeld(MDB_RDONLY, &snapshot_);
    if (st != ERROR_SUCCESS) {
      snapshot_ = nullptr;
      return st;
    }
  }
  *txn = snapshot_;
  return ERROR_SUCCESS;
}

LSTATUS Transaction::BeginStepLocked(Store* store, MDB_txn** step) {
  LSTATUS st = CheckActiveLocked();
  if (st == ERROR_SUCCESS) st = BindLocked(store);
  if (st != ERROR_SUCCESS) return st;
  if (!store_->writable()) return ERROR_ACCESS_DENIED;
  if (writer_ == nullptr) {
    st = StartWriterLocked();
    if (st != ERROR_SUCCESS) return st;
  }
  return StatusFromMdb(mdb_txn_begin(store_->env(), writer_->txn(), 0, step));
}

LSTATUS Transaction::EndStepLocked(MDB_txn* step, LSTATUS st) {
  if (st == ERROR_SUCCESS) {
    st = StatusFromMdb(mdb_txn_commit(step));
  } else {
    mdb_txn_abort(step);
  }
  if (st != kMapFull) return st;
  store_->RanOutOfRoom();
  return ERROR_DISK_FULL;
}

LSTATUS Transaction::StartWriterLocked() {
  // One writer per store and process: a second one would wait for the first, and the first
  // may be waiting for this very thread to commit it.
  if (!store_->ClaimWriter()) return ERROR_TRANSACTIONAL_CONFLICT;
  // Room for the transaction while the map may still grow (it cannot while anything holds a
  // transaction open in this process).
  if (snapshot_ == nullptr) store_->Reserve();
  LSTATUS st = TransactionWriter::Start(store_, &writer_);
  if (st != ERROR_SUCCESS) {
    store_->ReleaseWriter();
    return st;
  }
  if (snapshot_ != nullptr) {
    // What the transaction has read must still be the store's state: the writer starts from
    // the last commit, which must be the snapshot's.
    if (mdb_txn_id(snapshot_) + 1 != mdb_txn_id(writer_->txn())) {
      writer_->Finish(false);
      writer_.reset();
      store_->ReleaseWriter();
      return ERROR_TRANSACTIONAL_CONFLICT;
    }
    mdb_txn_abort(snapshot_);
    snapshot_ = nullptr;
    store_->ReleaseHeld();
  }
  return ERROR_SUCCESS;
}

LSTATUS Transaction::EndLocked(bool commit) {
  LSTATUS st = ERROR_SUCCESS;
  if (snapshot_ != nullptr) {
    mdb_txn_abort(snapshot_);
    snapshot_ = nullptr;
    store_->ReleaseHeld();
  }
  if (writer_ != nullptr) {
    st = writer_->Finish(commit);
    writer_.reset();
    store_->ReleaseWriter();
    // A committed transaction is durable when CommitTransaction returns. The changes are
    // committed and visible whether or not the sync succeeds, so its failure is not reported
    // as a failed commit.
    if (commit && st == ERROR_SUCCESS) (void)store_->Flush();
  }
  state_ = commit && st == ERROR_SUCCESS ? State::kCommitted : State::kAborted;
  return st;
}

LSTATUS Transaction::Commit() {
  std::lock_guard<std::mutex> lock(mu_);
  if (state_ == State::kCommitted) return ERROR_TRANSACTION_ALREADY_COMMITTED;
  if (state_ == State::kAborted) return ERROR_TRANSACTION_ALREADY_ABORTED;
  LSTATUS st = CheckActiveLocked();
  if (st != ERROR_SUCCESS) return st;
  return EndLocked(true);
}

LSTATUS Transaction::Rollback() {
  std::lock_guard<std::mutex> lock(mu_);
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
