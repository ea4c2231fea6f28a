// map_gate.h: what keeps a store's map from being resized under an open transaction.
//
// LMDB changes a map's size only while no transaction of the process is open on it. Every
// transaction of this process holds the gate shared while it is open; a resize holds it alone.
// Taken shared, the gate costs two atomic operations and no lock (a read-write lock cost more
// than a registry read's own work). A thread never takes one store's gate shared twice, nor
// alone while it holds it shared: a resize waits for every shared holder to leave, and new
// ones wait for the resize.
#ifndef VYRWIN32_ADVAPI32_REGISTRY_MAP_GATE_H
#define VYRWIN32_ADVAPI32_REGISTRY_MAP_GATE_H

#include <atomic>
#include <mutex>
#include <thread>

namespace vyrwin32::reg {

class MapGate {
 public:
  void lock_shared() {
    for (;;) {
      // Announced before the check, and the resize announces itself before it counts: one of
      // the two always sees the other (sequentially consistent order).
      shared_.fetch_add(1, std::memory_order_seq_cst);
      if (!resizing_.load(std::memory_order_seq_cst)) return;
      shared_.fetch_sub(1, std::memory_order_seq_cst);
      std::lock_guard<std::mutex> wait(alone_);  // until the resize is over
    }
  }
  void unlock_shared() { shared_.fetch_sub(1, std::memory_order_release); }
  // Shared, unless a resize holds or waits for the gate.
  bool try_lock_shared() {
    shared_.fetch_add(1, std::memory_order_seq_cst);
    if (!resizing_.load(std::memory_order_seq_cst)) return true;
    shared_.fetch_sub(1, std::memory_order_seq_cst);
    return false;
  }

  void lock() {
    alone_.lock();
    resizing_.store(true, std::memory_order_seq_cst);
    while (shared_.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  }
  void unlock() {
    resizing_.store(false, std::memory_order_seq_cst);
    alone_.unlock();
  }

 private:
  std::atomic<int> shared_{0};
  std::atomic<bool> resizing_{false};
  std::mutex alone_;  // held by a resize; shared holders that met one wait on it
};

}  // namespace vyrwin32::reg

#endif
