// regfile.cpp: the .reg reader (line by line, in UTF-16) and writer.
#include "regfile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "text.h"

namespace vyrreg {

namespace {

// Turns .reg text into key and value events, and registry values back into .reg text. The reader
// settles the encoding, then passes over the bytes: Lines cuts raw lines, Run decodes, trims and
// joins them, and a fresh Parser tracks the current key and calls the sink. Check makes that pass
// with a null sink; Feed repeats it with a real one and relies on the encoding Check found. The
// writer builds each key as ANSI text and appends it in one step, so a refused key leaves no
// partial text. Escapes and hex forms are mirrored in both directions, so a change to one side
// needs its match in the other.
constexpr char kHeader4[] = "REGEDIT4";
constexpr char kHeader5[] = "Windows Registry Editor Version 5.00";

using Wide = std::u16string;
using WideView = std::u16string_view;

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// The result is a view into the caller's buffer, so it goes stale as soon as that buffer is
// decoded into again.
WideView Trim(WideView s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool IsHexDigit(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// Valid only for a character that IsHexDigit accepts. Setting bit 0x20 folds the case: 'B' becomes
// 'b', which gives 1 + 10 = 11.
unsigned HexValue(char16_t c) { return c <= u'9' ? c - u'0' : (c | 0x20) - u'a' + 10; }

// Folds ASCII letters only, on both sides, so DWORD: and Hex: are taken like their lowercase
// forms.
bool StartsWithNoCase(WideView s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char16_t c = s[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c | 0x20);
    char p = prefix[i];
    if (p >= 'A' && p <= 'Z') p = static_cast<char>(p | 0x20);
    if (c != static_cast<char16_t>(p)) return false;
  }
  return true;
}

// Exact and case-sensitive, unlike StartsWithNoCase: a header in another case is an unknown
// header.
bool EqualsAscii(WideView s, std::string_view ascii) {
  if (s.size() != ascii.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] != static_cast<char16_t>(static_cast<unsigned char>(ascii[i]))) return false;
  return true;
}

// A line at a time from the file's bytes, with its number.
class Lines {
 public:
  Lines(std::string_view bytes, bool utf16) : bytes_(bytes), utf16_(utf16) {}
  // The raw bytes of the next line (without its line break); false at the end.
  bool Next(std::string_view* raw) {
    // A line break at the very end of the file does not produce one more empty line.
    if (pos_ >= bytes_.size()) return false;
    ++number_;
    const size_t step = utf16_ ? 2 : 1;
    size_t i = pos_;
    for (; i + step <= bytes_.size(); i += step) {
      // In UTF-16 a unit is a line break only if its high byte is zero; otherwise a character such
      // as U+0A0D would split the line.
      if (utf16_ && bytes_[i + 1] != 0) continue;
      if (bytes_[i] == '\r' || bytes_[i] == '\n') break;
    }
    if (i + step > bytes_.size()) i = bytes_.size();
    *raw = bytes_.substr(pos_, i - pos_);
    // For the ANSI bytes a, CR, LF, b the first call stops at 1, returns "a" and moves to 3; the
    // second returns "b" and ends at 4.
    pos_ = i;
    if (pos_ < bytes_.size()) {
      const bool cr = bytes_[pos_] == '\r';
      pos_ += step;
      // CR LF is one line break.
      if (cr && pos_ + step <= bytes_.size() && bytes_[pos_] == '\n' &&
          (!utf16_ || bytes_[pos_ + 1] == 0))
        pos_ += step;
    }
    return true;
  }
  int number() const { return number_; }

 private:
  std::string_view bytes_;
  bool utf16_;
  // Between calls this is the offset of the next line's first byte, past the whole line break.
  size_t pos_ = 0;
  // Counts physical lines, blank and continuation lines included; 0 until the first line is read.
  int number_ = 0;
};

// One reading of the file, checking or feeding a sink.
class Parser {
 public:
  Parser(const std::string& file, RegFileSink* sink) : file_(file), sink_(sink) {}

  // Returns false in every case, so that callers can report and leave in one statement.
  bool Fail(int line, const std::string& what, std::string* error) {
    *error = file_ + ":" + std::to_string(line) + ": " + what;
    return false;
  }

