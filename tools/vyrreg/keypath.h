// keypath.h: a key as vyrreg's user writes it (HKLM\..., HKEY_CURRENT_USER\..., ...), and the
// limits every name must keep.
#ifndef VYRREG_KEYPATH_H
#define VYRREG_KEYPATH_H

#include <windows.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vyrreg {

// The registry's own limits: a key name of 255 characters, a value name of 16,383, a tree 512
// levels deep below its root.
constexpr size_t kMaxKeyNameLength = 255;
constexpr size_t kMaxValueNameLength = 16383;
constexpr size_t kMaxKeyDepth = 512;

struct KeyPath {
  HKEY root = nullptr;
  std::string root_name;  // the long form, e.g. HKEY_LOCAL_MACHINE
  std::string sub;        // ANSI, without leading or trailing backslash; empty for the root
  std::string Full() const { return sub.empty() ? root_name : root_name + "\\" + sub; }
  // The key names below the root, outermost first.
  std::vector<std::string_view> Names() const;
  KeyPath Child(std::string_view name) const;
};

// text is ANSI. False with a reason when it names no key this tool reaches: an unknown root, an
// empty name, a name too long or holding a NUL, a path deeper than kMaxKeyDepth.
bool ParseKeyPath(std::string_view text, KeyPath* out, std::string* error);

// False with a reason when name cannot be a value name (too long, or holding a NUL).
bool CheckValueName(std::string_view name, std::string* error);

}  // namespace vyrreg

#endif
