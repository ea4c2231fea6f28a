// read_cache.cpp: the read transactions a thread keeps between calls, one per store it reads.
//
// A call's read transaction stays open when the call ends ("parked"): the next read of the same
// store on that thread takes it up again, snapshot and all, when nothing has been committed to
// the store since (LMDB's last transaction is the snapshot's, so the snapshot is what a new one
// would give). That spares the renewal of the transaction and LMDB's first look of each named
// database in it, most of what a short read costs. An open snapshot keeps the writers of every
// process from reusing the pages freed after it, so it is never kept long: one thread per
// process, asleep while nothing is parked, ends those parked for more than kTick..2*kTick, and
// a change of the map's size ends those of its store first (LMDB resizes only with no
// transaction of the process open).
//
// A slot's state says who may touch its transaction: its thread while kBusy (a call's read), no
// one while kParked (an open snapshot, taken by the first to move it on), the thread that moved
// it to kReaping (which resets it and leaves it kIdle). Only the slot's own thread moves it to
// kBusy, and sets its store and transaction, so what another thread reads of them after moving
// the slot from kParked is stable. Read transactions of an environment opened with MDB_NOTLS
// may be ended by another thread when their use is ordered so.
#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "advapi32/registry/quiet_thread.h"
#include "advapi32/registry/store.h"

namespace vyrwin32::reg {

namespace {

enum SlotState : int { kIdle, kBusy, kParked, kReaping };
constexpr auto kTick = std::chrono::milliseconds(2);

struct ReadSlot {
  pid_t pid = 0;
  Store* store = nullptr;
  MDB_txn* txn = nullptr;  // null, reset (kIdle), or open
  std::atomic<int> state{kIdle};
  std::atomic<uint32_t> parked_at{0};  // the tick it was parked at
};

struct ThreadReads;
// The threads' slots, for the thread that ends stale snapshots. Never destroyed (threads end
// after static destruction has begun); made again in a forked child, which has none of the
// parent's threads.
std::mutex* g_threads_mu = new std::mutex;
std::vector<ThreadReads*>* g_threads = new std::vector<ThreadReads*>;
std::atomic<uint32_t> g_tick{0};
// 1 while something may be parked: the ending thread sleeps on it when it is 0.
std::atomic<int> g_parked{0};
std::atomic<pid_t> g_ender_pid{0};  // the process whose ending thread runs
// Whether that thread has started (or could not be made): a fork waits for it, since a thread
// that is starting allocates, and a child forked then could find the allocator's locks taken
// (ASan's allocator, unlike glibc's, does not take them around a fork).
std::atomic<bool> g_ender_started{false};
std::atomic<bool> g_ender_failed{false};

constexpr size_t kReadSlots = 4;

struct ThreadReads {
  ReadSlot slots[kReadSlots];
  size_t next = 0;
  pid_t registered = 0;  // the process whose list holds this thread's slots

