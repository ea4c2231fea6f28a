// vyrreg: query, add, delete, export and import registry keys and values of the emulated
// machine (VYRWIN32_ROOT), for the people who keep the product's configuration.
#include <windows.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "regfile.h"

using namespace vyrreg;

namespace {

std::string ErrorText(LSTATUS st) {
  const char* text = nullptr;
  switch (st) {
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
    case ERROR_MORE_DATA:
      text = "the data changed while it was read";
      break;
    case ERROR_REGISTRY_CORRUPT:
      text = "the registry store is damaged";
      break;
    default:
      break;
  }
  std::string out = text != nullptr ? text : "registry error";
  return out + " (" + std::to_string(st) + ")";
}

// Changes reach the disk lazily; a person's change should survive a crash of the machine.
int Flushed(int status) {
  if (status == 0) {
    RegFlushKey(HKEY_LOCAL_MACHINE);
    RegFlushKey(HKEY_CURRENT_USER);
  }
  return status;
}

int Fail(const std::string& message) {
  std::cerr << "vyrreg: " << message << "\n";
  return 1;
}

// Command-line text (UTF-8) as the registry's ANSI text.
bool FromCommandLine(const std::string& text, std::string* ansi, std::string* error) {
  char32_t bad = 0;
  if (Utf8ToAnsi(text, ansi, &bad)) return true;
  char b[16];
  snprintf(b, sizeof b, "U+%04X", static_cast<unsigned>(bad));
  *error = std::string("character ") + b + " has no code page 1252 form";
  return false;
}

bool KeyFromCommandLine(const std::string& text, KeyPath* key, std::string* error) {
  std::string ansi;
  return FromCommandLine(text, &ansi, error) && ParseKeyPath(ansi, key, error);
}

class Key {
 public:
  Key() = default;
  ~Key() { Close(); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  void Close() {
    if (h_ != nullptr && h_ != HKEY_LOCAL_MACHINE && h_ != HKEY_CURRENT_USER) RegCloseKey(h_);
    h_ = nullptr;
  }
  HKEY* out() {
    Close();
    return &h_;
  }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

LSTATUS OpenPath(const KeyPath& path, REGSAM sam, Key* key) {
  return RegOpenKeyExA(path.root, path.sub.empty() ? nullptr : path.sub.c_str(), 0, sam,
                       key->out());
}

LSTATUS Subkeys(HKEY key, std::vector<std::string>* names) {
  names->clear();
  for (DWORD i = 0;; ++i) {
    char name[256];
    DWORD len = sizeof name;
    LSTATUS st = RegEnumKeyExA(key, i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (st == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (st != ERROR_SUCCESS) return st;
    names->emplace_back(name, len);
  }
}

LSTATUS Values(HKEY key, std::vector<RegValue>* values) {
  values->clear();
  std::string name(16384, '\0');
  for (DWORD i = 0;; ++i) {
    RegValue v;
    for (int attempt = 0;; ++attempt) {
      DWORD len = static_cast<DWORD>(name.size()), cb = 0;
      LSTATUS st = RegEnumValueA(key, i, name.data(), &len, nullptr, &v.type, nullptr, &cb);
      if (st == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
      if (st != ERROR_SUCCESS) return st;
      v.name.assign(name.data(), len);
      v.data.assign(cb, '\0');
      len = static_cast<DWORD>(name.size());
      st = RegEnumValueA(key, i, name.data(), &len, nullptr, &v.type,
                         reinterpret_cast<BYTE*>(v.data.data()), &cb);
      if (st == ERROR_MORE_DATA && attempt < 8) continue;  // it grew in between
      if (st != ERROR_SUCCESS) return st;
      v.data.resize(cb);
      break;
    }
    values->push_back(std::move(v));
  }
}

LSTATUS QueryOne(HKEY key, const std::string& name, RegValue* v) {
  v->name = name;
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD cb = 0;
    LSTATUS st = RegQueryValueExA(key, name.c_str(), nullptr, &v->type, nullptr, &cb);
    if (st != ERROR_SUCCESS) return st;
    v->data.assign(cb, '\0');
    st = RegQueryValueExA(key, name.c_str(), nullptr, &v->type,
                          reinterpret_cast<BYTE*>(v->data.data()), &cb);
    if (st == ERROR_MORE_DATA) continue;
    if (st == ERROR_SUCCESS) v->data.resize(cb);
    return st;
  }
  return ERROR_MORE_DATA;
}

LSTATUS SetOne(HKEY key, const RegValue& v) {
  return RegSetValueExA(key, v.name.c_str(), 0, v.type,
                        reinterpret_cast<const BYTE*>(v.data.data()),
                        static_cast<DWORD>(v.data.size()));
}

std::string Child(const KeyPath& parent, const std::string& name) {
  return parent.sub.empty() ? name : parent.sub + "\\" + name;
}

// The key and everything below it, parents before children.
LSTATUS Snapshot(const KeyPath& path, std::vector<ExportedKey>* out) {
  Key key;
  LSTATUS st = OpenPath(path, KEY_READ, &key);
  if (st != ERROR_SUCCESS) return st;
  ExportedKey me{path.Full(), {}};
  st = Values(key.get(), &me.values);
  if (st != ERROR_SUCCESS) return st;
  out->push_back(std::move(me));
  std::vector<std::string> names;
  st = Subkeys(key.get(), &names);
  if (st != ERROR_SUCCESS) return st;
  for (const std::string& name : names) {
    KeyPath child = path;
    child.sub = Child(path, name);
    st = Snapshot(child, out);
    if (st != ERROR_SUCCESS) return st;
  }
  return ERROR_SUCCESS;
}

LSTATUS DeleteTree(const KeyPath& path) {
  Key key;
  LSTATUS st = OpenPath(path, KEY_READ, &key);
  if (st != ERROR_SUCCESS) return st;
  std::vector<std::string> names;
  st = Subkeys(key.get(), &names);
  if (st != ERROR_SUCCESS) return st;
  for (const std::string& name : names) {
    KeyPath child = path;
    child.sub = Child(path, name);
    st = DeleteTree(child);
    if (st != ERROR_SUCCESS) return st;
  }
  key.Close();
  return RegDeleteKeyA(path.root, path.sub.c_str());
}

// Creates every level that is missing, telling which ones it made.
LSTATUS CreatePath(const KeyPath& path, DWORD options, std::vector<KeyPath>* made, Key* key) {
  size_t pos = 0;
  while (pos <= path.sub.size() && !path.sub.empty()) {
    size_t end = path.sub.find('\\', pos);
    if (end == std::string::npos) end = path.sub.size();
    KeyPath level = path;
    level.sub = path.sub.substr(0, end);
    DWORD disposition = 0;
    LSTATUS st = RegCreateKeyExA(path.root, level.sub.c_str(), 0, nullptr, options,
                                 KEY_READ | KEY_SET_VALUE, nullptr, key->out(), &disposition);
    if (st != ERROR_SUCCESS) return st;
    if (disposition == REG_CREATED_NEW_KEY && made != nullptr) made->push_back(level);
    pos = end + 1;
  }
  if (path.sub.empty()) return OpenPath(path, KEY_READ | KEY_SET_VALUE, key);
  return ERROR_SUCCESS;
}

LSTATUS RestoreTree(const std::vector<ExportedKey>& tree) {
  for (const ExportedKey& k : tree) {
    KeyPath path;
    std::string why;
    if (!ParseKeyPath(k.full_name, &path, &why)) return ERROR_INVALID_PARAMETER;
    Key key;
    LSTATUS st = CreatePath(path, REG_OPTION_NON_VOLATILE, nullptr, &key);
    if (st != ERROR_SUCCESS) return st;
    for (const RegValue& v : k.values) {
      st = SetOne(key.get(), v);
      if (st != ERROR_SUCCESS) return st;
    }
  }
  return ERROR_SUCCESS;
}

// --- output -------------------------------------------------------------------------------

std::string HexText(const std::string& data) {
  std::string out;
  char b[4];
  for (unsigned char c : data) {
    snprintf(b, sizeof b, "%02X", c);
    out += b;
  }
  return out;
}

std::vector<std::string> MultiItems(const std::string& data) {
  std::vector<std::string> items;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t end = data.find('\0', pos);
    if (end == std::string::npos) end = data.size();
    if (end == pos) break;
    items.push_back(AnsiToUtf8(data.substr(pos, end - pos)));
    pos = end + 1;
  }
  return items;
}

std::string TypeText(DWORD type) {
  const char* name = TypeName(type);
  if (name != nullptr) return name;
  char b[16];
  snprintf(b, sizeof b, "0x%x", static_cast<unsigned>(type));
  return b;
}

std::string DataText(const RegValue& v) {
  if (v.type == REG_SZ || v.type == REG_EXPAND_SZ)
    return AnsiToUtf8(v.data.substr(0, v.data.find('\0')));
  if (v.type == REG_MULTI_SZ) {
    std::string out;
    for (const std::string& item : MultiItems(v.data)) out += (out.empty() ? "" : "\\0") + item;
    return out;
  }
  char b[32];
  if (v.type == REG_DWORD && v.data.size() == 4) {
    uint32_t d;
    memcpy(&d, v.data.data(), 4);
    snprintf(b, sizeof b, "0x%x", d);
    return b;
  }
  if (v.type == REG_QWORD && v.data.size() == 8) {
    uint64_t q;
    memcpy(&q, v.data.data(), 8);
    snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(q));
    return b;
  }
  return HexText(v.data);
}

std::string Json(const std::string& utf8) {
  std::string out = "\"";
  for (unsigned char c : utf8) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char b[8];
      snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string JsonData(const RegValue& v) {
  if (v.type == REG_SZ || v.type == REG_EXPAND_SZ) return Json(DataText(v));
  if (v.type == REG_MULTI_SZ) {
    std::string out = "[";
    for (const std::string& item : MultiItems(v.data))
      out += (out.size() > 1 ? "," : "") + Json(item);
    return out + "]";
  }
  if (v.type == REG_DWORD && v.data.size() == 4) {
    uint32_t d;
    memcpy(&d, v.data.data(), 4);
    return std::to_string(d);
  }
  if (v.type == REG_QWORD && v.data.size() == 8) {
    uint64_t q;
    memcpy(&q, v.data.data(), 8);
    return std::to_string(q);
  }
  return Json(HexText(v.data));
}

std::string JsonValue(const RegValue& v) {
  return "{\"name\":" + Json(AnsiToUtf8(v.name)) + ",\"type\":" + Json(TypeText(v.type)) +
         ",\"data\":" + JsonData(v) + "}";
}

void PrintValue(const RegValue& v) {
  std::cout << "    " << (v.name.empty() ? "(Default)" : AnsiToUtf8(v.name)) << "    "
            << TypeText(v.type) << "    " << DataText(v) << "\n";
}

LSTATUS PrintKey(const KeyPath& path, bool recursive, bool json, bool first) {
  Key key;
  LSTATUS st = OpenPath(path, KEY_READ, &key);
  if (st != ERROR_SUCCESS) return st;
  std::vector<RegValue> values;
  std::vector<std::string> names;
  if ((st = Values(key.get(), &values)) != ERROR_SUCCESS) return st;
  if ((st = Subkeys(key.get(), &names)) != ERROR_SUCCESS) return st;
  const std::string full = AnsiToUtf8(path.Full());
  if (json) {
    std::string line = "{\"key\":" + Json(full) + ",\"values\":[";
    for (size_t i = 0; i < values.size(); ++i) line += (i ? "," : "") + JsonValue(values[i]);
    line += "],\"subkeys\":[";
    for (size_t i = 0; i < names.size(); ++i) line += (i ? "," : "") + Json(AnsiToUtf8(names[i]));
    std::cout << line << "]}\n";
  } else {
    if (!first) std::cout << "\n";
    std::cout << full << "\n";
    for (const RegValue& v : values) PrintValue(v);
    if (!recursive && !names.empty()) {
      std::cout << "\n";
      for (const std::string& name : names) std::cout << full << "\\" << AnsiToUtf8(name) << "\n";
    }
  }
  if (recursive) {
    for (const std::string& name : names) {
      KeyPath child = path;
      child.sub = Child(path, name);
      st = PrintKey(child, true, json, false);
      if (st != ERROR_SUCCESS) return st;
    }
  }
  return ERROR_SUCCESS;
}

// --- data typed on the command line ----------------------------------------------------------

bool ParseHexArg(const std::string& text, std::string* out) {
  out->clear();
  std::string digits;
  for (char c : text) {
    if (c == ',' || c == ' ') continue;
    if (!isxdigit(static_cast<unsigned char>(c))) return false;
    digits += c;
  }
  if (digits.size() % 2 != 0) return false;
  for (size_t i = 0; i < digits.size(); i += 2)
    out->push_back(static_cast<char>(strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
  return true;
}

bool ParseNumber(const std::string& text, unsigned long long max, unsigned long long* v) {
  if (text.empty() || text[0] == '-') return false;
  char* end = nullptr;
  errno = 0;
  *v = strtoull(text.c_str(), &end, 0);
  return errno == 0 && *end == '\0' && *v <= max;
}

bool MakeData(DWORD type, const std::string& text, const std::string& separator, std::string* out,
              std::string* error) {
  std::string ansi;
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      if (!FromCommandLine(text, &ansi, error)) return false;
      *out = ansi + '\0';
      return true;
    case REG_MULTI_SZ: {
      if (!FromCommandLine(text, &ansi, error)) return false;
      out->clear();
      size_t pos = 0;
      while (!ansi.empty() && pos <= ansi.size()) {
        size_t end = separator.empty() ? std::string::npos : ansi.find(separator, pos);
        if (end == std::string::npos) end = ansi.size();
        *out += ansi.substr(pos, end - pos) + '\0';
        pos = end + separator.size();
        if (end == ansi.size()) break;
      }
      *out += '\0';
      return true;
    }
    case REG_DWORD: {
      unsigned long long v;
      if (!ParseNumber(text, 0xffffffffull, &v)) {
        *error = "REG_DWORD data must be a number from 0 to 4294967295 (or 0x hex)";
        return false;
      }
      uint32_t d = static_cast<uint32_t>(v);
      out->assign(reinterpret_cast<const char*>(&d), 4);
      return true;
    }
    case REG_QWORD: {
      unsigned long long v;
      if (!ParseNumber(text, ~0ull, &v)) {
        *error = "REG_QWORD data must be a 64-bit unsigned number (or 0x hex)";
        return false;
      }
      uint64_t q = v;
      out->assign(reinterpret_cast<const char*>(&q), 8);
      return true;
    }
    default:
      if (!ParseHexArg(text, out)) {
        *error = "data of this type is written as hex bytes, e.g. 0a1b2c or 0a,1b,2c";
        return false;
      }
      return true;
  }
}

// --- import ------------------------------------------------------------------------------

struct Undo {
  enum Kind { kDeleteKey, kSetValue, kDeleteValue, kRestoreTree } kind;
  KeyPath key;
  RegValue value;
  std::vector<ExportedKey> tree;
};

void RollBack(std::vector<Undo>& undo) {
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
    Key key;
    switch (it->kind) {
      case Undo::kDeleteKey:
        RegDeleteKeyA(it->key.root, it->key.sub.c_str());
        break;
      case Undo::kSetValue:
        if (OpenPath(it->key, KEY_SET_VALUE, &key) == ERROR_SUCCESS) SetOne(key.get(), it->value);
        break;
      case Undo::kDeleteValue:
        if (OpenPath(it->key, KEY_SET_VALUE, &key) == ERROR_SUCCESS)
          RegDeleteValueA(key.get(), it->value.name.c_str());
        break;
      case Undo::kRestoreTree:
        RestoreTree(it->tree);
        break;
    }
  }
}

int Import(const std::string& file) {
  std::string bytes;
  if (file == "-") {
    bytes.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::ifstream in(file, std::ios::binary);
    if (!in) return Fail(file + ": cannot be read: " + strerror(errno));
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::vector<Operation> ops;
  std::string error;
  if (!ParseRegFile(bytes, file == "-" ? "<stdin>" : file, &ops, &error)) return Fail(error);

  // Everything or nothing: each change is recorded with what undoes it, and a failure undoes
  // what went before.
  std::vector<Undo> undo;
  Key current;
  auto fail = [&](const Operation& op, const std::string& what, LSTATUS st) {
    current.Close();
    RollBack(undo);
    return Fail((file == "-" ? std::string("<stdin>") : file) + ":" + std::to_string(op.line) +
                ": " + what + ": " + ErrorText(st) + "; nothing was changed");
  };
  for (const Operation& op : ops) {
    LSTATUS st = ERROR_SUCCESS;
    switch (op.kind) {
      case Operation::kKey: {
        std::vector<KeyPath> made;
        st = CreatePath(op.key, REG_OPTION_NON_VOLATILE, &made, &current);
        for (const KeyPath& k : made) undo.push_back({Undo::kDeleteKey, k, {}, {}});
        if (st != ERROR_SUCCESS) return fail(op, "cannot create " + AnsiToUtf8(op.key.Full()), st);
        break;
      }
      case Operation::kDeleteKey: {
        current.Close();
        if (op.key.sub.empty()) return fail(op, "cannot delete a root key", ERROR_ACCESS_DENIED);
        Undo u{Undo::kRestoreTree, op.key, {}, {}};
        st = Snapshot(op.key, &u.tree);
        if (st == ERROR_FILE_NOT_FOUND) break;  // nothing to delete
        if (st != ERROR_SUCCESS) return fail(op, "cannot read " + AnsiToUtf8(op.key.Full()), st);
        undo.push_back(std::move(u));
        st = DeleteTree(op.key);
        if (st != ERROR_SUCCESS) return fail(op, "cannot delete " + AnsiToUtf8(op.key.Full()), st);
        break;
      }
      case Operation::kSetValue:
      case Operation::kDeleteValue: {
        RegValue old;
        LSTATUS had = QueryOne(current.get(), op.value.name, &old);
        if (had != ERROR_SUCCESS && had != ERROR_FILE_NOT_FOUND)
          return fail(op, "cannot read value \"" + AnsiToUtf8(op.value.name) + "\"", had);
        if (op.kind == Operation::kDeleteValue) {
          if (had == ERROR_FILE_NOT_FOUND) break;
          undo.push_back({Undo::kSetValue, op.key, old, {}});
          st = RegDeleteValueA(current.get(), op.value.name.c_str());
        } else {
          if (had == ERROR_SUCCESS)
            undo.push_back({Undo::kSetValue, op.key, old, {}});
          else
            undo.push_back({Undo::kDeleteValue, op.key, op.value, {}});
          st = SetOne(current.get(), op.value);
        }
        if (st != ERROR_SUCCESS)
          return fail(op, "cannot write value \"" + AnsiToUtf8(op.value.name) + "\"", st);
        break;
      }
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"vyrreg: query and change the registry of the emulated machine (VYRWIN32_ROOT)."};
  app.require_subcommand(1);

  std::string key_text, value_name, type_text = "REG_SZ", data_text, file, separator = "\\0";
  bool recursive = false, json = false, is_volatile = false, tree = false, regedit4 = false;

  auto* query = app.add_subcommand("query", "Show a key's values and subkeys");
  query->add_option("KEY", key_text, "HKLM\\... or HKCU\\... (long forms too)")->required();
  auto* query_value = query->add_option("--value,-v", value_name,
                                        "Show only this value (\"\" for the default value)");
  query->add_flag("--recursive,-s", recursive, "Show every key below too");
  query->add_flag("--json", json, "One JSON object per key (or the value) and line");

  auto* add = app.add_subcommand("add", "Create a key, and set a value in it");
  add->add_option("KEY", key_text, "HKLM\\... or HKCU\\...")->required();
  auto* add_value =
      add->add_option("--value,-v", value_name, "The value to set (\"\" for the default value)");
  auto* add_type = add->add_option("--type,-t", type_text,
                                   "REG_SZ (default), REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, "
                                   "REG_QWORD, REG_BINARY, REG_NONE or a type number");
  auto* add_data =
      add->add_option("--data,-d", data_text, "The data: text, a number, or hex bytes");
  add->add_option("--separator", separator,
                  "Separator of REG_MULTI_SZ items in --data (default \\0)");
  add->add_flag("--volatile", is_volatile,
                "Keys created are volatile: gone after the machine restarts");
  add_type->needs(add_value);
  add_data->needs(add_value);

  auto* del =
      app.add_subcommand("delete", "Delete a key (with --tree, everything below it) or a value");
  del->add_option("KEY", key_text, "HKLM\\... or HKCU\\...")->required();
  auto* del_value = del->add_option("--value,-v", value_name,
                                    "Delete only this value (\"\" for the default value)");
  auto* del_tree = del->add_flag("--tree", tree, "Delete the key's subkeys too");
  del_tree->excludes(del_value);

  auto* exp = app.add_subcommand("export", "Write a key and everything below it to a .reg file");
  exp->add_option("KEY", key_text, "HKLM\\... or HKCU\\...")->required();
  exp->add_option("FILE", file, "The .reg file (\"-\": standard output)")->required();
  exp->add_flag("--regedit4", regedit4,
                "Write the ANSI \"REGEDIT4\" form instead of version 5.00 (UTF-16LE)");

  auto* imp =
      app.add_subcommand("import", "Apply a .reg file: all of it or, on any error, nothing");
  imp->add_option("FILE", file, "The .reg file (\"-\": standard input)")->required();

  CLI11_PARSE(app, argc, argv);

  if (imp->parsed()) return Flushed(Import(file));

  KeyPath key;
  std::string error;
  if (!KeyFromCommandLine(key_text, &key, &error)) return Fail(key_text + ": " + error);
  std::string name;
  if (!FromCommandLine(value_name, &name, &error)) return Fail(value_name + ": " + error);
  const std::string full = AnsiToUtf8(key.Full());

  if (query->parsed()) {
    if (*query_value) {
      Key k;
      LSTATUS st = OpenPath(key, KEY_QUERY_VALUE, &k);
      if (st != ERROR_SUCCESS) return Fail(full + ": " + ErrorText(st));
      RegValue v;
      st = QueryOne(k.get(), name, &v);
      if (st != ERROR_SUCCESS)
        return Fail(full + ": value \"" + value_name + "\": " + ErrorText(st));
      if (json)
        std::cout << "{\"key\":" << Json(full) << "," << JsonValue(v).substr(1) << "\n";
      else
        PrintValue(v);
      return 0;
    }
    LSTATUS st = PrintKey(key, recursive, json, true);
    if (st != ERROR_SUCCESS) return Fail(full + ": " + ErrorText(st));
    return 0;
  }

  if (add->parsed()) {
    RegValue v;
    if (*add_value) {
      if (!ParseTypeName(type_text, &v.type)) return Fail("unknown type \"" + type_text + "\"");
      v.name = name;
      if (v.name.size() > 16383) return Fail("a value name is longer than 16383 characters");
      if (!MakeData(v.type, data_text, separator, &v.data, &error)) return Fail(error);
    }
    Key k;
    LSTATUS st =
        CreatePath(key, is_volatile ? REG_OPTION_VOLATILE : REG_OPTION_NON_VOLATILE, nullptr, &k);
    if (st != ERROR_SUCCESS) return Fail(full + ": " + ErrorText(st));
    if (*add_value) {
      st = SetOne(k.get(), v);
      if (st != ERROR_SUCCESS)
        return Fail(full + ": value \"" + value_name + "\": " + ErrorText(st));
    }
    RegFlushKey(k.get());
    return 0;
  }

  if (del->parsed()) {
    if (*del_value) {
      Key k;
      LSTATUS st = OpenPath(key, KEY_SET_VALUE, &k);
      if (st == ERROR_SUCCESS) st = RegDeleteValueA(k.get(), name.c_str());
      if (st != ERROR_SUCCESS)
        return Fail(full + ": value \"" + value_name + "\": " + ErrorText(st));
      return Flushed(0);
    }
    if (key.sub.empty()) return Fail(full + ": a root key cannot be deleted");
    LSTATUS st = tree ? DeleteTree(key) : RegDeleteKeyA(key.root, key.sub.c_str());
    if (st == ERROR_ACCESS_DENIED && !tree) {
      Key k;
      std::vector<std::string> names;
      if (OpenPath(key, KEY_READ, &k) == ERROR_SUCCESS &&
          Subkeys(k.get(), &names) == ERROR_SUCCESS && !names.empty())
        return Fail(full + ": the key has subkeys; --tree deletes them too");
    }
    if (st != ERROR_SUCCESS) return Fail(full + ": " + ErrorText(st));
    return Flushed(0);
  }

  if (exp->parsed()) {
    std::vector<ExportedKey> keys;
    LSTATUS st = Snapshot(key, &keys);
    if (st != ERROR_SUCCESS) return Fail(full + ": " + ErrorText(st));
    std::string bytes = FormatRegFile(keys, regedit4 ? RegFormat::kRegedit4 : RegFormat::kRegedit5);
    if (file == "-") {
      std::cout.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      return std::cout ? 0 : 1;
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) return Fail(file + ": cannot be written: " + strerror(errno));
    return 0;
  }
  return 0;
}
