// tls.cpp: thread-local storage slots, and the thread-end hook that gives the modules their
// DLL_THREAD_DETACH.
//
// A slot's values are forgotten in every thread when the slot is freed, as on Win32: each
// slot carries a generation that changes on TlsAlloc and TlsFree, and a thread's value
// counts only while it was stored under the slot's current generation.
#include <pthread.h>

#include <atomic>
#include <new>
#include <vector>

#include "kernel32/base/base_internal.h"

namespace vyrwin32 {
namespace {

// Win32 offers 64 slots plus 1024 expansion slots.
constexpr DWORD kSlotCount = 1088;

struct SlotTable {
  std::mutex mutex;
  // Odd: allocated; even: free.
  std::atomic<uint32_t> generation[kSlotCount];
  SlotTable() {
    for (auto& g : generation) g.store(0, std::memory_order_relaxed);
  }
};

SlotTable& Slots() {
  static SlotTable* t = new SlotTable;
  return *t;
}

struct ThreadValue {
  void* value = nullptr;
  uint32_t generation = 0;
};

struct ThreadSlots {
  std::vector<ThreadValue> values;
};

// The calling thread's values; owned by the pthread key below, so that they outlive the
// thread's C++ thread_local objects and stay usable while the modules' entry points run at
// thread end.
thread_local ThreadSlots* t_slots = nullptr;
thread_local bool t_detach_done = false;

void ThreadEnded(void* p) {
  if (!t_detach_done) {
    t_detach_done = true;
    RunThreadDetach();
  }
  delete static_cast<ThreadSlots*>(p);
  if (t_slots == p) t_slots = nullptr;
}

pthread_key_t ThreadKey() {
  static pthread_key_t key = [] {
    pthread_key_t k;
    pthread_key_create(&k, ThreadEnded);
    return k;
  }();
  return key;
}

ThreadSlots* CurrentSlots(bool create) {
  if (t_slots == nullptr && create) {
    t_slots = new ThreadSlots;
    pthread_setspecific(ThreadKey(), t_slots);
  }
  return t_slots;
}

}  // namespace

void NoteThreadUsesModules() { CurrentSlots(true); }

}  // namespace vyrwin32

using vyrwin32::kSlotCount;
using vyrwin32::Slots;

extern "C" {

VYRWIN32_API DWORD WINAPI TlsAlloc(void) {
  auto& t = Slots();
  std::lock_guard<std::mutex> lock(t.mutex);
  for (DWORD i = 0; i < kSlotCount; ++i) {
    uint32_t g = t.generation[i].load(std::memory_order_relaxed);
    if ((g & 1) == 0) {
      t.generation[i].store(g + 1, std::memory_order_release);
      return i;
    }
  }
  SetLastError(ERROR_NO_MORE_ITEMS);
  return TLS_OUT_OF_INDEXES;
}

VYRWIN32_API BOOL WINAPI TlsFree(DWORD dwTlsIndex) {
  auto& t = Slots();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (dwTlsIndex >= kSlotCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint32_t g = t.generation[dwTlsIndex].load(std::memory_order_relaxed);
  if ((g & 1) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  t.generation[dwTlsIndex].store(g + 1, std::memory_order_release);
  return TRUE;
}

VYRWIN32_API LPVOID WINAPI TlsGetValue(DWORD dwTlsIndex) {
  if (dwTlsIndex >= kSlotCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A stored null and a never-stored value both read as null with the error cleared.
  SetLastError(ERROR_SUCCESS);
  vyrwin32::ThreadSlots* s = vyrwin32::CurrentSlots(false);
  if (s == nullptr || dwTlsIndex >= s->values.size()) return nullptr;
  const vyrwin32::ThreadValue& v = s->values[dwTlsIndex];
  uint32_t g = Slots().generation[dwTlsIndex].load(std::memory_order_acquire);
  return v.generation == g ? v.value : nullptr;
}

VYRWIN32_API BOOL WINAPI TlsSetValue(DWORD dwTlsIndex, LPVOID lpTlsValue) {
  if (dwTlsIndex >= kSlotCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  vyrwin32::ThreadSlots* s;
  try {
    s = vyrwin32::CurrentSlots(true);
    if (s->values.size() <= dwTlsIndex) s->values.resize(dwTlsIndex + 1);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  s->values[dwTlsIndex].value = lpTlsValue;
  s->values[dwTlsIndex].generation = Slots().generation[dwTlsIndex].load(std::memory_order_acquire);
  return TRUE;
}

}  // extern "C"
