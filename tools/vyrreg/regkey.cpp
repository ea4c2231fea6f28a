// regkey.cpp: the owning key and the shared reads and writes.
#include "regkey.h"

#include "error_text.h"

namespace vyrreg {

namespace {

// Holds registry handles and wraps the ANSI registry calls for listing, reading and writing
// values. Key owns one handle and closes it unless it is one of the two roots tested here;
// OpenPath fills a Key through out(), and the other functions borrow the raw handle. Data size and
// data come from separate calls, so the readers repeat both when a value grows in between. Results
// are passed on as status codes, which ErrorText turns into a message.
bool IsRoot(HKEY h) { return h == HKEY_LOCAL_MACHINE || h == HKEY_CURRENT_USER; }

// Reads grow their buffer this many times when the data grows between size and read.
constexpr int kReadAttempts = 8;

}  // namespace

Key& Key::operator=(Key&& other) noexcept {
  // Without this test a move onto itself would close the handle and then keep null.
  if (this != &other) {
    Close();
    h_ = other.h_;
    other.h_ = nullptr;
  }
  return *this;
}

void Key::Close() {
  // Clearing the handle afterwards makes a second Close, or the destructor after it, do nothing.
  if (h_ != nullptr && !IsRoot(h_)) RegCloseKey(h_);
  h_ = nullptr;
}

HKEY* Key::out() {
  // The call that receives the slot overwrites it, so a handle still held there would be leaked.
  Close();
  return &h_;
}

std::string ErrorText(LSTATUS status) {
  const char* text = nullptr;
  switch (status) {
    case ERROR_FILE_NOT_FOUND:
      text = "the key or value does not exist";
      break;
    case ERROR_ACCESS_DENIED:
      text = "access is denied";
      break;
    case ERROR_INVALID_HANDLE:
      text = "the handle is invalid";
      break;
    case ERROR_INVALID_PARAMETER:
      text = "a name is too long or invalid";
      break;
    case ERROR_BAD_PATHNAME:
      text = "the key path is invalid";
      break;
    case ERROR_DISK_FULL:
      text = "the registry store is full";
      break;
    case ERROR_KEY_DELETED:
      text = "the key was deleted meanwhile";
      break;
    case ERROR_CHILD_MUST_BE_VOLATILE:
      text = "a key below a volatile key must be volatile";
      break;
    // Values and QueryOne end with this status when the data outgrew the buffer on every attempt.
    case ERROR_MORE_DATA:
      text = "the data changed while it was read";
      break;
    case ERROR_REGISTRY_CORRUPT:
      text = "the registry store is damaged";
      break;
    case ERROR_TRANSACTIONAL_CONFLICT:
      text = "another process kept changing the registry meanwhile; try again";
      break;
    default:
      // What keeps the store itself from opening: the machine folder, named.
      return vyrtools::IsMachineFolderError(static_cast<DWORD>(status))
                 ? vyrtools::MachineFolderErrorText(static_cast<DWORD>(status))
                 : vyrtools::Win32ErrorText(static_cast<DWORD>(status));
  }
  // Only the cases listed above get here with the number added; the default case has already
  // returned its text.
  return std::string(text) + " (" + std::to_string(status) + ")";
}

LSTATUS OpenPath(const KeyPath& path, REGSAM sam, Key* key) {
  // An empty path means the root itself. Win32 may then hand back the root handle, which Close
  // leaves open.
  return RegOpenKeyExA(path.root, path.sub.empty() ? nullptr : path.sub.c_str(), 0, sam,
                       key->out());
}

LSTATUS Subkeys(HKEY key, std::vector<std::string>* names) {
  names->clear();
  for (DWORD i = 0;; ++i) {
    char name[kMaxKeyNameLength + 1];
    // Goes in as the room in the buffer and comes back as the length without the terminator, so it
    // is set anew for each name.
    DWORD len = sizeof name;
    LSTATUS st = RegEnumKeyExA(key, i, name, &len, nullptr, nullptr, nullptr, nullptr);
    // Running out of items is the normal end. Any other failure returns with the names read so far
    // still in the list.
    if (st == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (st != ERROR_SUCCESS) return st;
    names->emplace_back(name, len);
  }
}

LSTATUS Values(HKEY key, std::vector<RegValue>* values) {
  values->clear();
  std::string name(kMaxValueNameLength + 1, '\0');
  for (DWORD i = 0;; ++i) {
    RegValue v;
    for (int attempt = 0;; ++attempt) {
      // The first call passes no data buffer and learns only the name, type and size.
      DWORD len = static_cast<DWORD>(name.size()), cb = 0;
      LSTATUS st = RegEnumValueA(key, i, name.data(), &len, nullptr, &v.type, nullptr, &cb);
      if (st == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
      if (st != ERROR_SUCCESS) return st;
      v.name.assign(name.data(), len);
      v.data.assign(cb, '\0');
      // The first call replaced len with the name's length; without this reset the second would be
      // told of a buffer too small for the name and its terminator.
      len = static_cast<DWORD>(name.size());
      st = RegEnumValueA(key, i, name.data(), &len, nullptr, &v.type,
                         reinterpret_cast<BYTE*>(v.data.data()), &cb);
      if (st == ERROR_MORE_DATA && attempt < kReadAttempts) continue;  // it grew in between
      if (st != ERROR_SUCCESS) return st;
      // The value may also have shrunk: if 10 bytes were announced and 6 read, the 4 zeros left
      // over must go.
      v.data.resize(cb);
      break;
    }
    values->push_back(std::move(v));
  }
}

LSTATUS QueryOne(HKEY key, const std::string& name, RegValue* v) {
  v->name = name;
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    DWORD cb = 0;
    LSTATUS st = RegQueryValueExA(key, name.c_str(), nullptr, &v->type, nullptr, &cb);
    // Also the way out for a value that does not exist, so nothing is retried for it.
    if (st != ERROR_SUCCESS) return st;
    v->data.assign(cb, '\0');
    st = RegQueryValueExA(key, name.c_str(), nullptr, &v->type,
                          reinterpret_cast<BYTE*>(v->data.data()), &cb);
    // Asks for the size again, since the one just used is out of date.
    if (st == ERROR_MORE_DATA) continue;
    if (st == ERROR_SUCCESS) v->data.resize(cb);
    return st;
  }
  return ERROR_MORE_DATA;
}

// Writes the bytes exactly as they are; a string's terminating zero must already be in data and is
// counted in the size.
LSTATUS SetOne(HKEY key, const RegValue& v) {
  return RegSetValueExA(key, v.name.c_str(), 0, v.type,
                        reinterpret_cast<const BYTE*>(v.data.data()),
                        static_cast<DWORD>(v.data.size()));
}

}  // namespace vyrreg
