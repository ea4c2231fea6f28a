// message_catalog.cpp: event message catalogs and rendering an event's message.
#include "advapi32/eventlog/message_catalog.h"

#include <stdlib.h>
#include <strings.h>

#include <cctype>
#include <fstream>
#include <sstream>

namespace vyrwin32::eventlog {
namespace {

// Whitespace inside the text stays; a string of nothing but whitespace comes back empty.
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Takes decimal or 0x-prefixed hex, and the whole string must be the number: "0x10" gives 16,
// while "10 a" fails.
bool ParseId(const std::string& s, DWORD* id) {
  if (s.empty()) return false;
  char* end = nullptr;
  int base = (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) ? 16 : 10;
  // strtoull would itself skip leading blanks and accept a sign, so the first digit is checked
  // here; otherwise "-1" would wrap to a huge value.
  if (!std::isxdigit(static_cast<unsigned char>(s[base == 16 ? 2 : 0]))) return false;
  unsigned long long v = strtoull(s.c_str(), &end, base);
  // An input too long for strtoull comes back as its maximum, which the range check also rejects.
  if (*end != '\0' || v > 0xffffffffull) return false;
  *id = static_cast<DWORD>(v);
  return true;
}

// %VARIABLE% references from the environment; an unknown variable stays as written.
std::string ExpandVariables(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t close = s[i] == '%' ? s.find('%', i + 1) : std::string::npos;
    // An empty name, as in "%%", is not a reference; its percent signs are copied as they stand.
    if (close != std::string::npos && close > i + 1) {
      std::string name = s.substr(i + 1, close - i - 1);
      // Through the Win32 function: it reads the environment under its lock, and matches
      // names as Win32 does.
      DWORD need = GetEnvironmentVariableA(name.c_str(), nullptr, 0);
      std::string v(need, '\0');
      // The first call returns the size with the terminator, the second the length without it. A
      // mismatch means the variable changed in between, and the reference is then left as written.
      if (need > 0 && GetEnvironmentVariableA(name.c_str(), v.data(), need) == need - 1) {
        v.resize(need - 1);
        out += v;
        i = close + 1;
        continue;
      }
    }
    // Only one character is copied, so the closing percent sign of an unknown name can still open
    // the next reference: in "%NO%TEMP%", with NO unset, TEMP is expanded.
    out += s[i++];
  }
  return out;
}

}  // namespace

MessageCatalog MessageCatalog::Parse(const std::string& text) {
  MessageCatalog cat;
  std::istringstream in(text);
  std::string line, pending;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Joining comes before the comment test below, so a comment line that ends in a backslash
    // takes the following line with it.
    if (!pending.empty()) {
      size_t b = 0;
      while (b < line.size() && std::isspace(static_cast<unsigned char>(line[b]))) ++b;
      line = pending + line.substr(b);
      pending.clear();
    }
    if (!line.empty() && line.back() == '\\') {
      line.pop_back();
      // A line holding only a backslash leaves a single space, because an empty pending would mean
      // that no continuation is open.
      pending = line.empty() ? std::string(" ") : line;
      continue;
    }
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    size_t eq = t.find('=');
    DWORD id;
    if (eq == std::string::npos || !ParseId(Trim(t.substr(0, eq)), &id)) continue;
    // emplace keeps an existing entry, so the first definition of an id wins.
    cat.messages_.emplace(id, Trim(t.substr(eq + 1)));
  }
  // Text that ends in a backslash leaves its last line unprocessed by the loop. No comment test is
  // needed, since ParseId refuses an id that starts with '#' or ';'.
  if (!pending.empty()) {
    std::string t = Trim(pending);
    size_t eq = t.find('=');
    DWORD id;
    if (eq != std::string::npos && ParseId(Trim(t.substr(0, eq)), &id))
      cat.messages_.emplace(id, Trim(t.substr(eq + 1)));
  }
  return cat;
}

std::shared_ptr<const MessageCatalog> MessageCatalog::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::ostringstream text;
  text << in.rdbuf();
  return std::make_shared<const MessageCatalog>(Parse(text.str()));
}

// The pointer refers into the catalog's own map and is valid only while the catalog lives.
const std::string* MessageCatalog::Find(DWORD id) const {
  auto it = messages_.find(id);
  return it == messages_.end() ? nullptr : &it->second;
}

