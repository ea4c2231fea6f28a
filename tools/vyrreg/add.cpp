// add.cpp: vyrreg add KEY [--value NAME --type T --data D [--separator S]] [--volatile]
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "commands.h"
#include "regfile.h"
#include "regkey.h"
#include "text.h"
#include "transaction.h"

namespace vyrreg {

namespace {

// Creates a registry key and, if asked, sets one value in it within a transaction. The typed key,
// type, name and data are parsed into their stored form before the transaction starts, so a usage
// error leaves the registry untouched. The transaction's status is turned into a ToolError
// afterwards, and changes are flushed only on success.
struct AddOptions {
  std::string key, value, type = "REG_SZ", data, separator = "\\0";
  bool has_value = false, is_volatile = false;
};

// high holds the first digit of a byte until its partner arrives, and -1 when none is waiting.
// "0a,1b" gives the bytes 0x0a and 0x1b; "0a1" ends with a digit waiting and is refused. Empty
// text is valid and gives no bytes.
bool ParseHexArgument(const std::string& text, std::string* out) {
  out->clear();
  int high = -1;
  for (char c : text) {
    if (c == ',' || c == ' ') continue;
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (v < 0) return false;
    if (high < 0) {
      high = v;
    } else {
      out->push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
  }
  return high < 0;
}

bool ParseNumber(const std::string& text, unsigned long long max, unsigned long long* v) {
  // strtoull would skip a leading space and accept a sign, turning "-1" into the largest 64-bit
  // number, so these are refused first.
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
  char* end = nullptr;
  // Cleared because strtoull sets errno on overflow but does not reset it on success.
  errno = 0;
  *v = strtoull(text.c_str(), &end, 0);
  return errno == 0 && *end == '\0' && *v <= max;
}

// The bytes to store for data typed on the command line.
std::string MakeData(DWORD type, const std::string& text, const std::string& separator) {
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      // The terminating zero is part of the stored data of a registry string.
      return TextArgument(text) + '\0';
    case REG_MULTI_SZ: {
      const std::string ansi = TextArgument(text), sep = TextArgument(separator);
      std::string out;
      size_t pos = 0;
      // Each item gets its own zero and the list one more at the end: "a;b" split at ";" is stored
      // as a, zero, b, zero, zero. Empty text skips the loop and leaves only the final zero; an
      // empty separator makes the whole text one item.
      while (!ansi.empty() && pos <= ansi.size()) {
        size_t end = sep.empty() ? std::string::npos : ansi.find(sep, pos);
        if (end == std::string::npos) end = ansi.size();
        out += ansi.substr(pos, end - pos) + '\0';
        pos = end + sep.size();
        if (end == ansi.size()) break;
      }
      return out + '\0';
    }
    case REG_DWORD: {
      unsigned long long v;
      if (!ParseNumber(text, 0xffffffffull, &v))
        throw vyrtools::UsageError(
            "REG_DWORD data must be a number from 0 to 4294967295 (or 0x hex)");
      uint32_t d = static_cast<uint32_t>(v);
      return std::string(reinterpret_cast<const char*>(&d), 4);
    }
    case REG_QWORD: {
      unsigned long long v;
      if (!ParseNumber(text, ~0ull, &v))
        throw vyrtools::UsageError("REG_QWORD data must be a 64-bit unsigned number (or 0x hex)");
      uint64_t q = v;
      return std::string(reinterpret_cast<const char*>(&q), 8);
    }
    default: {
      std::string out;
      if (!ParseHexArgument(text, &out))
        throw vyrtools::UsageError(
            "data of this type is written as hex bytes, e.g. 0a1b2c or 0a,1b,2c");
      return out;
    }
  }
}

void Add(const AddOptions& o) {
  const KeyPath key = KeyArgument(o.key);
  const std::string shown = Shown(key.Full());
  RegValue v;
  if (o.has_value) {
    if (!ParseTypeName(o.type, &v.type))
      throw vyrtools::UsageError("unknown type \"" + o.type + "\"");
    v.name = ValueNameArgument(o.value);
    v.data = MakeData(v.type, o.data, o.separator);
  }
  // The key and its value come together or not at all.
  bool value_failed = false;
  LSTATUS st = RunTransaction([&](HANDLE tx) {
    Key k;
    // Cleared on entry, so the flag describes the latest run of this lambda and not an earlier
    // one.
    value_failed = false;
    // An empty sub means the root itself, which cannot be created, only opened.
    LSTATUS r = key.sub.empty()
                    ? OpenPath(key, KEY_READ | KEY_SET_VALUE, &k)
                    : CreateIn(tx, key.root, key.sub,
                               o.is_volatile ? REG_OPTION_VOLATILE : REG_OPTION_NON_VOLATILE,
                               KEY_READ | KEY_SET_VALUE, &k, nullptr);
    if (r != ERROR_SUCCESS || !o.has_value) return r;
    r = SetOne(k.get(), v);
    value_failed = r != ERROR_SUCCESS;
    return r;
  });
  if (st != ERROR_SUCCESS) {
    // Tells a failure to set the value from one to create or open the key, so the message names
    // the right object.
    if (value_failed)
      throw vyrtools::ToolError(shown + ": value \"" + Shown(v.name) + "\": " + ErrorText(st));
    throw vyrtools::ToolError(shown + ": " + ErrorText(st));
  }
  FlushChanges();
}

}  // namespace

void RegisterAddCommand(CLI::App& app) {
  auto o = std::make_shared<AddOptions>();
  CLI::App* cmd = app.add_subcommand("add", "Create a key, and set a value in it");
  cmd->add_option("KEY", o->key, "HKLM\\... or HKCU\\...")->required();
  CLI::Option* value =
      cmd->add_option("--value,-v", o->value, "The value to set (\"\" for the default value)");
  cmd->add_option("--type,-t", o->type,
                  "REG_SZ (default), REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD, "
                  "REG_BINARY, REG_NONE or a type number")
      ->needs(value);
  cmd->add_option("--data,-d", o->data, "The data: text, a number, or hex bytes")->needs(value);
  cmd->add_option("--separator", o->separator,
                  "Separator of REG_MULTI_SZ items in --data (default \\0)");
  cmd->add_flag("--volatile", o->is_volatile,
                "Keys created are volatile: gone after the machine restarts");
  // The count is needed because --value "" (the default value) and no --value at all both leave
  // o->value empty.
  cmd->callback([o, value] {
    o->has_value = value->count() > 0;
    Add(*o);
  });
}

}  // namespace vyrreg
