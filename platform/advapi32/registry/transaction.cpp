// transaction.cpp: registry transactions and the ktmw32 functions that make and end them.
#include "advapi32/registry/transaction.h"

#include <atomic>
#include <exception>
#include <thread>

#include "advapi32/registry/quiet_thread.h"

namespace vyrwin32::reg {

// The thread that begins and ends the LMDB write transactions of this process's registry
// transactions on one durable store and its companion (LMDB's writer lock belongs to the thread
// that took it, while a registry transaction may be used, and ended, from any thread). One per
// durable store and process, made by the first transaction that claims the store's writer and
// kept for the process's life, so that a transaction costs two hand-offs per store it changes
// rather than a thread of its own. Only the claimant of the durable store's writer
// (Store::ClaimWriter) calls it, one request at a time: a transaction that holds a companion's
// writer holds its durable store's too (the lock order, store.h), from before it begins the
// companion's until it has ended it. Steps of the transaction run as nested transactions on the
// callers' threads.
class TransactionWriter {
 public:
  // The writer thread for store (a companion's is its durable store's) in *out, made on first
  // use; called under the claim of that durable store's writer.
  static LSTATUS For(Store* store, TransactionWriter** out) {
    if (store->owner() != nullptr) store = store->owner();
    TransactionWriter*& w = store->ClaimedWriterThread();
    // A forked child has none of its parent's threads: it makes its own and leaves the
    // parent's object untouched.
    if (w == nullptr || w->pid_ != Store::getpid_cached()) {
      try {
        w = new TransactionWriter();
      } catch (const std::exception&) {  // no memory, or no thread could be made
        return ERROR_NOT_ENOUGH_MEMORY;
      }
    }
    *out = w;
    return ERROR_SUCCESS;
  }

  // Begins a write transaction on store; on success *txn holds it.
  LSTATUS Begin(Store* store, MDB_txn** txn) {
    LSTATUS st = Call(Request::kBegin, store, nullptr);
    *txn = txn_;
    return st;
  }
  // Commits (commit true) or aborts the write transaction txn that Begin gave for store.
  LSTATUS Finish(Store* store, MDB_txn* txn, bool commit) {
    return Call(commit ? Request::kCommit : Request::kAbort, store, txn);
  }

 private:
  enum class Request { kBegin, kCommit, kAbort };
  enum Phase : int { kIdle, kPosted, kServed };
  // Waking a sleeping thread costs tens of microseconds, far more than a hand-off between two
  // running ones: each side spins this long for the other before it sleeps. The caller waits
  // for a begin or a commit (which writes the pages, but syncs nothing: the sync is the
  // caller's); the writer thread waits for the next request.
  static constexpr std::chrono::microseconds kCallerSpin{200};
  static constexpr std::chrono::microseconds kWriterSpin{1000};

  TransactionWriter() : pid_(Store::getpid_cached()) {
    // Never joined nor destroyed: it may be waiting for a request when the process ends.
    StartQuietThread([this] { Run(); });
  }

  LSTATUS Call(Request request, Store* store, MDB_txn* txn) {
    request_ = request;
    store_ = store;
    txn_ = txn;
    phase_.store(kPosted, std::memory_order_release);
    phase_.notify_one();
    Await(kServed, kCallerSpin);
    const LSTATUS st = status_;
    phase_.store(kIdle, std::memory_order_relaxed);
    return st;
  }

  void Run() {
    // The first request wakes the thread; while requests keep coming (a transaction's end
    // follows its beginning within microseconds, a launch writes two entries a task) it stays
    // awake for them, and it sleeps again once none came for kWriterSpin.
    std::chrono::microseconds spin{0};
    for (;;) {
      Await(kPosted, spin);
      MDB_txn* txn = txn_;
      status_ = Serve(request_, store_, &txn);
      txn_ = txn;
      spin = kWriterSpin;
      phase_.store(kServed, std::memory_order_release);
      phase_.notify_one();
    }
  }

