// regfile.cpp: key paths, code page 1252, and reading and writing .reg files.
#include "regfile.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace vyrreg {

namespace {

constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

constexpr const char* kHeader4 = "REGEDIT4";
constexpr const char* kHeader5 = "Windows Registry Editor Version 5.00";

void AppendUtf8(std::string& out, char32_t u) {
  if (u < 0x80) {
    out += static_cast<char>(u);
  } else if (u < 0x800) {
    out += static_cast<char>(0xC0 | (u >> 6));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else if (u < 0x10000) {
    out += static_cast<char>(0xE0 | (u >> 12));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (u >> 18));
    out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  }
}

// Decodes UTF-8; false when the bytes are not UTF-8.
bool DecodeUtf8(std::string_view s, std::u32string* out) {
  out->clear();
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80             ? 0
            : (c & 0xE0) == 0xC0 ? 1
            : (c & 0xF0) == 0xE0 ? 2
            : (c & 0xF8) == 0xF0 ? 3
                                 : -1;
    if (n < 0 || i + static_cast<size_t>(n) >= s.size()) return false;
    char32_t u = n == 0 ? c : n == 1 ? (c & 0x1F) : n == 2 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k <= n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      u = (u << 6) | (cc & 0x3F);
    }
    if ((n == 1 && u < 0x80) || (n == 2 && u < 0x800) ||
        (n == 3 && (u < 0x10000 || u > 0x10FFFF)) || (u >= 0xD800 && u <= 0xDFFF))
      return false;
    out->push_back(u);
    i += static_cast<size_t>(n) + 1;
  }
  return true;
}

bool DecodeUtf16le(std::string_view s, std::u32string* out) {
  out->clear();
  if (s.size() % 2 != 0) return false;
  for (size_t i = 0; i < s.size(); i += 2) {
    char32_t u = static_cast<unsigned char>(s[i]) | (static_cast<unsigned char>(s[i + 1]) << 8);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < s.size()) {
      char32_t lo =
          static_cast<unsigned char>(s[i + 2]) | (static_cast<unsigned char>(s[i + 3]) << 8);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        i += 2;
      }
    }
    out->push_back(u);
  }
  return true;
}

std::string Hex2(unsigned v) {
  char b[4];
  snprintf(b, sizeof b, "%02x", v & 0xff);
  return b;
}

// A line of the file and where it starts.
struct Line {
  std::u32string text;
  int number;
};

