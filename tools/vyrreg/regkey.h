// regkey.h: an open registry key that closes itself, and the reads and writes the commands
// share.
#ifndef VYRREG_REGKEY_H
#define VYRREG_REGKEY_H

#include <windows.h>

#include <string>
#include <vector>

#include "keypath.h"

namespace vyrreg {

struct RegValue {
  std::string name;  // ANSI; empty for the default value
  DWORD type = REG_NONE;
  std::string data;  // bytes as stored
};

// An open key, closed when it goes; an empty Key holds no key. Predefined roots are held
// without being closed.
class Key {
 public:
  Key() = default;
  explicit Key(HKEY h) : h_(h) {}
  ~Key() { Close(); }
  Key(Key&& other) noexcept : h_(other.h_) { other.h_ = nullptr; }
  Key& operator=(Key&& other) noexcept;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  void Close();
  // For the Reg* call that opens a key: closes what is held and hands out the slot.
  HKEY* out();
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

// What a registry result means to the operator, with the code after it: "access is denied (5)".
std::string ErrorText(LSTATUS status);

LSTATUS OpenPath(const KeyPath& path, REGSAM sam, Key* key);
// The names of key's subkeys, in the registry's order.
LSTATUS Subkeys(HKEY key, std::vector<std::string>* names);
// Every value of key, in the registry's order.
LSTATUS Values(HKEY key, std::vector<RegValue>* values);
// The value name of key; ERROR_FILE_NOT_FOUND when it has none.
LSTATUS QueryOne(HKEY key, const std::string& name, RegValue* value);
LSTATUS SetOne(HKEY key, const RegValue& value);

}  // namespace vyrreg

#endif
