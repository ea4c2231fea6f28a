// terminal_text.cpp: ANSI text to and from the terminal's encoding.
#include "terminal_text.h"

#include <langinfo.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>

#include <vector>

namespace vyrtools {
namespace {

// A character set name of the C library as a Windows code page; 0 for one we do not know.
UINT CodePageOfCharset(const char* name) {
  if (name == nullptr || *name == '\0') return 0;
  if (strcasecmp(name, "UTF-8") == 0 || strcasecmp(name, "utf8") == 0) return CP_UTF8;
  if (strcasecmp(name, "ANSI_X3.4-1968") == 0 || strcasecmp(name, "ASCII") == 0) return CP_UTF8;
  if (strncasecmp(name, "ISO-8859-", 9) == 0) {
    // The Windows code pages for ISO-8859 follow the part number: ISO-8859-15 gives 28590 + 15 =
    // 28605.
    const int part = atoi(name + 9);
    if (part >= 1 && part <= 16) return static_cast<UINT>(28590 + part);
  }
  if (strcasecmp(name, "KOI8-R") == 0) return 20866;
  if (strcasecmp(name, "KOI8-U") == 0) return 21866;
  // "CP1251" gives 1251; atoi returns 0 when no digits follow, and such a name falls through to
  // unknown.
  if (strncasecmp(name, "CP", 2) == 0 && atoi(name + 2) > 0)
    return static_cast<UINT>(atoi(name + 2));
  return 0;
}

bool ToWide(const std::string& text, UINT from, std::u16string* wide) {
  wide->clear();
  // Empty text is settled here because MultiByteToWideChar takes a length of 0 as an error, which
  // would look like invalid input below.
  if (text.empty()) return true;
  // The first call only measures. MB_ERR_INVALID_CHARS turns malformed bytes into a failure, which
  // callers use as a validity test.
  const int n = MultiByteToWideChar(from, MB_ERR_INVALID_CHARS, text.data(),
                                    static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return false;
  std::vector<WCHAR> buffer(static_cast<size_t>(n));
  if (MultiByteToWideChar(from, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                          buffer.data(), n) != n)
    return false;
  wide->assign(buffer.begin(), buffer.end());
  return true;
}

// lossy: set when a character had no form in to.
bool FromWide(const std::u16string& wide, UINT to, std::string* out, bool* lossy) {
  out->clear();
  *lossy = false;
  if (wide.empty()) return true;
  const WCHAR* data = reinterpret_cast<const WCHAR*>(wide.data());
  const int length = static_cast<int>(wide.size());
  // For CP_UTF8 the Win32 call demands a null used-default pointer and does not take the best-fit
  // flag, so lossy stays false for that target.
  const bool utf8 = to == CP_UTF8;
  BOOL usedDefault = FALSE;
  // Without this flag a look-alike could replace a character without usedDefault being set, and
  // the loss would go unnoticed.
  const DWORD flags = utf8 ? 0 : WC_NO_BEST_FIT_CHARS;
  const int n = WideCharToMultiByte(to, flags, data, length, nullptr, 0, nullptr,
                                    utf8 ? nullptr : &usedDefault);
  if (n <= 0) return false;
  std::vector<char> buffer(static_cast<size_t>(n));
  // Cleared again so that lossy reflects the converting call and not the measuring one.
  usedDefault = FALSE;
  if (WideCharToMultiByte(to, flags, data, length, buffer.data(), n, nullptr,
                          utf8 ? nullptr : &usedDefault) != n)
    return false;
  out->assign(buffer.begin(), buffer.end());
  *lossy = usedDefault != FALSE;
  return true;
}

// Each byte as itself when below 0x80, else U+FFFD: the form of a text that does not convert.
std::string Replaced(const std::string& text) {
  std::string out;
  for (unsigned char c : text)
    out += c < 0x80 ? std::string(1, static_cast<char>(c)) : "\xEF\xBF\xBD";
  return out;
}

// The converters test this first and pass plain ASCII through without any code page call.
bool IsAscii(const std::string& text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

UINT TerminalCodePage() {
  // A static local runs the lambda once, on the first call; later changes of the locale are not
  // seen.
  static const UINT cp = [] {
    // The tools never change the process's locale otherwise: only the character set is read.
    const char* old = setlocale(LC_CTYPE, nullptr);
    // Copied because the next setlocale call may overwrite the string that old points to.
    std::string saved = old != nullptr ? old : "C";
    UINT found = 0;
    // An empty locale name selects the one from the environment. If that locale is not available,
    // found stays 0 and UTF-8 is used. The character set has to be read before the saved locale is
    // restored.
    if (setlocale(LC_CTYPE, "") != nullptr) found = CodePageOfCharset(nl_langinfo(CODESET));
    setlocale(LC_CTYPE, saved.c_str());
    return found != 0 ? found : static_cast<UINT>(CP_UTF8);
  }();
  return cp;
}

// Goes through UTF-16, so any pair of code pages the platform knows will do. The lossy flag is
// dropped here; ConvertTextExactly is the variant that heeds it.
bool ConvertText(const std::string& text, UINT from, UINT to, std::string* out) {
  std::u16string wide;
  bool lossy = false;
  if (!ToWide(text, from, &wide)) return false;
  return FromWide(wide, to, out, &lossy);
}

bool ConvertTextExactly(const std::string& text, UINT from, UINT to, std::string* out) {
  std::u16string wide;
  bool lossy = false;
  if (!ToWide(text, from, &wide) || !FromWide(wide, to, out, &lossy)) return false;
  // Text with default characters in it is discarded, so a caller cannot use it by mistake.
  if (lossy) out->clear();
  return !lossy;
}

std::string AnsiToUtf8(const std::string& ansi) {
  if (IsAscii(ansi)) return ansi;
  std::string out;
  if (ConvertText(ansi, CP_ACP, CP_UTF8, &out)) return out;
  return Replaced(ansi);
}

// Reads bytes as unsigned, so those from 0x80 up pass unchanged and multi-byte characters stay
// whole. The byte 0x1B becomes the four characters \x1B.
std::string EscapeControls(const std::string& text, bool keepLineBreaks) {
  std::string out;
  for (unsigned char c : text) {
    if ((c < 0x20 && !(keepLineBreaks && (c == '\n' || c == '\t'))) || c == 0x7f) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\x%02X", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Escaping comes last, after conversion, so it covers the bytes that are really printed, including
// those of the fallback texts.
std::string AnsiToTerminal(const std::string& ansi) {
  std::string out;
  if (IsAscii(ansi))
    out = ansi;
  else if (!ConvertText(ansi, CP_ACP, TerminalCodePage(), &out))
    out = TerminalCodePage() == CP_UTF8 ? Replaced(ansi) : std::string(ansi.size(), '?');
  return EscapeControls(out, true);
}

// The conversion to UTF-16 serves purely as a test for valid UTF-8; its result is thrown away.
std::string OsTextToUtf8(const std::string& bytes) {
  std::u16string wide;
  if (IsAscii(bytes) || ToWide(bytes, CP_UTF8, &wide)) return bytes;
  return AnsiToUtf8(bytes);
}

std::string OsTextToTerminal(const std::string& bytes) {
  std::u16string wide;
  if (IsAscii(bytes) || !ToWide(bytes, CP_UTF8, &wide)) return AnsiToTerminal(bytes);
  std::string out;
  // No conversion is needed for a UTF-8 terminal; if one is needed and fails, the bytes are shown
  // as they are, still escaped.
  if (TerminalCodePage() == CP_UTF8 || !ConvertText(bytes, CP_UTF8, TerminalCodePage(), &out))
    out = bytes;
  return EscapeControls(out, true);
}

// In UTF-8, continuation bytes (binary 10xxxxxx) are not counted, so a two-byte "é" takes one
// column. With other code pages each byte counts as one character.
std::string PadToWidth(const std::string& text, size_t width) {
  size_t characters = 0;
  const bool utf8 = TerminalCodePage() == CP_UTF8;
  for (unsigned char c : text)
    if (!utf8 || (c & 0xC0) != 0x80) ++characters;
  return characters >= width ? text : text + std::string(width - characters, ' ');
}

// Uses the exact conversion, so a name with an unsupported character is refused and not turned
// into a different name with a '?' in it.
bool TerminalToAnsi(const std::string& text, std::string* ansi) {
  if (IsAscii(text)) {
    *ansi = text;
    return true;
  }
  return ConvertTextExactly(text, TerminalCodePage(), CP_ACP, ansi);
}

}  // namespace vyrtools
