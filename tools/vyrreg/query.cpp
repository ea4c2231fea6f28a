// query.cpp: vyrreg query KEY [--value NAME] [--recursive] [--json]
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

#include "commands.h"
#include "json.h"
#include "regfile.h"
#include "regkey.h"
#include "terminal_text.h"
#include "text.h"

namespace vyrreg {

namespace {

// Reads a key, one of its values or a whole tree and prints it as text or JSON. Query opens the
// key, then either fetches the one value or hands over to PrintKey, which lists values and
// subkeys, prints them and, when recursive, calls itself for the subkeys. DataText and JsonData
// choose a form by type and size, with hex digits for what they have no other form for. Output is
// written key by key, so a failure part-way comes after the earlier keys were printed.
struct QueryOptions {
  std::string key, value;
  bool has_value = false, recursive = false, json = false;
};

std::string HexText(std::string_view data) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(data.size() * 2);
  // The unsigned type matters: a byte above 0x7F held in a signed char would give a negative index
  // into kDigits.
  for (unsigned char c : data) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

// The items of REG_MULTI_SZ data, ANSI.
std::vector<std::string_view> MultiItems(std::string_view data) {
  std::vector<std::string_view> items;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t end = data.find('\0', pos);
    // Data that lacks its final NUL still yields its last item.
    if (end == std::string_view::npos) end = data.size();
    // An empty item ends the list, and whatever follows it is ignored. For a NUL b NUL NUL, the
    // items a and b are taken, then pos and end are both 4.
    if (end == pos) break;
    items.push_back(data.substr(pos, end - pos));
    pos = end + 1;
  }
  return items;
}

std::string TypeText(DWORD type) {
  const char* name = TypeName(type);
  // A type without a name is shown by its number, so type 32 gives 0x20.
  if (name != nullptr) return name;
  char b[16];
  snprintf(b, sizeof b, "0x%x", static_cast<unsigned>(type));
  return b;
}

// show turns ANSI text into the output's encoding.
template <class Show>
std::string DataText(const RegValue& v, Show show) {
  // The stored text may include its terminating NUL, which must not be printed. Without any NUL,
  // find gives npos and substr takes the whole data.
  if (v.type == REG_SZ || v.type == REG_EXPAND_SZ)
    return show(std::string_view(v.data).substr(0, v.data.find('\0')));
  if (v.type == REG_MULTI_SZ) {
    // Items are joined by a backslash and a zero as two visible characters, so a and b print as
    // a\0b.
    std::string out;
    for (std::string_view item : MultiItems(v.data)) out += (out.empty() ? "" : "\\0") + show(item);
    return out;
  }
  char b[32];
  // The size is checked because the registry does not tie a type to a length; a REG_DWORD of three
  // bytes falls through to the hex digits. memcpy needs no alignment of the string's buffer.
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

// JSON output is UTF-8, unlike the terminal text Shown gives, so ANSI text must be converted
// before it is quoted.
std::string JsonAnsi(std::string_view ansi) {
  return vyrtools::JsonString(vyrtools::AnsiToUtf8(std::string(ansi)));
}

std::string JsonData(const RegValue& v) {
  if (v.type == REG_SZ || v.type == REG_EXPAND_SZ)
    return JsonAnsi(std::string_view(v.data).substr(0, v.data.find('\0')));
  if (v.type == REG_MULTI_SZ) {
    std::string out = "[";
    for (std::string_view item : MultiItems(v.data))
      out += (out.size() > 1 ? "," : "") + JsonAnsi(item);
    return out + "]";
  }
  if (v.type == REG_DWORD && v.data.size() == 4) {
    uint32_t d;
    memcpy(&d, v.data.data(), 4);
    // JSON has no hex numbers: what DataText prints as 0x10 is the bare number 16 here.
    return std::to_string(d);
  }
  if (v.type == REG_QWORD && v.data.size() == 8) {
    uint64_t q;
    memcpy(&q, v.data.data(), 8);
    // The digits are exact, but a reader that stores JSON numbers as doubles loses precision above
    // 2 to the 53rd.
    return std::to_string(q);
  }
  // Integers of the wrong size come here too, so the data of a REG_DWORD can be a string as well
  // as a number.
  return vyrtools::JsonString(HexText(v.data));
}

// The members of a value's JSON object, without the braces.
std::string JsonValueMembers(const RegValue& v) {
  return "\"name\":" + JsonAnsi(v.name) + ",\"type\":" + vyrtools::JsonString(TypeText(v.type)) +
         ",\"data\":" + JsonData(v);
}

void PrintValue(const RegValue& v) {
  std::cout << "    " << (v.name.empty() ? "(Default)" : Shown(v.name)) << "    "
            << TypeText(v.type) << "    "
            << DataText(v, [](std::string_view s) { return Shown(s); }) << "\n";
}

// Prints the key open in key (named full, ANSI), and with recursive everything below it.
LSTATUS PrintKey(HKEY key, const std::string& full, const QueryOptions& o, bool first) {
  std::vector<RegValue> values;
  std::vector<std::string> names;
  // Both lists are complete before anything is printed, so a key that cannot be read leaves no
  // half entry.
  LSTATUS st = Values(key, &values);
  if (st == ERROR_SUCCESS) st = Subkeys(key, &names);
  if (st != ERROR_SUCCESS) return st;
  if (o.json) {
    std::string line = "{\"key\":" + JsonAnsi(full) + ",\"values\":[";
    for (size_t i = 0; i < values.size(); ++i)
      line += (i ? ",{" : "{") + JsonValueMembers(values[i]) + "}";
    line += "],\"subkeys\":[";
    for (size_t i = 0; i < names.size(); ++i) line += (i ? "," : "") + JsonAnsi(names[i]);
    std::cout << line << "]}\n";
  } else {
    const std::string shown = Shown(full);
    // A blank line separates keys; first is true just for the key Query opened.
    if (!first) std::cout << "\n";
    std::cout << shown << "\n";
    for (const RegValue& v : values) PrintValue(v);
    // With recursive, each subkey gets an entry of its own further down, so its name is not listed
    // here as well.
    if (!o.recursive && !names.empty()) {
      std::cout << "\n";
      for (const std::string& name : names) std::cout << shown << "\\" << Shown(name) << "\n";
    }
  }
  if (!o.recursive) return ERROR_SUCCESS;
  for (const std::string& name : names) {
    Key child;
    st = RegOpenKeyExA(key, name.c_str(), 0, KEY_READ, child.out());
    if (st == ERROR_FILE_NOT_FOUND || st == ERROR_KEY_DELETED) continue;  // gone meanwhile
    if (st == ERROR_SUCCESS) st = PrintKey(child.get(), full + "\\" + name, o, false);
    // The code passes up through the levels, and Query reports it under the key it opened, not the
    // subkey that failed.
    if (st != ERROR_SUCCESS) return st;
  }
  return ERROR_SUCCESS;
}

void Query(const QueryOptions& o) {
  const KeyPath key = KeyArgument(o.key);
  const std::string shown = Shown(key.Full());
  Key k;
  LSTATUS st = OpenPath(key, KEY_READ, &k);
  if (st != ERROR_SUCCESS) throw vyrtools::ToolError(shown + ": " + ErrorText(st));
  if (o.has_value) {
    const std::string name = ValueNameArgument(o.value);
    RegValue v;
    st = QueryOne(k.get(), name, &v);
    if (st != ERROR_SUCCESS)
      throw vyrtools::ToolError(shown + ": value \"" + Shown(name) + "\": " + ErrorText(st));
    if (o.json)
      std::cout << "{\"key\":" << JsonAnsi(key.Full()) << "," << JsonValueMembers(v) << "}\n";
    else
      PrintValue(v);
    return;
  }
  st = PrintKey(k.get(), key.Full(), o, true);
  if (st != ERROR_SUCCESS) throw vyrtools::ToolError(shown + ": " + ErrorText(st));
}

}  // namespace

void RegisterQueryCommand(CLI::App& app) {
  // The callback runs during parsing, after this function has returned, so it shares ownership of
  // the options.
  auto o = std::make_shared<QueryOptions>();
  CLI::App* cmd = app.add_subcommand("query", "Show a key's values and subkeys");
  cmd->add_option("KEY", o->key, "HKLM\\... or HKCU\\... (long forms too)")->required();
  cmd->add_option("--value,-v", o->value, "Show only this value (\"\" for the default value)");
  cmd->add_flag("--recursive,-s", o->recursive, "Show every key below too");
  cmd->add_flag("--json", o->json,
                "One JSON object (UTF-8) per key and line, or one for the value");
  cmd->callback([o, cmd] {
    // Both a missing --value and an empty one leave the text empty; the count tells them apart.
    o->has_value = cmd->count("--value") > 0;
    Query(*o);
  });
}

}  // namespace vyrreg
