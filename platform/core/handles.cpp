// handles.cpp: the process-wide kernel handle table.
#include <pthread.h>
#include <string.h>

#include <mutex>
#include <unordered_map>

#include "core/core.h"

namespace vyrwin32 {
namespace {

struct Entry {
  std::shared_ptr<KernelObject> object;
  bool inheritable = false;
};

struct Table {
  std::mutex mutex;
  std::unordered_map<uintptr_t, Entry> entries;
  uintptr_t next = 4;
};

Table& table();

Table* NewTable() {
  Table* t = new Table;
  // A child forked while another thread held the table's lock would wait for it forever at its
  // first handle (a child may go on using the platform without exec): fork takes the lock first.
  pthread_atfork([] { table().mutex.lock(); }, [] { table().mutex.unlock(); },
                 [] { table().mutex.unlock(); });
  return t;
}

Table& table() {
  // Never destroyed: handles may be closed from static destructors of other objects.
  static Table* t = NewTable();
  return *t;
}

// Made when the library loads, before any thread of the program could fork while another one
// is still making it (a child would then wait for the half-made table forever).
[[maybe_unused]] Table& g_table_at_load = table();

bool IsHandleValue(uintptr_t v) { return v != 0 && v % 4 == 0 && v <= 0xFFFFFFFCu; }

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> obj, bool inheritable) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  uintptr_t v;
  do {
    v = t.next;
    t.next = t.next >= 0xFFFFFFF8u ? 4 : t.next + 4;
  } while (t.entries.count(v) != 0);
  t.entries.emplace(v, Entry{std::move(obj), inheritable});
  return reinterpret_cast<HANDLE>(v);
}

bool InsertHandleAt(HANDLE h, std::shared_ptr<KernelObject> obj, bool inheritable) {
  uintptr_t v = reinterpret_cast<uintptr_t>(h);
  if (!IsHandleValue(v)) return false;
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (!t.entries.emplace(v, Entry{std::move(obj), inheritable}).second) return false;
  // Keep fresh handles above every value entered here, so none is handed out twice.
  if (t.next <= v) t.next = v + 4;
  return true;
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE h) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.entries.find(reinterpret_cast<uintptr_t>(h));
  if (it == t.entries.end()) return nullptr;
  return it->second.object;
}

bool RemoveHandle(HANDLE h) {
  std::shared_ptr<KernelObject> doomed;  // destroyed outside the lock
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.entries.find(reinterpret_cast<uintptr_t>(h));
  if (it == t.entries.end()) return false;
  doomed = std::move(it->second.object);
  t.entries.erase(it);
  return true;
}

bool RemoveHandleOfKind(HANDLE h, const char* kind) {
  std::shared_ptr<KernelObject> doomed;  // destroyed outside the lock
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.entries.find(reinterpret_cast<uintptr_t>(h));
  if (it == t.entries.end() || strcmp(it->second.object->KindName(), kind) != 0) return false;
  doomed = std::move(it->second.object);
  t.entries.erase(it);
  return true;
}

bool GetHandleInheritable(HANDLE h, bool* inheritable) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.entries.find(reinterpret_cast<uintptr_t>(h));
  if (it == t.entries.end()) return false;
  *inheritable = it->second.inheritable;
  return true;
}

bool SetHandleInheritable(HANDLE h, bool inheritable) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.entries.find(reinterpret_cast<uintptr_t>(h));
  if (it == t.entries.end()) return false;
  it->second.inheritable = inheritable;
  return true;
}

std::vector<std::pair<HANDLE, std::shared_ptr<KernelObject>>> InheritableHandles() {
  std::vector<std::pair<HANDLE, std::shared_ptr<KernelObject>>> out;
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  for (auto& [v, e] : t.entries)
    if (e.inheritable) out.emplace_back(reinterpret_cast<HANDLE>(v), e.object);
  return out;
}

}  // namespace vyrwin32

extern "C" VYRWIN32_API BOOL WINAPI CloseHandle(HANDLE hObject) {
  // The pseudo-handles of the current process (-1) and thread (-2) need no closing.
  if (hObject == reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)) ||
      hObject == reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)))
    return TRUE;
  if (!vyrwin32::RemoveHandle(hObject)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

namespace vyrwin32 {

// Defaults for the kinds' rebuild functions, replaced by the areas that implement the kinds.
__attribute__((weak)) std::shared_ptr<KernelObject> RebuildInheritedFile(int, const std::string&) {
  return nullptr;
}
__attribute__((weak)) std::shared_ptr<KernelObject> RebuildInheritedEvent(int, const std::string&) {
  return nullptr;
}

}  // namespace vyrwin32
