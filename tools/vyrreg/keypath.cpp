// keypath.cpp: parsing a key path and checking names against the registry's limits.
#include "keypath.h"

#include <cctype>

namespace vyrreg {

// Parses, splits and extends key paths held as ANSI text. ParseKeyPath sets the root handle, its
// long name and a sub with single backslashes between names and none at either end; Names and
// Child rely on that form without checking it again. The views Names returns point into sub, so
// they hold only while the KeyPath lives and its sub is unchanged.
std::vector<std::string_view> KeyPath::Names() const {
  std::vector<std::string_view> names;
  std::string_view rest(sub);
  while (!rest.empty()) {
    size_t end = rest.find('\\');
    names.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return names;
}

KeyPath KeyPath::Child(std::string_view name) const {
  KeyPath child = *this;
  if (!child.sub.empty()) child.sub += '\\';
  child.sub += name;
  return child;
}

bool ParseKeyPath(std::string_view text, KeyPath* out, std::string* error) {
  size_t slash = text.find('\\');
  std::string root(text.substr(0, slash));
  // Only this copy is uppercased, so hklm matches while the error below quotes the root as typed.
  for (char& c : root) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  if (root == "HKLM" || root == "HKEY_LOCAL_MACHINE") {
    out->root = HKEY_LOCAL_MACHINE;
    out->root_name = "HKEY_LOCAL_MACHINE";
  } else if (root == "HKCU" || root == "HKEY_CURRENT_USER") {
    out->root = HKEY_CURRENT_USER;
    out->root_name = "HKEY_CURRENT_USER";
  } else if (root.empty()) {
    *error = "no root key: write HKLM\\... or HKCU\\...";
    return false;
  } else {
    *error = "unknown root key \"" + std::string(text.substr(0, slash)) +
             "\" (known: HKEY_LOCAL_MACHINE, HKLM, HKEY_CURRENT_USER, HKCU)";
    return false;
  }
  std::string_view sub =
      slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
  while (!sub.empty() && sub.back() == '\\') sub.remove_suffix(1);
  size_t start = 0, depth = 0;
  while (start < sub.size()) {
    size_t end = sub.find('\\', start);
    if (end == std::string_view::npos) end = sub.size();
    // Trailing backslashes are already gone, so this catches leading and doubled ones: in A\\B the
    // second name starts at 2 and ends at 2.
    if (end == start) {
      *error = "empty key name in \"" + std::string(text) + "\"";
      return false;
    }
    if (end - start > kMaxKeyNameLength) {
      *error = "a key name is longer than 255 characters";
      return false;
    }
    if (sub.substr(start, end - start).find('\0') != std::string_view::npos) {
      *error = "a key name holds a NUL character";
      return false;
    }
    // Counting before comparing lets a path of exactly 512 names pass and refuses the 513th.
    if (++depth > kMaxKeyDepth) {
      *error = "the key path is deeper than 512 levels";
      return false;
    }
    start = end + 1;
  }
  // A failure above leaves sub untouched although root may already be set, so out is usable only
  // after true.
  out->sub.assign(sub);
  return true;
}

// An empty name passes, as it stands for the default value.
bool CheckValueName(std::string_view name, std::string* error) {
  if (name.size() > kMaxValueNameLength) {
    *error = "a value name is longer than 16383 characters";
    return false;
  }
  if (name.find('\0') != std::string_view::npos) {
    *error = "a value name holds a NUL character";
    return false;
  }
  return true;
}

}  // namespace vyrreg