  // Waits until phase_ is want: spinning up to spin (handing over between two running threads
  // costs far less than waking a sleeping one), then sleeping.
  void Await(int want, std::chrono::microseconds spin) {
    const auto until = std::chrono::steady_clock::now() + spin;
    for (unsigned i = 1; spin.count() > 0; ++i) {
      if (phase_.load(std::memory_order_acquire) == want) return;
      if (i % 64 == 0 && std::chrono::steady_clock::now() > until) break;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    for (int p; (p = phase_.load(std::memory_order_acquire)) != want;)
      phase_.wait(p, std::memory_order_acquire);
  }

  static LSTATUS Serve(Request request, Store* store, MDB_txn** txn) {
    if (request == Request::kBegin) {
      LSTATUS st = store->BeginHeld(0, txn);
      if (st != ERROR_SUCCESS) *txn = nullptr;
      return st;
    }
    int rc = MDB_SUCCESS;
    if (request == Request::kCommit)
      rc = mdb_txn_commit(*txn);
    else
      mdb_txn_abort(*txn);
    *txn = nullptr;
    store->ReleaseHeld();
    LSTATUS st = StatusFromMdb(rc);
    if (st != kMapFull) return st;
    store->RanOutOfRoom();
    return ERROR_DISK_FULL;
  }

  const pid_t pid_;
  // kPosted: request_, store_ and txn_ await the thread; kServed: status_ (and txn_) await the
  // caller.
  std::atomic<int> phase_{kIdle};
  Request request_ = Request::kBegin;
  Store* store_ = nullptr;
  MDB_txn* txn_ = nullptr;
  LSTATUS status_ = ERROR_SUCCESS;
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
    *txn = part->writer;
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
  return StatusFromMdb(mdb_txn_begin(store->env(), (*part)->writer, 0, step));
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
  LSTATUS st = TransactionWriter::For(store, &part->thread);
  if (st == ERROR_SUCCESS) st = part->thread->Begin(store, &part->writer);
  // A companion whose boot is over takes no more changes (store.h).
  if (st == ERROR_SUCCESS && store->kind() == Store::Kind::kVolatile)
    st = store->Usable(part->writer);
  // What the transaction has read must still be the store's state: the writer starts from the
  // last commit, which must be the snapshot's.
  if (st == ERROR_SUCCESS && part->snapshot != nullptr &&
      mdb_txn_id(part->snapshot) + 1 != mdb_txn_id(part->writer))
    st = ERROR_TRANSACTIONAL_CONFLICT;
  if (st != ERROR_SUCCESS) {
    if (part->writer != nullptr) (void)part->thread->Finish(store, part->writer, false);
    part->writer = nullptr;
    store->ReleaseWriter();
    return st;
  }
  if (part->snapshot != nullptr) {
    mdb_txn_abort(part->snapshot);
    part->snapshot = nullptr;
    store->ReleaseHeld();
  }
  return ERROR_SUCCESS;
}

LSTATUS Transaction::EndLocked(bool commit) {
  LSTATUS st = ERROR_SUCCESS;
  // The durable store first: when its commit fails, the companion's changes are not kept. The
  // writers are released once both have ended (their thread is the durable store's claim's).
  bool claimed[2] = {false, false};
  for (int i = 0; i < 2; ++i) {
    Part& p = parts_[i];
    if (p.snapshot != nullptr) {
      mdb_txn_abort(p.snapshot);
      p.snapshot = nullptr;
      p.store->ReleaseHeld();
    }
    if (p.writer != nullptr) {
      LSTATUS end = p.thread->Finish(p.store, p.writer, commit && st == ERROR_SUCCESS);
      p.writer = nullptr;
      claimed[i] = true;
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
  for (int i = 0; i < 2; ++i)
    if (claimed[i]) parts_[i].store->ReleaseWriter();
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
