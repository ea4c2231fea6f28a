// key_handles.h: registry key handles and what a call's HKEY names.
//
// An open key is an object of the platform's one handle table (core/handles.cpp), so that key
// handles and kernel handles never share a value. Resolve turns an HKEY (an open key or one of
// the roots HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER) into a Ref: the key in its root's tree,
// the handle's rights and depth, and the transaction its calls belong to.
#ifndef VYRWIN32_ADVAPI32_REGISTRY_KEY_HANDLES_H
#define VYRWIN32_ADVAPI32_REGISTRY_KEY_HANDLES_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "advapi32/registry/key_tree.h"

namespace vyrwin32::reg {

enum class Root { Machine, User };

// What an enumeration position depends on: the key's generation (and, for a durable key's
// subkeys, that of its volatile subkeys and the companion they are in).
struct EnumTag {
  uint64_t gen = 0;
  uint64_t vgen = 0;
  const Store* companion = nullptr;
  bool operator==(const EnumTag&) const = default;
};

// The position of the last enumeration step on one handle, so that walking a key by index
// costs one cursor step per call. Valid only while its tag is the key's.
struct EnumCache {
  bool valid = false;
  EnumTag tag;
  // The read snapshot the position was taken in, of store (0 when unknown): in the same
  // snapshot of the same store nothing has changed, so the key's record needs no new look.
  uint64_t snapshot = 0;
  const Store* store = nullptr;
  DWORD index = 0;
  std::string at;
};

struct KeyObject : public KernelObject {
  static constexpr const char* kKind = "Key";
  const char* KindName() const override { return kKind; }
  Root root;
  // Stores live as long as the process, so a plain pointer is enough; it is replaced (under
  // mu) when a forked child first uses the handle (by the store at the same path).
  std::atomic<Store*> store{nullptr};
  uint64_t id;
  std::string loc;
  uint32_t depth;  // levels below the root (keys never move, so it never changes)
  REGSAM access;
  // The transaction the handle was opened in (null outside one): every call through the
  // handle, and every key opened or created below it, belongs to it.
  std::shared_ptr<Transaction> txn;
  std::atomic<uint64_t> present{0};  // KeyRef::present
  std::mutex mu;                     // guards store (replaced after fork) and the caches
  EnumCache subkeys;
  EnumCache values;
};

// What a call works on: an open handle's key or a predefined root.
struct Ref : KeyRef {
  std::shared_ptr<KeyObject> obj;  // null for a predefined root
  Root root = Root::Machine;
  uint32_t depth = 0;
  REGSAM access = 0;
  bool predefined() const { return obj == nullptr; }
};

// What h names; txn, when given, is the transaction the call belongs to (else the handle's).
// ERROR_INVALID_HANDLE for what is no key handle, ERROR_KEY_DELETED for a volatile key of a
// boot that is over; the store's error when the root's store cannot be opened.
LSTATUS Resolve(HKEY h, Ref* ref, std::shared_ptr<Transaction> txn = nullptr);

// A new handle to the key id at loc, levels below base's key, with the given rights, in
// base's transaction.
HKEY NewHandle(const Ref& base, uint64_t id, std::string loc, uint32_t levels, REGSAM access);

// Closes h when it is a key handle (another kind of handle is not closed by RegCloseKey).
bool RemoveKey(HKEY h);

}  // namespace vyrwin32::reg

#endif
