// text.cpp: conversions between the machine's code page, the terminal and UTF-16, all through
// MultiByteToWideChar / WideCharToMultiByte.
#include "text.h"

#include <cstdio>

#include "terminal_text.h"

namespace vyrreg {

namespace {

// Converts text between code pages and UTF-16, and refuses what cannot be carried over instead of
// changing it silently, except in text meant only for display. ToWide and FromWide do the work;
// the functions outside the unnamed namespace choose the code page and build the message, naming
// the character or byte at fault. UTF code pages are told apart because WideCharToMultiByte does
// not accept a used-default flag for them.
bool IsUtf(UINT cp) { return cp == CP_UTF8 || cp == CP_UTF7; }

// cp's text as UTF-16; flags as MultiByteToWideChar takes them.
bool ToWide(UINT cp, DWORD flags, std::string_view bytes, std::u16string* wide) {
  wide->clear();
  if (bytes.empty()) return true;
  // The Win32 call takes its lengths as int.
  if (bytes.size() > 0x7fffffff) return false;
  wide->resize(bytes.size());  // never more units than bytes
  int n =
      MultiByteToWideChar(cp, flags, bytes.data(), static_cast<int>(bytes.size()),
                          reinterpret_cast<LPWSTR>(wide->data()), static_cast<int>(wide->size()));
  // With MB_ERR_INVALID_CHARS a byte sequence that is not valid in cp makes the call return 0.
  if (n <= 0) return false;
  wide->resize(static_cast<size_t>(n));
  return true;
}

// UTF-16 as cp's text; *lossy tells whether a character had no form there.
bool FromWide(UINT cp, std::u16string_view wide, std::string* out, bool* lossy) {
  out->clear();
  *lossy = false;
  if (wide.empty()) return true;
  // Keeps four times the length within an int: 0x1fffffff * 4 = 0x7ffffffc.
  if (wide.size() > 0x1fffffff) return false;
  out->resize(wide.size() * 4);  // at most four bytes a unit in every code page
  BOOL used_default = FALSE;
  const bool utf = IsUtf(cp);
  // For UTF-8 the flag turns an unpaired surrogate into an error; without it a replacement
  // character would be written and the loss would go unnoticed.
  int n = WideCharToMultiByte(cp, cp == CP_UTF8 ? WC_ERR_INVALID_CHARS : 0,
                              reinterpret_cast<LPCWCH>(wide.data()), static_cast<int>(wide.size()),
                              out->data(), static_cast<int>(out->size()), nullptr,
                              utf ? nullptr : &used_default);
  if (n <= 0) {
    out->clear();
    *lossy = true;
    return false;
  }
  out->resize(static_cast<size_t>(n));
  *lossy = used_default != FALSE;
  // A lossy conversion is a failure, yet out keeps the text with its substitute characters, which
  // ShownWide still displays.
  return !*lossy;
}

std::string CodePageText(UINT cp) { return "code page " + std::to_string(cp); }

// The first UTF-16 character of wide that cp cannot hold, as U+XXXX.
std::string FirstLacking(UINT cp, std::u16string_view wide) {
  for (size_t i = 0; i < wide.size(); ++i) {
    size_t len = 1;
    char32_t u = wide[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
        wide[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. Tested
      // one by one, the halves would both fail.
      u = 0x10000 + ((u - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
      len = 2;
    }
    std::string out;
    bool lossy = false;
    if (!FromWide(cp, wide.substr(i, len), &out, &lossy)) {
      char b[16];
      snprintf(b, sizeof b, "U+%04X", static_cast<unsigned>(u));
      return b;
    }
    // The loop adds one itself, so only the second half of a pair is skipped here.
    i += len - 1;
  }
  // Reached when every character converts by itself although the whole text did not.
  return "a character";
}

}  // namespace

std::string Shown(std::string_view ansi) { return vyrtools::AnsiToTerminal(std::string(ansi)); }

std::string ShownWide(std::u16string_view wide) {
  std::string out;
  bool lossy = false;
  FromWide(vyrtools::TerminalCodePage(), wide, &out, &lossy);
  // When the conversion itself fails there is no text at all, so one question mark stands for each
  // unit.
  if (lossy && out.empty() && !wide.empty()) out.assign(wide.size(), '?');
  return vyrtools::EscapeControls(out, false);
}

bool WideToAnsi(std::u16string_view wide, std::string* ansi, std::string* why) {
  bool lossy = false;
  if (FromWide(CP_ACP, wide, ansi, &lossy)) return true;
  *why = "character " + FirstLacking(CP_ACP, wide) + " has no form in " + CodePageText(GetACP());
  return false;
}

bool AnsiToWide(std::string_view ansi, std::u16string* wide, std::string* why) {
  std::string back;
  bool lossy = false;
  // Decoding alone is not enough: the bytes must also come back the same, because a version 5 file
  // is turned back into ANSI when it is read.
  if (ToWide(CP_ACP, MB_ERR_INVALID_CHARS, ansi, wide) && FromWide(CP_ACP, *wide, &back, &lossy) &&
      back == ansi)
    return true;
  // Name the first byte that does not come back by itself.
  for (size_t i = 0; i < ansi.size(); ++i) {
    std::u16string one;
    if (!ToWide(CP_ACP, MB_ERR_INVALID_CHARS, ansi.substr(i, 1), &one) ||
        !FromWide(CP_ACP, one, &back, &lossy) || back != ansi.substr(i, 1)) {
      char b[8];
      snprintf(b, sizeof b, "0x%02X", static_cast<unsigned char>(ansi[i]));
      *why = std::string("byte ") + b + " is no character of " + CodePageText(GetACP());
      return false;
    }
  }
  *why = "the text is not text of " + CodePageText(GetACP());
  return false;
}

// Strict, but without the round trip that AnsiToWide asks for. Empty input succeeds with an empty
// result, which blank lines in a file rely on.
bool DecodeText(UINT cp, std::string_view bytes, std::u16string* wide) {
  return ToWide(cp, MB_ERR_INVALID_CHARS, bytes, wide);
}

bool FromCommandLine(std::string_view text, std::string* ansi, std::string* why) {
  // The direct conversion settles the usual case. The steps after it find out which side failed:
  // the terminal's bytes or the ANSI code page.
  if (vyrtools::TerminalToAnsi(std::string(text), ansi)) return true;
  const UINT term = vyrtools::TerminalCodePage();
  std::u16string wide;
  if (!DecodeText(term, text, &wide)) {
    *why = "\"" + std::string(text) + "\" is not text of the terminal's character set (" +
           CodePageText(term) + ")";
    return false;
  }
  return WideToAnsi(wide, ansi, why);
}

}  // namespace vyrreg
