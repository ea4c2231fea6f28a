// owned_key.h: a registry key that closes itself. The library's records and lists hold their
// keys in plain HKEY fields (the exported classes' layout is fixed); everything else holds a
// Key, and the fields are filled and closed only through Adopt and CloseField, so that no key
// is closed by hand or left open on an early return.
#ifndef VYR_REGISTRY_OWNED_KEY_H
#define VYR_REGISTRY_OWNED_KEY_H

#include <windows.h>

#include "VyrWin32Util.h"

namespace vyr_reg {

// Owns one open key; empty is VYR_NO_KEY, the library's "no key". Move-only.
class Key {
 public:
  Key() noexcept = default;
  // Takes over key (VYR_NO_KEY or null for none).
  explicit Key(HKEY key) noexcept : m_key(key == nullptr ? VYR_NO_KEY : key) {}
  ~Key() { Close(); }
  Key(Key&& other) noexcept : m_key(other.Release()) {}
  Key& operator=(Key&& other) noexcept {
    if (this != &other) {
      Close();
      m_key = other.Release();
    }
    return *this;
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  // The handle, still owned by this object (VYR_NO_KEY when empty).
  HKEY get() const noexcept { return m_key; }
  bool IsOpen() const noexcept { return m_key != VYR_NO_KEY; }
  // Gives the handle up to the caller, who closes it; the object is empty afterwards.
  HKEY Release() noexcept {
    const HKEY key = m_key;
    m_key = VYR_NO_KEY;
    return key;
  }
  // Closes the key, if any; a failure to close is not reported (nothing could be done).
  void Close() noexcept {
    if (m_key != VYR_NO_KEY) RegCloseKey(m_key);
    m_key = VYR_NO_KEY;
  }

 private:
  HKEY m_key = VYR_NO_KEY;
};

// Opens path below parent with access. Gives the registry status; the key is set only on
// success and left empty otherwise. Nothing is reported: the caller decides.
inline LONG OpenKey(HKEY parent, const char* path, REGSAM access, Key* key) {
  HKEY opened = VYR_NO_KEY;
  const LONG status = RegOpenKeyExA(parent, path, 0, access, &opened);
  *key = status == ERROR_SUCCESS ? Key(opened) : Key();
  return status;
}

// Creates (or opens) path below parent, volatile or not. Status and key as OpenKey.
inline LONG CreateKey(HKEY parent, const char* path, REGSAM access, bool isVolatile, Key* key) {
  HKEY created = VYR_NO_KEY;
  DWORD disposition = 0;
  const DWORD options = isVolatile ? REG_OPTION_VOLATILE : REG_OPTION_NON_VOLATILE;
  const LONG status =
      RegCreateKeyExA(parent, path, 0, nullptr, options, access, nullptr, &created, &disposition);
  *key = status == ERROR_SUCCESS ? Key(created) : Key();
  return status;
}

// Puts key into an object's key field, closing the key the field held.
inline void Adopt(HKEY& field, Key key) noexcept {
  Key old(field);
  field = key.Release();
}

// Closes the key an object's field holds and marks the field as holding none.
inline void CloseField(HKEY& field) noexcept { Adopt(field, Key()); }

}  // namespace vyr_reg

#endif