std::u32string Trim(const std::u32string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

std::string Narrow(const std::u32string& s) {
  std::string out;
  for (char32_t u : s) AppendUtf8(out, u);
  return out;
}

bool StartsWithNoCase(const std::u32string& s, std::string_view p) {
  if (s.size() < p.size()) return false;
  for (size_t i = 0; i < p.size(); ++i)
    if (s[i] > 0x7f || tolower(static_cast<int>(s[i])) != tolower(static_cast<unsigned char>(p[i])))
      return false;
  return true;
}

class Parser {
 public:
  Parser(std::string file, std::vector<Operation>* ops) : file_(std::move(file)), ops_(ops) {}

  bool Run(const std::string& bytes, std::string* error) {
    std::u32string text;
    if (!Decode(bytes, &text))
      return Fail(1, "the file is neither UTF-16LE, UTF-8 nor ANSI text", error);
    SplitLines(text);
    size_t i = 0;
    while (i < lines_.size() && Trim(lines_[i].text).empty()) ++i;
    if (i == lines_.size())
      return Fail(1, "empty file: no \"REGEDIT4\" or \"" + std::string(kHeader5) + "\" header",
                  error);
    std::string header = Narrow(Trim(lines_[i].text));
    if (header == kHeader4) {
      format_ = RegFormat::kRegedit4;
    } else if (header == kHeader5) {
      format_ = RegFormat::kRegedit5;
    } else {
      return Fail(lines_[i].number, "unknown header \"" + header + "\"", error);
    }
    if (format_ == RegFormat::kRegedit4 && decoded_as_ != Encoding::kAnsi &&
        decoded_as_ != Encoding::kUtf8Plain)
      return Fail(lines_[i].number, "a REGEDIT4 file is ANSI text", error);
    for (++i; i < lines_.size(); ++i) {
      std::u32string line = Trim(lines_[i].text);
      const int number = lines_[i].number;
      if (line.empty() || line[0] == ';') continue;
      // Hex data may go on over several lines, each but the last ending in a backslash.
      if ((line[0] == '"' || line[0] == '@') && IsHexData(line)) {
        while (!line.empty() && line.back() == '\\') {
          line.pop_back();
          if (++i >= lines_.size())
            return Fail(number, "the value's data goes on past the end of the file", error);
          line += Trim(lines_[i].text);
        }
      }
      if (!ParseLine(line, number, error)) return false;
    }
    return true;
  }

 private:
  enum class Encoding { kUtf16, kUtf8Bom, kUtf8Plain, kAnsi };

  bool Fail(int line, const std::string& what, std::string* error) {
    *error = file_ + ":" + std::to_string(line) + ": " + what;
    return false;
  }

  bool Decode(const std::string& bytes, std::u32string* text) {
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
      decoded_as_ = Encoding::kUtf16;
      return DecodeUtf16le(std::string_view(bytes).substr(2), text);
    }
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
      decoded_as_ = Encoding::kUtf8Bom;
      return DecodeUtf8(std::string_view(bytes).substr(3), text);
    }
    // A REGEDIT4 file is ANSI; a version 5 file without a byte-order mark is taken as UTF-8.
    if (bytes.compare(0, strlen(kHeader4), kHeader4) != 0 && DecodeUtf8(bytes, text)) {
      decoded_as_ = Encoding::kUtf8Plain;
      return true;
    }
    decoded_as_ = Encoding::kAnsi;
    text->clear();
    for (unsigned char c : bytes) text->push_back(AnsiToUnicode(c));
    return true;
  }

  void SplitLines(const std::u32string& text) {
    int number = 1;
    std::u32string cur;
    for (size_t i = 0; i < text.size(); ++i) {
      char32_t c = text[i];
      if (c == '\r' || c == '\n') {
        lines_.push_back({cur, number++});
        cur.clear();
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      } else {
        cur.push_back(c);
      }
    }
    if (!cur.empty()) lines_.push_back({cur, number});
  }

  // Whether the data part of a value line (after the name and '=') is in hex form.
  static bool IsHexData(const std::u32string& line) {
    size_t pos = 0;
    if (line[0] == '@') {
      pos = 1;
    } else {
      for (pos = 1; pos < line.size(); ++pos) {
        if (line[pos] == '\\') {
          ++pos;
        } else if (line[pos] == '"') {
          ++pos;
          break;
        }
      }
    }
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    if (pos >= line.size() || line[pos] != '=') return false;
    ++pos;
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    return StartsWithNoCase(line.substr(pos), "hex");
  }

  bool ToAnsi(const std::u32string& s, int line, std::string* out, std::string* error) {
    out->clear();
    for (char32_t u : s) {
      char c;
      if (!UnicodeToAnsi(u, &c)) {
        char b[16];
        snprintf(b, sizeof b, "U+%04X", static_cast<unsigned>(u));
        return Fail(line, std::string("character ") + b + " has no code page 1252 form", error);
      }
      out->push_back(c);
    }
    return true;
  }

  bool ParseLine(const std::u32string& line, int number, std::string* error) {
    if (line[0] == '[') return ParseKeyLine(line, number, error);
    if (line[0] == '"' || line[0] == '@') return ParseValueLine(line, number, error);
    return Fail(number, "expected a [key] or a value line, found \"" + Narrow(line) + "\"", error);
  }

  bool ParseKeyLine(const std::u32string& line, int number, std::string* error) {
    if (line.back() != ']') return Fail(number, "a key line must end with ']'", error);
    std::u32string inner = line.substr(1, line.size() - 2);
    bool remove = !inner.empty() && inner[0] == '-';
    if (remove) inner.erase(0, 1);
    std::string ansi, why;
    if (!ToAnsi(inner, number, &ansi, error)) return false;
    Operation op{remove ? Operation::kDeleteKey : Operation::kKey, {}, {}, number};
    if (!ParseKeyPath(ansi, &op.key, &why)) return Fail(number, why, error);
    in_key_ = !remove;
    have_key_ = true;
    ops_->push_back(std::move(op));
    return true;
  }

  bool ParseQuoted(const std::u32string& line, size_t* pos, int number, std::u32string* out,
                   std::string* error) {
    // line[*pos] is the opening quote; \\ and \" are the escapes.
    out->clear();
    for (size_t i = *pos + 1; i < line.size(); ++i) {
      char32_t c = line[i];
      if (c == '\\') {
        if (i + 1 >= line.size()) break;
        char32_t n = line[++i];
        if (n != '\\' && n != '"')
          return Fail(
              number,
              std::string("unknown escape \"\\") + Narrow(std::u32string(1, n)) + "\" in a string",
              error);
        out->push_back(n);
      } else if (c == '"') {
        *pos = i + 1;
        return true;
      } else {
        out->push_back(c);
      }
    }
    return Fail(number, "a string has no closing quote", error);
  }

  bool ParseHexBytes(const std::u32string& s, int number, std::string* out, std::string* error) {
    out->clear();
    size_t i = 0;
    auto skip = [&] {
      while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    };
    skip();
    while (i < s.size()) {
      std::string digits;
      while (i < s.size() && s[i] < 0x80 && isxdigit(static_cast<int>(s[i])) && digits.size() < 3)
        digits.push_back(static_cast<char>(s[i++]));
      if (digits.empty() || digits.size() > 2)
        return Fail(number, "hex data must be bytes of two hex digits separated by commas", error);
      out->push_back(static_cast<char>(strtoul(digits.c_str(), nullptr, 16)));
      skip();
      if (i < s.size()) {
        if (s[i] != ',')
          return Fail(number, "hex data must be bytes of two hex digits separated by commas",
                      error);
        ++i;
        skip();
      }
    }
    return true;
  }

  bool ParseValueLine(const std::u32string& line, int number, std::string* error) {
    if (!have_key_) return Fail(number, "a value before the first [key]", error);
    size_t pos = 0;
    std::u32string name;
    if (line[0] == '@') {
      pos = 1;
    } else if (!ParseQuoted(line, &pos, number, &name, error)) {
      return false;
    }
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    if (pos >= line.size() || line[pos] != '=')
      return Fail(number, "expected '=' after the value name", error);
    ++pos;
    std::u32string data = Trim(line.substr(pos));
    if (!in_key_) return true;  // values of a key being deleted mean nothing
    Operation op{Operation::kSetValue, ops_->back().key, {}, number};
    if (!ToAnsi(name, number, &op.value.name, error)) return false;
    if (op.value.name.size() > 16383)
      return Fail(number, "a value name is longer than 16383 characters", error);
    if (data == U"-") {
      op.kind = Operation::kDeleteValue;
    } else if (!data.empty() && data[0] == '"') {
      size_t p = 0;
      std::u32string text;
      if (!ParseQuoted(data, &p, number, &text, error)) return false;
      if (!Trim(data.substr(p)).empty()) return Fail(number, "text after the closing quote", error);
      op.value.type = REG_SZ;
      if (!ToAnsi(text, number, &op.value.data, error)) return false;
      op.value.data.push_back('\0');
    } else if (StartsWithNoCase(data, "dword:")) {
      std::u32string digits = Trim(data.substr(6));
      if (digits.empty() || digits.size() > 8)
        return Fail(number, "dword: needs one to eight hex digits", error);
      for (char32_t c : digits)
        if (c > 0x7f || !isxdigit(static_cast<int>(c)))
          return Fail(number, "dword: needs one to eight hex digits", error);
      uint32_t v = static_cast<uint32_t>(strtoul(Narrow(digits).c_str(), nullptr, 16));
      op.value.type = REG_DWORD;
      op.value.data.assign(reinterpret_cast<const char*>(&v), 4);
    } else if (StartsWithNoCase(data, "hex")) {
      size_t p = 3;
      DWORD type = REG_BINARY;
      if (p < data.size() && data[p] == '(') {
        size_t close = data.find(')', p);
        if (close == std::u32string::npos)
          return Fail(number, "hex( has no closing parenthesis", error);
        std::string digits = Narrow(data.substr(p + 1, close - p - 1));
        char* end = nullptr;
        unsigned long t = strtoul(digits.c_str(), &end, 16);
        if (digits.empty() || digits.size() > 8 || *end != '\0')
          return Fail(number, "hex(N): needs a hex type number", error);
        type = static_cast<DWORD>(t);
        p = close + 1;
      }
      if (p >= data.size() || data[p] != ':') return Fail(number, "expected ':' after hex", error);
      std::string bytes;
      if (!ParseHexBytes(data.substr(p + 1), number, &bytes, error)) return false;
      op.value.type = type;
      if (format_ == RegFormat::kRegedit5 &&
          (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ)) {
        // Version 5 files hold string data as UTF-16LE.
        std::u32string wide;
        if (!DecodeUtf16le(bytes, &wide))
          return Fail(number, "UTF-16 string data of odd length", error);
        if (!ToAnsi(wide, number, &bytes, error)) return false;
      }
      op.value.data = std::move(bytes);
    } else {
      return Fail(number, "unknown data form \"" + Narrow(data) + "\"", error);
    }
    ops_->push_back(std::move(op));
    return true;
  }

  std::string file_;
  std::vector<Operation>* ops_;
  std::vector<Line> lines_;
  RegFormat format_ = RegFormat::kRegedit5;
  Encoding decoded_as_ = Encoding::kAnsi;
  bool have_key_ = false;
  bool in_key_ = false;
};