  // unicode: the file says by its byte-order mark that it is UTF-16 or UTF-8.
  bool Header(WideView line, int number, bool unicode, std::string* error) {
    if (EqualsAscii(line, kHeader4)) {
      format_ = RegFormat::kRegedit4;
      // The byte-order mark contradicts the ANSI form, in which string data is kept as ANSI bytes.
      if (unicode) return Fail(number, "a REGEDIT4 file is ANSI text", error);
      return true;
    }
    if (EqualsAscii(line, kHeader5)) {
      format_ = RegFormat::kRegedit5;
      return true;
    }
    return Fail(number, "unknown header \"" + ShownWide(line) + "\"", error);
  }

  // The line must be trimmed and not empty, since its first character is read unchecked; Run skips
  // blank lines and comments before calling.
  bool Line(WideView line, int number, std::string* error) {
    if (line[0] == u'[') return KeyLine(line, number, error);
    if (line[0] == u'"' || line[0] == u'@') return ValueLine(line, number, error);
    return Fail(number, "expected a [key] or a value line, found \"" + ShownWide(line) + "\"",
                error);
  }

  // Whether the data part of a value line (after the name and '=') is in hex form.
  static bool IsHexData(WideView line) {
    // Finds the end of the name without judging its escapes, which is left to Quoted. The
    // character after a backslash is skipped, so the inner quote in "a\"b"=hex:01 does not end the
    // name.
    size_t pos = 0;
    if (line[0] == u'@') {
      pos = 1;
    } else {
      for (pos = 1; pos < line.size(); ++pos) {
        if (line[pos] == u'\\') {
          ++pos;
        } else if (line[pos] == u'"') {
          ++pos;
          break;
        }
      }
    }
    while (pos < line.size() && IsBlank(line[pos])) ++pos;
    // An unclosed name, or one ending in a backslash, leaves pos at or past the end and is
    // answered with false here.
    if (pos >= line.size() || line[pos] != u'=') return false;
    ++pos;
    while (pos < line.size() && IsBlank(line[pos])) ++pos;
    return StartsWithNoCase(line.substr(pos), "hex");
  }

 private:
  bool ToAnsi(WideView s, int line, std::string* out, std::string* error) {
    std::string why;
    if (WideToAnsi(s, out, &why)) return true;
    return Fail(line, why, error);
  }

  bool KeyLine(WideView line, int number, std::string* error) {
    if (line.back() != u']') return Fail(number, "a key line must end with ']'", error);
    WideView inner = line.substr(1, line.size() - 2);
    const bool remove = !inner.empty() && inner[0] == u'-';
    if (remove) inner.remove_prefix(1);
    if (inner.find(u'\0') != WideView::npos)
      return Fail(number, "a key name holds a NUL character", error);
    std::string ansi, why;
    if (!ToAnsi(UnescapeKeyLine(inner), number, &ansi, error)) return false;
    KeyPath key;
    if (!ParseKeyPath(ansi, &key, &why)) return Fail(number, Shown(why), error);
    in_key_ = !remove;
    have_key_ = true;
    if (sink_ != nullptr && !sink_->OnKey(key, remove, &why)) return Fail(number, why, error);
    return true;
  }

  // A key line's line breaks: \\r and \\n (a doubled backslash, which no key path holds, since
  // no key name is empty, then r or n). Every other backslash separates two names.
  static Wide UnescapeKeyLine(WideView path) {
    Wide out;
    out.reserve(path.size());
    for (size_t i = 0; i < path.size(); ++i) {
      if (path[i] == u'\\' && i + 2 < path.size() && path[i + 1] == u'\\' &&
          (path[i + 2] == u'r' || path[i + 2] == u'n')) {
        out.push_back(path[i + 2] == u'r' ? u'\r' : u'\n');
        i += 2;
      } else {
        out.push_back(path[i]);
      }
    }
    return out;
  }

  // line[*pos] is the opening quote; \\ and \" are the escapes, and in a value name also \r and
  // \n (a line break, which the line itself cannot hold).
  bool Quoted(WideView line, size_t* pos, bool name, int number, Wide* out, std::string* error) {
    out->clear();
    // Starts just past the opening quote. On success *pos is moved past the closing quote, where
    // the caller goes on; on failure it is left alone.
    for (size_t i = *pos + 1; i < line.size(); ++i) {
      char16_t c = line[i];
      if (c == u'\\') {
        // A backslash as the last character escapes nothing, so the string counts as unclosed.
        if (i + 1 >= line.size()) break;
        char16_t n = line[++i];
        if (n == u'\\' || n == u'"') {
          out->push_back(n);
        } else if (name && (n == u'r' || n == u'n')) {
          out->push_back(n == u'r' ? u'\r' : u'\n');
        } else {
          return Fail(number, "unknown escape \"\\" + ShownWide(WideView(&n, 1)) + "\" in a string",
                      error);
        }
      } else if (c == u'"') {
        *pos = i + 1;
        return true;
      } else {
        out->push_back(c);
      }
    }
    return Fail(number, "a string has no closing quote", error);
  }

