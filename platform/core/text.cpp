// text.cpp: UTF-16 to UTF-8, code page 1252 and hex digits.
#include "core/text.h"

namespace vyrwin32 {
namespace {

// Converts UTF-16 to UTF-8, maps characters to and from code page 1252, codes bytes as hex and
// hashes them, with no state kept between calls. This table serves both 1252 directions: indexed
// by byte minus 0x80 one way, searched the other way.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Picks one to four bytes by the size of c; 0x20AC takes three and becomes E2 82 AC. Surrogate
// values are not filtered here.
void AppendUtf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

// Appends to out without clearing it. Unless lone is kRefuse, an unpaired surrogate is encoded as
// three bytes like any other unit.
bool Utf16ToUtf8(std::u16string_view s, std::string* out, LoneSurrogate lone) {
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF && lone == LoneSurrogate::kRefuse) {
      // Text converted before this point stays in out.
      return false;
    }
    AppendUtf8(c, out);
  }
  return true;
}

char16_t Cp1252ToUnicode(unsigned char b) {
  if (b >= 0x80 && b <= 0x9F) return kCp1252High[b - 0x80];
  return b;
}

bool UnicodeToCp1252(char16_t c, unsigned char* b) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
    *b = static_cast<unsigned char>(c);
    return true;
  }
  for (unsigned i = 0; i < 32; ++i)
    if (kCp1252High[i] == c) {
      *b = static_cast<unsigned char>(0x80 + i);
      return true;
    }
  // Reached for U+0080, for example, which the table lacks; b is left unwritten.
  return false;
}

char HexDigit(unsigned value, bool upper) {
  return (upper ? "0123456789ABCDEF" : "0123456789abcdef")[value & 15];
}

std::string HexEncode(std::string_view bytes, bool upper) {
  std::string out;
  out.reserve(2 * bytes.size());
  // Unsigned, so that bytes from 0x80 up do not shift as negative numbers.
  for (unsigned char c : bytes) {
    out.push_back(HexDigit(c >> 4, upper));
    out.push_back(HexDigit(c & 15, upper));
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool HexDecode(std::string_view hex, std::string* out) {
  // An odd length leaves out untouched, while a bad digit further on leaves the bytes decoded so
  // far.
  if (hex.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = HexValue(hex[i]), low = HexValue(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    out->push_back(static_cast<char>(high << 4 | low));
  }
  return true;
}

// 64-bit FNV-1a: xor before multiply, with overflow wrapping modulo 2^64. Empty input returns the
// starting value.
uint64_t Fnv1a(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace vyrwin32
