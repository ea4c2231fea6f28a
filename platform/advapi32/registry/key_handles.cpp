// key_handles.cpp: key handles in the platform's handle table, the roots' stores, and Resolve.
#include "advapi32/registry/key_handles.h"

#include "core/machine_access.h"

namespace vyrwin32::reg {

namespace {

HKEY InsertKey(std::shared_ptr<KeyObject> obj) {
  return reinterpret_cast<HKEY>(InsertHandle(std::move(obj), false));
}

std::shared_ptr<KeyObject> LookupKey(HKEY h) {
  std::shared_ptr<KernelObject> obj = LookupHandle(reinterpret_cast<HANDLE>(h));
  // Only a KeyObject gives its own kind's text (a pointer compare, cheaper than a cast).
  if (obj == nullptr || obj->KindName() != KeyObject::kKind) return nullptr;
  auto* key = static_cast<KeyObject*>(obj.get());
  // The same ownership, without a second count.
  return std::shared_ptr<KeyObject>(std::move(obj), key);
}

// The folder of a root's store on the current machine: HKLM's in the machine folder, HKCU's
// where the access model keeps the calling account's (core/machine_access.h).
LSTATUS StorePath(Root root, std::string* path) {
  return static_cast<LSTATUS>(root == Root::Machine
                                  ? access::MachineFolder("registry/machine", path)
                                  : access::UserStoreFolder(path));
}

// A thread's root store, for the machine folder (VYRWIN32_ROOT) it was opened for.
struct RootCache {
  uint64_t generation = 0;  // of the environment when VYRWIN32_ROOT was last read
  std::string env;
  std::shared_ptr<Store> store;
};

// The root's store on the current machine. VYRWIN32_ROOT is read again only when the
// environment has changed (core.h), so that a process that moves to another machine uses its
// store from the next call on, and a call that does not costs no look into the environment.
LSTATUS RootStore(Root root, Store** out) {
  thread_local RootCache cache[2];
  RootCache& c = cache[root == Root::Machine ? 0 : 1];
  const uint64_t generation = EnvironmentGeneration();
  if (c.generation == generation && c.store != nullptr && c.store->ForThisProcess()) {
    *out = c.store.get();
    return ERROR_SUCCESS;
  }
  const std::string now = Setting("VYRWIN32_ROOT");
  if (c.store != nullptr && c.env == now && c.store->ForThisProcess()) {
    c.generation = generation;
    *out = c.store.get();
    return ERROR_SUCCESS;
  }
  std::string path;
  LSTATUS st = StorePath(root, &path);
  if (st != ERROR_SUCCESS) return st;
  auto store = Store::Get(path, root == Root::User, &st);
  if (store == nullptr) return st;
  c.generation = generation;
  c.env = now;
  c.store = store;
  *out = store.get();
  return ERROR_SUCCESS;
}

// The store behind a handle, for this process: a handle inherited through fork reaches it
// through this process's own environment.
LSTATUS HandleStore(KeyObject& obj, Store** out) {
  *out = obj.store.load(std::memory_order_acquire);
  if ((*out)->ForThisProcess()) return ERROR_SUCCESS;
  std::lock_guard<std::mutex> lock(obj.mu);
  if (!obj.store.load()->ForThisProcess()) {
    LSTATUS st = ERROR_SUCCESS;
    auto store = Store::Get(obj.store.load()->path(), obj.root == Root::User, &st);
    if (store == nullptr) return st;
    obj.store.store(store.get(), std::memory_order_release);
    obj.subkeys.valid = obj.values.valid = false;
    obj.present.store(0, std::memory_order_release);
  }
  *out = obj.store.load();
  return ERROR_SUCCESS;
}

}  // namespace

LSTATUS Resolve(HKEY h, Ref* ref, std::shared_ptr<Transaction> txn) {
  if (h == HKEY_LOCAL_MACHINE || h == HKEY_CURRENT_USER) {
    ref->txn = std::move(txn);
    ref->root = h == HKEY_LOCAL_MACHINE ? Root::Machine : Root::User;
    ref->id = kRootId;
    ref->loc = &RootLocation();
    ref->access = KEY_ALL_ACCESS;
    LSTATUS st = RootStore(ref->root, &ref->store);
    if (st != ERROR_SUCCESS) return st;
  } else {
    auto obj = LookupKey(h);
    if (obj == nullptr) return ERROR_INVALID_HANDLE;
    LSTATUS st = HandleStore(*obj, &ref->store);
    if (st != ERROR_SUCCESS) return st;
    ref->root = obj->root;
    ref->id = obj->id;
    ref->loc = &obj->loc;
    ref->access = obj->access;
    ref->depth = obj->depth;
    ref->txn = txn != nullptr ? std::move(txn) : obj->txn;
    if (!IsVolatileId(obj->id)) ref->present = &obj->present;
    ref->obj = std::move(obj);
  }
  ref->store->CheckBoot();
  ref->home = ref->store->Home(ref->id);
  // A volatile key whose companion is gone went with the boot it belonged to.
  return ref->home != nullptr ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

HKEY NewHandle(const Ref& base, uint64_t id, std::string loc, uint32_t levels, REGSAM access) {
  auto obj = std::make_shared<KeyObject>();
  obj->root = base.root;
  obj->store.store(base.store);
  obj->id = id;
  obj->loc = std::move(loc);
  obj->depth = base.depth + levels;
  obj->access = access;
  obj->txn = base.txn;
  return InsertKey(std::move(obj));
}

bool RemoveKey(HKEY h) { return RemoveHandleOfKind(reinterpret_cast<HANDLE>(h), KeyObject::kKind); }

}  // namespace vyrwin32::reg