  bool HexBytes(WideView s, int number, std::string* out, std::string* error) {
    out->clear();
    // Two digits and a comma make three characters a byte: "01,02,03" has 8 characters, and 8 / 3
    // + 1 reserves 3.
    out->reserve(s.size() / 3 + 1);
    size_t i = 0;
    auto skip = [&] {
      while (i < s.size() && IsBlank(s[i])) ++i;
    };
    auto bad = [&] {
      return Fail(number, "hex data must be bytes of two hex digits separated by commas", error);
    };
    skip();
    // Empty data passes and gives no bytes, and a comma at the end is allowed. Two commas in a row
    // fail, because no digit stands between them.
    while (i < s.size()) {
      size_t digits = 0;
      unsigned v = 0;
      // Reads up to three digits so that "123" is seen as too long; stopping at two would report
      // it at the missing comma instead. A single digit is a whole byte, so "f" is 0x0f.
      while (i < s.size() && IsHexDigit(s[i]) && digits < 3) {
        v = v * 16 + HexValue(s[i++]);
        ++digits;
      }
      if (digits == 0 || digits > 2) return bad();
      out->push_back(static_cast<char>(v));
      skip();
      if (i < s.size()) {
        if (s[i] != u',') return bad();
        ++i;
        skip();
      }
    }
    return true;
  }