std::string Escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// A REG_SZ that the quoted form carries exactly: one terminating zero, no other zero, no line
// break.
bool PlainText(const RegValue& v) {
  if (v.type != REG_SZ || v.data.empty() || v.data.back() != '\0') return false;
  std::string_view body(v.data.data(), v.data.size() - 1);
  return body.find('\0') == std::string_view::npos && body.find('\r') == std::string_view::npos &&
         body.find('\n') == std::string_view::npos;
}

void AppendHex(std::string& out, std::string prefix, const std::string& bytes) {
  std::string line = std::move(prefix);
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::string item = Hex2(static_cast<unsigned char>(bytes[i]));
    if (i + 1 < bytes.size()) item += ',';
    if (line.size() + item.size() > 77 && i + 1 < bytes.size()) {
      out += line + "\\\r\n";
      line = "  ";
    }
    line += item;
  }
  out += line + "\r\n";
}

}  // namespace

char32_t AnsiToUnicode(unsigned char c) {
  if (c >= 0x80 && c <= 0x9F) return kCp1252High[c - 0x80];
  return c;
}

bool UnicodeToAnsi(char32_t u, char* out) {
  if (u < 0x80 || (u >= 0xA0 && u <= 0xFF)) {
    *out = static_cast<char>(u);
    return true;
  }
  for (int i = 0; i < 32; ++i) {
    if (kCp1252High[i] == u) {
      *out = static_cast<char>(0x80 + i);
      return true;
    }
  }
  return false;
}