std::string RenderMessage(const std::string& text, const std::vector<std::string>& strings) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '%' || i + 1 == text.size()) {
      out += c;
      continue;
    }
    char d = text[i + 1];
    if (d == '%') {
      out += '%';
      ++i;
      continue;
    }
    if (d == 'n') {
      out += '\n';
      ++i;
      continue;
    }
    if (d == 't') {
      out += '\t';
      ++i;
      continue;
    }
    if (d < '1' || d > '9') {
      out += c;
      continue;
    }
    // At most two digits are read: "%123" is placeholder 12 followed by a literal 3.
    size_t j = i + 1;
    unsigned n = 0;
    while (j < text.size() && j < i + 3 && std::isdigit(static_cast<unsigned char>(text[j])))
      n = n * 10 + static_cast<unsigned>(text[j++] - '0');
    size_t after = j;
    if (after < text.size() && text[after] == '!') {
      size_t bang = text.find('!', after + 1);
      // Without a closing '!' the first one is ordinary text and is copied by later passes.
      if (bang != std::string::npos) after = bang + 1;
    }
    // Inserted strings go straight to the output and are not scanned for placeholders. Number 0,
    // as in "%00", cannot get here because the first digit is at least 1.
    if (n >= 1 && n <= strings.size())
      out += strings[n - 1];
    else
      out += text.substr(i, after - i);
    // The loop's own increment then lands on the first character after the placeholder and its
    // format.
    i = after - 1;
  }
  return out;
}

std::vector<std::string> MessageFilesOfSource(const std::string& source) {
  std::vector<std::string> files;
  std::string path = "System\\CurrentControlSet\\Services\\EventLog\\Application\\" + source;
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return files;
  DWORD type = 0, size = 0;
  std::string value;
  if (RegQueryValueExA(key, "EventMessageFile", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ) && size > 0) {
    std::vector<BYTE> buf(size + 1);
    // If the value has grown since its size was read, this query fails and value stays empty, so
    // no files are returned.
    if (RegQueryValueExA(key, "EventMessageFile", nullptr, &type, buf.data(), &size) ==
        ERROR_SUCCESS) {
      buf.resize(size);
      value.assign(reinterpret_cast<const char*>(buf.data()), buf.size());
      // The stored size may count the terminator, so the text is cut at the first zero byte.
      value.resize(value.find('\0') == std::string::npos ? value.size() : value.find('\0'));
    }
  }
  RegCloseKey(key);
  // Expansion precedes the split, so one variable may supply several paths separated by ';'.
  std::string expanded = ExpandVariables(value);
  for (size_t at = 0; at <= expanded.size();) {
    size_t semi = expanded.find(';', at);
    if (semi == std::string::npos) semi = expanded.size();
    std::string one = Trim(expanded.substr(at, semi - at));
    for (char& ch : one)
      if (ch == '\\') ch = '/';
    if (!one.empty()) files.push_back(one);
    // After the last piece this is one past the end, which stops the loop; an empty value takes
    // one pass and adds nothing.
    at = semi + 1;
  }
  return files;
}

bool MessageRenderer::Render(const std::string& source, DWORD id,
                             const std::vector<std::string>& strings, std::string* message) {
  std::string lower = source;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = sources_.find(lower);
  // The source's catalog list is cached even when empty, so later registry changes are not seen by
  // this renderer.
  if (it == sources_.end()) {
    std::vector<std::shared_ptr<const MessageCatalog>> cats;
    for (const std::string& file : MessageFilesOfSource(source)) {
      auto f = files_.find(file);
      // A null result is cached too: an unreadable file is not tried again, and sources naming the
      // same file share one catalog.
      if (f == files_.end()) f = files_.emplace(file, MessageCatalog::Load(file)).first;
      if (f->second != nullptr) cats.push_back(f->second);
    }
    it = sources_.emplace(lower, std::move(cats)).first;
  }
  // Catalogs are searched in registration order and the first with the id supplies the text;
  // without a match *message is left untouched.
  for (const auto& cat : it->second) {
    if (const std::string* text = cat->Find(id)) {
      *message = RenderMessage(*text, strings);
      return true;
    }
  }
  return false;
}

}  // namespace vyrwin32::eventlog