  bool ValueLine(WideView line, int number, std::string* error) {
    // have_key_ stays set after a [-key] line, so only values ahead of every key line are refused.
    if (!have_key_) return Fail(number, "a value before the first [key]", error);
    size_t pos = 0;
    Wide name;
    // The name stays empty for @, which stands for the default value; a quoted empty name ends up
    // the same.
    if (line[0] == u'@') {
      pos = 1;
    } else if (!Quoted(line, &pos, true, number, &name, error)) {
      return false;
    }
    while (pos < line.size() && IsBlank(line[pos])) ++pos;
    if (pos >= line.size() || line[pos] != u'=')
      return Fail(number, "expected '=' after the value name", error);
    ++pos;
    WideView data = Trim(line.substr(pos));
    // By now the name and the equals sign have been checked, but the data has not; whatever it
    // holds under a removed key is passed over.
    if (!in_key_) return true;  // values of a key being deleted mean nothing
    RegValue value;
    bool remove = false;
    std::string why;
    if (!ToAnsi(name, number, &value.name, error)) return false;
    if (!CheckValueName(value.name, &why)) return Fail(number, why, error);
    // Only a bare minus removes the value. A quoted "-" is an ordinary string and falls to the
    // next branch.
    if (EqualsAscii(data, "-")) {
      remove = true;
    } else if (!data.empty() && data[0] == u'"') {
      size_t p = 0;
      Wide text;
      if (!Quoted(data, &p, false, number, &text, error)) return false;
      if (!Trim(data.substr(p)).empty()) return Fail(number, "text after the closing quote", error);
      if (text.find(u'\0') != Wide::npos)
        return Fail(number, "a string holds a NUL character (hex(1) data can)", error);
      value.type = REG_SZ;
      if (!ToAnsi(text, number, &value.data, error)) return false;
      // The quoted form leaves out the terminating zero that the stored data has, so "abc" becomes
      // four bytes. PlainText on the writing side expects exactly this shape.
      value.data.push_back('\0');
    } else if (StartsWithNoCase(data, "dword:")) {
      WideView digits = Trim(data.substr(6));
      uint32_t v = 0;
      // Eight digits of four bits fill the 32 bits of v exactly, so the shift-and-add below cannot
      // overflow.
      if (digits.empty() || digits.size() > 8)
        return Fail(number, "dword: needs one to eight hex digits", error);
      for (char16_t c : digits) {
        if (!IsHexDigit(c)) return Fail(number, "dword: needs one to eight hex digits", error);
        // For dword:1a, v goes from 0 to 1 and then to 1 * 16 + 10 = 26.
        v = v * 16 + HexValue(c);
      }
      value.type = REG_DWORD;
      // Copies the number in memory order, so 26 is stored as 1a 00 00 00 on little-endian
      // Windows.
      value.data.assign(reinterpret_cast<const char*>(&v), 4);
    } else if (StartsWithNoCase(data, "hex")) {
      size_t p = 3;
      // Plain hex: means binary; a type in parentheses replaces it. The type number is itself in
      // hex, so hex(b): is type 11, REG_QWORD.
      DWORD type = REG_BINARY;
      if (p < data.size() && data[p] == u'(') {
        size_t close = data.find(u')', p);
        if (close == WideView::npos) return Fail(number, "hex( has no closing parenthesis", error);
        WideView digits = data.substr(p + 1, close - p - 1);
        if (digits.empty() || digits.size() > 8)
          return Fail(number, "hex(N): needs a hex type number", error);
        type = 0;
        for (char16_t c : digits) {
          if (!IsHexDigit(c)) return Fail(number, "hex(N): needs a hex type number", error);
          type = type * 16 + HexValue(c);
        }
        p = close + 1;
      }
      // The prefix test above let through anything that begins with hex, so "hexagon" is turned
      // away here.
      if (p >= data.size() || data[p] != u':') return Fail(number, "expected ':' after hex", error);
      std::string bytes;
      if (!HexBytes(data.substr(p + 1), number, &bytes, error)) return false;
      value.type = type;
      // Only these three types are converted; other types keep their bytes as they stand. In a
      // version 5 file 61,00,00,00 is the letter a with its terminator and becomes the two ANSI
      // bytes 61 00.
      if (format_ == RegFormat::kRegedit5 &&
          (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ)) {
        // Version 5 files hold string data as UTF-16LE.
        if (bytes.size() % 2 != 0) return Fail(number, "UTF-16 string data of odd length", error);
        Wide wide(bytes.size() / 2, u'\0');
        for (size_t i = 0; i < wide.size(); ++i)
          wide[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                          static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
        // Zeros within the data convert like any other character, so the separators of a
        // REG_MULTI_SZ survive and a missing terminator stays missing.
        if (!ToAnsi(wide, number, &bytes, error)) return false;
      }
      value.data = std::move(bytes);
    } else {
      return Fail(number, "unknown data form \"" + ShownWide(data) + "\"", error);
    }
    // Check passes no sink, so a value goes through all the same checks there and is then dropped.
    if (sink_ != nullptr && !sink_->OnValue(value, remove, &why)) return Fail(number, why, error);
    return true;
  }

  // A reference, so the string must outlive the parser; Run passes the reader's own member.
  const std::string& file_;
  RegFileSink* sink_;
  // Set by Header before any value is read; it decides how string data in hex form is understood.
  RegFormat format_ = RegFormat::kRegedit5;
  bool have_key_ = false;
  bool in_key_ = false;
};

}  // namespace

// The file's first bytes decide where they can: FF FE means UTF-16, and a leading REGEDIT4 means
// ANSI even if the bytes would also pass as UTF-8. Anything else is tried as UTF-8.
bool RegFileReader::Check(std::string* error) {
  std::string_view b = bytes_;
  if (b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF &&
      static_cast<unsigned char>(b[1]) == 0xFE) {
    encoding_ = Encoding::kUtf16;
  } else if (b.substr(0, strlen(kHeader4)) == kHeader4) {
    encoding_ = Encoding::kAnsi;
  } else {
    // UTF-8, with or without a byte-order mark; a file that is not UTF-8 is read as ANSI.
    encoding_ = Encoding::kUtf8;
    if (Run(nullptr, error)) return true;
    // Run switches encoding_ to ANSI only when the bytes were not UTF-8. If it is still UTF-8, the
    // failure is a real error in the file and a second pass would not help.
    if (encoding_ == Encoding::kUtf8) return false;
  }
  return Run(nullptr, error);
}

bool RegFileReader::Feed(RegFileSink* sink, std::string* error) { return Run(sink, error); }

bool RegFileReader::Run(RegFileSink* sink, std::string* error) {
  // A new parser for every pass, so no key or format state is carried from Check into Feed.
  Parser parser(file_, sink);
  std::string_view body = bytes_;
  const bool utf16 = encoding_ == Encoding::kUtf16;
  if (utf16) {
    // Check chose UTF-16 only after seeing both bytes of the mark, so they are there to remove.
    body.remove_prefix(2);
    if (body.size() % 2 != 0) return parser.Fail(1, "a UTF-16LE file of odd length", error);
  } else if (encoding_ == Encoding::kUtf8 && body.substr(0, 3) == "\xEF\xBB\xBF") {
    body.remove_prefix(3);
  }
  // The body is shorter than the file only when a mark was removed. With a mark the encoding is
  // certain, so there is no falling back to ANSI.
  const bool had_bom = body.size() != bytes_.size();
  Lines lines(body, utf16);
  std::string_view raw;
  Wide line;
  // The next line as UTF-16; false (with *error) when it is no text of the file's encoding.
  auto decode = [&](std::string_view bytes) {
    if (utf16) {
      // Run has made sure the length is even and Lines steps by two, so each line holds whole
      // units, low byte first.
      line.resize(bytes.size() / 2);
      for (size_t i = 0; i < line.size(); ++i)
        line[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                        static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
      return true;
    }
    if (DecodeText(encoding_ == Encoding::kUtf8 ? CP_UTF8 : CP_ACP, bytes, &line)) return true;
    if (encoding_ == Encoding::kUtf8 && !had_bom) {
      // The change of encoding_ is the signal to Check to start over from the first line; lines
      // already decoded as UTF-8 are not kept.
      encoding_ = Encoding::kAnsi;  // read it again as ANSI
      *error = file_ + ": not UTF-8";
      return false;
    }
    std::string why;
    if (encoding_ == Encoding::kUtf8) return parser.Fail(lines.number(), "not UTF-8 text", error);
    std::u16string ignored;
    // Run for its message alone: it names the byte that does not convert, which DecodeText does
    // not tell.
    AnsiToWide(bytes, &ignored, &why);
    return parser.Fail(lines.number(), why, error);
  };

  // The header: the first line that is not blank.
  WideView text;
  for (;;) {
    if (!lines.Next(&raw))
      return parser.Fail(std::max(lines.number(), 1),
                         "empty file: no \"REGEDIT4\" or \"" + std::string(kHeader5) + "\" header",
                         error);
    if (!decode(raw)) return false;
    // text points into line, and each decode overwrites line, so text must be used up or copied
    // before the next one.
    text = Trim(line);
    if (!text.empty()) break;
  }
  if (!parser.Header(text, lines.number(), had_bom, error)) return false;

  Wide joined;
  while (lines.Next(&raw)) {
    if (!decode(raw)) return false;
    text = Trim(line);
    // Taken before continuation lines are read, so an error anywhere in joined data is reported at
    // the line where the value starts.
    const int number = lines.number();
    if (text.empty() || text[0] == u';') continue;
    // Hex data may go on over several lines, each but the last ending in a backslash.
    if ((text[0] == u'"' || text[0] == u'@') && text.back() == u'\\' && Parser::IsHexData(text)) {
      joined.assign(text);
      // Each round drops one backslash and adds one trimmed line; a blank line adds nothing, which
      // ends the joining unless another backslash is left.
      while (!joined.empty() && joined.back() == u'\\') {
        joined.pop_back();
        if (!lines.Next(&raw))
          return parser.Fail(number, "the value's data goes on past the end of the file", error);
        if (!decode(raw)) return false;
        joined += Trim(line);
      }
      text = joined;
    }
    if (!parser.Line(text, number, error)) return false;
  }
  return true;
}

namespace {

std::string Hex2(unsigned v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  return {kDigits[(v >> 4) & 0xf], kDigits[v & 0xf]};
}

// Escapes a quoted string; in a value name also line breaks, which a line cannot hold.
std::string Escape(std::string_view s, bool name) {
  std::string out;
  out.reserve(s.size() + 2);
  for (char c : s) {
    if (name && c == '\r') {
      out += "\\r";
    } else if (name && c == '\n') {
      out += "\\n";
    } else {
      // Mirrors Quoted, which takes a backslash before these two characters in names and data
      // alike: a"b is written as a\"b.
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
  }
  return out;
}

// A key's full name for its key line, a line break in a name written as \\r or \\n (the
// reader's UnescapeKeyLine).
std::string EscapeKeyLine(std::string_view full_name) {
  std::string out;
  out.reserve(full_name.size());
  for (char c : full_name) {
    if (c == '\r') {
      out += "\\\\r";
    } else if (c == '\n') {
      out += "\\\\n";
    } else {
      out += c;
    }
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

void AppendHex(std::string& out, std::string prefix, std::string_view bytes) {
  std::string line = std::move(prefix);
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::string item = Hex2(static_cast<unsigned char>(bytes[i]));
    if (i + 1 < bytes.size()) item += ',';
    // Leaves room for the backslash: a continuation line is 2 blanks and 25 items of 3 characters,
    // 77 in all, then the backslash as the 78th. The last byte is never moved to a line of its
    // own.
    if (line.size() + item.size() > 77 && i + 1 < bytes.size()) {
      out += line + "\\\r\n";
      line = "  ";
    }
    line += item;
  }
  out += line + "\r\n";
}

}  // namespace

RegFileWriter::RegFileWriter(RegFormat format) : v5_(format == RegFormat::kRegedit5) {
  // The mark has to be in place before anything is appended; Check knows the file as UTF-16 by
  // these two bytes.
  if (v5_) bytes_ = "\xFF\xFE";
  std::string why;
  Append(std::string(v5_ ? kHeader5 : kHeader4) + "\r\n\r\n", &why);
}

bool RegFileWriter::Append(const std::string& text, std::string* why) {
  if (!v5_) {
    bytes_ += text;
    return true;
  }
  // Converts everything before the first byte is added, so a failure leaves the file as it was.
  if (!AnsiToWide(text, &wide_, why)) return false;
  for (char16_t u : wide_) {
    bytes_.push_back(static_cast<char>(u & 0xff));
    bytes_.push_back(static_cast<char>(u >> 8));
  }
  return true;
}

bool RegFileWriter::Add(const std::string& full_name, const std::vector<RegValue>& values,
                        std::string* error) {
  std::u16string wide;
  std::string why;
  // The value that the format cannot hold, named in *error.
  auto refuse = [&](const RegValue& v) {
    *error = Shown(full_name) + ": value \"" + Shown(v.name) + "\": " + why +
             " (--regedit4 writes ANSI)";
    return false;
  };
  // The key is built as ANSI text and appended in the file's encoding.
  std::string text = "[" + EscapeKeyLine(full_name) + "]\r\n";
  for (const RegValue& v : values) {
    std::string name = v.name.empty() ? "@" : "\"" + Escape(v.name, true) + "\"";
    if (PlainText(v)) {
      text += name + "=\"" + Escape(std::string_view(v.data.data(), v.data.size() - 1), false) +
              "\"\r\n";
    } else if (v.type == REG_DWORD && v.data.size() == 4) {
      uint32_t d;
      memcpy(&d, v.data.data(), 4);
      char b[32];
      snprintf(b, sizeof b, "=dword:%08x\r\n", d);
      text += name + b;
    } else {
      std::string_view data = v.data;
      std::string utf16;
      if (v5_ && (v.type == REG_SZ || v.type == REG_EXPAND_SZ || v.type == REG_MULTI_SZ)) {
        if (!AnsiToWide(data, &wide, &why)) return refuse(v);
        for (char16_t u : wide) {
          utf16.push_back(static_cast<char>(u & 0xff));
          utf16.push_back(static_cast<char>(u >> 8));
        }
        data = utf16;
      }
      char b[32];
      if (v.type == REG_BINARY)
        snprintf(b, sizeof b, "=hex:");
      else
        snprintf(b, sizeof b, "=hex(%x):", static_cast<unsigned>(v.type));
      AppendHex(text, name + b, data);
    }
  }
  text += "\r\n";
  if (Append(text, &why)) return true;
  // Something of the key does not convert to UTF-16 and back: find what, to name it.
  if (!AnsiToWide(full_name, &wide, &why)) {
    *error = Shown(full_name) + ": " + why + " (--regedit4 writes ANSI)";
    return false;
  }
  for (const RegValue& v : values) {
    if (!AnsiToWide(v.name, &wide, &why)) return refuse(v);
    if (PlainText(v) &&
        !AnsiToWide(std::string_view(v.data.data(), v.data.size() - 1), &wide, &why))
      return refuse(v);
  }
  *error = Shown(full_name) + ": " + why + " (--regedit4 writes ANSI)";
  return false;
}

// Gives null for a number without a name, so callers must test the result before using it as text.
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
  for (char& c : up)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // Each number from 0 to REG_QWORD must have a name in TypeName, since comparing a string with a
  // null pointer is undefined.
  for (DWORD t = 0; t <= REG_QWORD; ++t) {
    if (up == TypeName(t)) {
      *type = t;
      return true;
    }
  }
  char* end = nullptr;
  // Base 0 takes decimal, 0x and leading-zero octal forms: 7 and 0x7 are both type 7, and 010 is
  // type 8. The test of *end refuses text with something left over, such as 7A.
  unsigned long v = strtoul(up.c_str(), &end, 0);
  if (!up.empty() && up[0] != '-' && *end == '\0' && v <= 0xffffffffUL) {
    *type = static_cast<DWORD>(v);
    return true;
  }
  return false;
}

}  // namespace vyrreg