std::string AnsiToUtf8(std::string_view ansi) {
  std::string out;
  for (unsigned char c : ansi) AppendUtf8(out, AnsiToUnicode(c));
  return out;
}

bool Utf8ToAnsi(std::string_view utf8, std::string* ansi, char32_t* bad) {
  std::u32string wide;
  if (!DecodeUtf8(utf8, &wide)) {
    ansi->assign(utf8);
    return true;
  }
  ansi->clear();
  for (char32_t u : wide) {
    char c;
    if (!UnicodeToAnsi(u, &c)) {
      if (bad != nullptr) *bad = u;
      return false;
    }
    ansi->push_back(c);
  }
  return true;
}

bool ParseKeyPath(std::string_view text, KeyPath* out, std::string* error) {
  size_t slash = text.find('\\');
  std::string root(text.substr(0, slash));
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
  std::string sub =
      slash == std::string_view::npos ? std::string() : std::string(text.substr(slash + 1));
  while (!sub.empty() && sub.back() == '\\') sub.pop_back();
  size_t start = 0;
  while (start < sub.size()) {
    size_t end = sub.find('\\', start);
    if (end == std::string::npos) end = sub.size();
    if (end == start) {
      *error = "empty key name in \"" + std::string(text) + "\"";
      return false;
    }
    if (end - start > 255) {
      *error = "a key name is longer than 255 characters";
      return false;
    }
    start = end + 1;
  }
  out->sub = std::move(sub);
  return true;
}

