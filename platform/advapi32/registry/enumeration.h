// enumeration.h: a key's subkeys and values by index, and their counts.
//
// Subkeys and values are walked in Win32's order (their folded names' byte order). A durable
// key that has had volatile subkeys has them in its companion: both stores' subkeys are merged
// in one order (both use the same locations). Each handle remembers the position of its last
// step (key_handles.h's EnumCache, under the handle's lock), so that walking a key by index
// costs one cursor step per call while the key's generation is unchanged.
#ifndef VYRWIN32_ADVAPI32_REGISTRY_ENUMERATION_H
#define VYRWIN32_ADVAPI32_REGISTRY_ENUMERATION_H

#include <memory>
#include <type_traits>

#include "advapi32/registry/key_handles.h"

namespace vyrwin32::reg {

// A callable taking the record found (const MDB_val&) and giving an LSTATUS, passed without a
// copy or an allocation; it must outlive the call it is given to.
class RecordUse {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::remove_cvref_t<F>, RecordUse>>>
  RecordUse(F&& f)  // NOLINT: implicit, as a function reference is
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, const MDB_val& d) -> LSTATUS {
          return (*static_cast<std::remove_reference_t<F>*>(o))(d);
        }) {}
  LSTATUS operator()(const MDB_val& d) const { return call_(obj_, d); }

 private:
  void* obj_;
  LSTATUS (*call_)(void*, const MDB_val&);
};

enum class EnumOf { kSubkeys, kValues };

// Hands the record at index among ref's key's subkeys (a keys record) or values (a values
// record) to use, inside the read transaction that found it; ERROR_NO_MORE_ITEMS past the last.
LSTATUS EnumAt(const Ref& ref, DWORD index, EnumOf what, RecordUse use);

// What RegQueryInfoKeyA reports of a key.
struct KeyInfo {
  DWORD subkeys = 0, longest_subkey = 0;
  DWORD values = 0, longest_value_name = 0, longest_data = 0;
  uint64_t write_time = 0;  // the key's, or its volatile subkeys' last change when later
};
LSTATUS QueryKeyInfo(const KeyRef& ref, KeyInfo* info);

}  // namespace vyrwin32::reg

#endif