  void Register(pid_t pid) {
    std::lock_guard<std::mutex> lock(*g_threads_mu);
    g_threads->push_back(this);
    registered = pid;
  }
  ~ThreadReads() {
    const pid_t pid = Store::getpid_cached();
    if (registered == pid) {
      std::lock_guard<std::mutex> lock(*g_threads_mu);
      auto& v = *g_threads;
      v.erase(std::remove(v.begin(), v.end(), this), v.end());
    }
    // Slots inherited through fork belong to the parent's environment: left alone.
    for (ReadSlot& s : slots)
      if (s.txn != nullptr && s.pid == pid) mdb_txn_abort(s.txn);
  }
};

thread_local ThreadReads t_reads;

void AtForkPrepare() {
  if (g_ender_pid.load() == Store::getpid_cached())
    while (!g_ender_started.load()) std::this_thread::yield();
  g_threads_mu->lock();
}
void AtForkParent() { g_threads_mu->unlock(); }
void AtForkChild() {
  // The child has only the forking thread, whose slots register again at its next read.
  g_threads->clear();
  g_threads_mu->unlock();
  g_parked.store(0);
  g_ender_pid.store(0);
  g_ender_started.store(false);
  // The forking thread's transactions are the parent's: never parked here, never ended.
  t_reads.registered = 0;
  for (ReadSlot& s : t_reads.slots) s.state.store(kIdle);
}
pthread_once_t g_fork_once = PTHREAD_ONCE_INIT;
void InitFork() { pthread_atfork(AtForkPrepare, AtForkParent, AtForkChild); }

ThreadReads& Reads(pid_t pid) {
  ThreadReads& t = t_reads;
  if (t.registered != pid) {
    pthread_once(&g_fork_once, InitFork);
    t.Register(pid);
  }
  return t;
}

// Takes slot for this thread's call: true when it held an open snapshot, false when its
// transaction is reset (waits for another thread that is ending its snapshot).
bool TakeSlot(ReadSlot& slot) {
  for (;;) {
    int st = kParked;
    if (slot.state.compare_exchange_strong(st, kBusy, std::memory_order_acq_rel)) return true;
    if (st == kIdle) {
      if (slot.state.compare_exchange_strong(st, kBusy, std::memory_order_acq_rel)) return false;
      continue;
    }
    std::this_thread::yield();  // kReaping: a moment
  }
}

// Resets the transaction of a slot taken from kParked and leaves it kIdle.
void ResetTaken(ReadSlot& slot) {
  mdb_txn_reset(slot.txn);
  slot.state.store(kIdle, std::memory_order_release);
}

// Makes sure this process's ending thread runs (false when it cannot be made).
bool StartEnder(pid_t pid) {
  if (g_ender_pid.load(std::memory_order_acquire) == pid) return true;
  if (g_ender_failed.load(std::memory_order_relaxed)) return false;
  pid_t seen = g_ender_pid.load();
  if (seen != pid && g_ender_pid.compare_exchange_strong(seen, pid)) {
    // Once per program: a forked child inherits the registration.
    static const bool at_exit = std::atexit(&Store::EndAllParked) == 0;
    bool made = at_exit;
    try {
      if (made) StartQuietThread(&Store::EndStaleReads);
    } catch (const std::exception&) {
      made = false;
    }
    if (!made) {
      g_ender_failed.store(true);
      g_ender_started.store(true);  // nothing for a fork to wait for
      return false;
    }
  }
  return true;
}

}  // namespace

bool Store::Current(MDB_txn* txn) const {
  MDB_envinfo info;
  return mdb_env_info(env_, &info) == MDB_SUCCESS && info.me_last_txnid == mdb_txn_id(txn);
}

LSTATUS Store::BeginRead(MDB_txn** txn, std::shared_lock<MapGate>* lock) {
  const pid_t pid = getpid_cached();
  ThreadReads& t = Reads(pid);
  for (ReadSlot& slot : t.slots) {
    if (slot.txn == nullptr || slot.pid != pid || slot.store != this) continue;
    // A read nested in one of the same store gets a transaction of its own.
    if (slot.state.load(std::memory_order_relaxed) == kBusy) continue;
    *lock = std::shared_lock<MapGate>(resize_);
    if (TakeSlot(slot)) {
      if (Current(slot.txn)) {
        *txn = slot.txn;
        return ERROR_SUCCESS;
      }
      mdb_txn_reset(slot.txn);
    }
    if (mdb_txn_renew(slot.txn) == MDB_SUCCESS) {
      *txn = slot.txn;
      return ERROR_SUCCESS;
    }
    lock->unlock();
    mdb_txn_abort(slot.txn);
    slot.txn = nullptr;
    slot.store = nullptr;
    slot.state.store(kIdle, std::memory_order_release);
  }
  // A free slot (or one inherited through fork), else the next one in turn that is not in use.
  ReadSlot* slot = nullptr;
  for (ReadSlot& s : t.slots)
    if (s.txn == nullptr || s.pid != pid) {
      slot = &s;
      break;
    }
  for (size_t i = 0; slot == nullptr && i < kReadSlots; ++i) {
    ReadSlot& s = t.slots[(t.next + i) % kReadSlots];
    // Its snapshot may be open: ended under its store's gate, as any open transaction is (not
    // waited for: this thread may hold that gate already, in a read of that store).
    if (s.state.load(std::memory_order_relaxed) == kBusy || !s.store->resize_.try_lock_shared())
      continue;
    t.next = (t.next + i + 1) % kReadSlots;
    (void)TakeSlot(s);
    mdb_txn_abort(s.txn);
    s.txn = nullptr;
    s.state.store(kIdle, std::memory_order_release);
    s.store->resize_.unlock_shared();
    slot = &s;
  }
  LSTATUS st = Begin(MDB_RDONLY, txn, lock);
  if (st == ERROR_SUCCESS && slot != nullptr) {
    slot->pid = pid;
    slot->store = this;
    slot->txn = *txn;
    slot->state.store(kBusy, std::memory_order_relaxed);
  }
  return st;
}

void Store::EndRead(MDB_txn* txn) {
  const pid_t pid = getpid_cached();
  for (ReadSlot& slot : t_reads.slots) {
    if (slot.txn != txn) continue;
    if (!StartEnder(pid)) {
      mdb_txn_reset(txn);
      slot.state.store(kIdle, std::memory_order_release);
      return;
    }
    slot.parked_at.store(g_tick.load(std::memory_order_relaxed), std::memory_order_relaxed);
    // Parked before the ending thread's flag is looked at; that thread clears the flag before
    // it looks at the slots: one of the two sees the other.
    slot.state.store(kParked, std::memory_order_seq_cst);
    if (g_parked.load(std::memory_order_seq_cst) == 0 && g_parked.exchange(1) == 0)
      g_parked.notify_one();
    return;
  }
  mdb_txn_abort(txn);
}

namespace {

// Offers every parked slot of every thread to end(slot, pid), which resets the ones it takes
// (ResetTaken) and returns whether it did; the others are left parked.
template <class End>
void EndParkedSlots(End end) {
  std::lock_guard<std::mutex> lock(*g_threads_mu);
  const pid_t pid = Store::getpid_cached();
  for (ThreadReads* t : *g_threads)
    for (ReadSlot& slot : t->slots) {
      int st = kParked;
      if (!slot.state.compare_exchange_strong(st, kReaping, std::memory_order_acq_rel)) continue;
      if (!end(slot, pid)) slot.state.store(kParked, std::memory_order_release);
    }
}

}  // namespace

void Store::EndParked() {
  EndParkedSlots([this](ReadSlot& slot, pid_t pid) {
    if (slot.pid != pid || slot.store != this) return false;
    ResetTaken(slot);
    return true;
  });
}

// Ends every snapshot this process has parked (at exit: a process that ends leaves its
// reader slots in the lock file, where an open snapshot would keep pages from reuse until a
// later process clears the slots of dead ones).
void Store::EndAllParked() {
  EndParkedSlots([](ReadSlot& slot, pid_t pid) {
    // A resize under way ends it itself (Store::EndParked).
    if (slot.pid != pid || !slot.store->resize_.try_lock_shared()) return false;
    ResetTaken(slot);
    slot.store->resize_.unlock_shared();
    return true;
  });
}

void Store::EndStaleReads() {
  const pid_t pid = getpid_cached();
  g_ender_started.store(true);
  for (;;) {
    while (g_parked.load(std::memory_order_acquire) == 0) g_parked.wait(0);
    std::this_thread::sleep_for(kTick);
    const uint32_t now = g_tick.fetch_add(1, std::memory_order_relaxed) + 1;
    for (int pass = 0; pass < 2; ++pass) {
      bool left = false;
      {
        std::lock_guard<std::mutex> lock(*g_threads_mu);
        for (ThreadReads* t : *g_threads)
          for (ReadSlot& slot : t->slots) {
            if (slot.state.load(std::memory_order_seq_cst) != kParked) continue;
            int st = kParked;
            if (now - slot.parked_at.load(std::memory_order_relaxed) < 2 ||
                !slot.state.compare_exchange_strong(st, kReaping, std::memory_order_acq_rel)) {
              left = true;
              continue;
            }
            // A resize under way ends it itself (EndParked); the slot's store lives as long as
            // the process, and only a slot of this process is ever parked here.
            if (slot.pid == pid && slot.store->resize_.try_lock_shared()) {
              ResetTaken(slot);
              slot.store->resize_.unlock_shared();
            } else {
              slot.state.store(kParked, std::memory_order_release);
              left = true;
            }
          }
      }
      // Nothing left: asleep until the next park, which either comes after this clear (and
      // wakes the thread) or is seen by the second pass.
      if (pass == 0 && !left) g_parked.store(0, std::memory_order_seq_cst);
      if (pass == 1 && left) g_parked.store(1, std::memory_order_seq_cst);
      if (left) break;
    }
  }
}

}  // namespace vyrwin32::reg