bool ParseRegFile(const std::string& bytes, const std::string& file_name,
                  std::vector<Operation>* ops, std::string* error) {
  ops->clear();
  Parser parser(file_name, ops);
  return parser.Run(bytes, error);
}

std::string FormatRegFile(const std::vector<ExportedKey>& keys, RegFormat format) {
  const bool v5 = format == RegFormat::kRegedit5;
  // Built as ANSI text; version 5 is turned into UTF-16LE at the end.
  std::string text = std::string(v5 ? kHeader5 : kHeader4) + "\r\n\r\n";
  for (const ExportedKey& key : keys) {
    text += "[" + key.full_name + "]\r\n";
    for (const RegValue& v : key.values) {
      std::string name = v.name.empty() ? "@" : "\"" + Escape(v.name) + "\"";
      if (PlainText(v)) {
        text +=
            name + "=\"" + Escape(std::string_view(v.data.data(), v.data.size() - 1)) + "\"\r\n";
      } else if (v.type == REG_DWORD && v.data.size() == 4) {
        uint32_t d;
        memcpy(&d, v.data.data(), 4);
        char b[32];
        snprintf(b, sizeof b, "=dword:%08x\r\n", d);
        text += name + b;
      } else {
        std::string bytes = v.data;
        if (v5 && (v.type == REG_SZ || v.type == REG_EXPAND_SZ || v.type == REG_MULTI_SZ)) {
          bytes.clear();
          for (unsigned char c : v.data) {
            char32_t u = AnsiToUnicode(c);
            bytes.push_back(static_cast<char>(u & 0xff));
            bytes.push_back(static_cast<char>(u >> 8));
          }
        }
        char b[32];
        if (v.type == REG_BINARY)
          snprintf(b, sizeof b, "=hex:");
        else
          snprintf(b, sizeof b, "=hex(%x):", static_cast<unsigned>(v.type));
        AppendHex(text, name + b, bytes);
      }
    }
    text += "\r\n";
  }
  if (!v5) return text;
  std::string out = "\xFF\xFE";
  for (unsigned char c : text) {
    char32_t u = AnsiToUnicode(c);
    out.push_back(static_cast<char>(u & 0xff));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

const char* TypeName(DWORD type) {
  switch (type) {
    case REG_NONE:
      return "REG_NONE";
    case REG_SZ:
      return "REG_SZ";
    case REG_EXPAND_SZ:
      return "REG_EXPAND_SZ";
    case REG_BINARY:
      return "REG_BINARY";
    case REG_DWORD:
      return "REG_DWORD";
    case REG_DWORD_BIG_ENDIAN:
      return "REG_DWORD_BIG_ENDIAN";
    case REG_LINK:
      return "REG_LINK";
    case REG_MULTI_SZ:
      return "REG_MULTI_SZ";
    case REG_RESOURCE_LIST:
      return "REG_RESOURCE_LIST";
    case REG_FULL_RESOURCE_DESCRIPTOR:
      return "REG_FULL_RESOURCE_DESCRIPTOR";
    case REG_RESOURCE_REQUIREMENTS_LIST:
      return "REG_RESOURCE_REQUIREMENTS_LIST";
    case REG_QWORD:
      return "REG_QWORD";
    default:
      return nullptr;
  }
}

bool ParseTypeName(std::string_view text, DWORD* type) {
  std::string up(text);
  for (char& c : up) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  for (DWORD t = 0; t <= REG_QWORD; ++t) {
    if (up == TypeName(t)) {
      *type = t;
      return true;
    }
  }
  char* end = nullptr;
  unsigned long v = strtoul(up.c_str(), &end, 0);
  if (!up.empty() && *end == '\0') {
    *type = static_cast<DWORD>(v);
    return true;
  }
  return false;
}

}  // namespace vyrreg
