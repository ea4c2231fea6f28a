// text_output.cpp: putting the log's ANSI texts on a terminal or into JSON.
#include "text_output.h"

#include <errno.h>
#include <iconv.h>
#include <stdio.h>
#include <stdlib.h>

namespace vyrctl {
namespace {

// Converts text from the machine's code page to UTF-8 and makes UTF-8 fit for a terminal or a JSON
// literal. The code page number is first mapped to a name for iconv, which AnsiToUtf8 then
// converts from. ForTerminal and JsonString expect UTF-8 and go byte by byte; they leave
// multi-byte characters whole, because the bytes they escape are all below 0x80.
std::string CodePageName() {
  const char* acp = getenv("VYRWIN32_ACP");
  std::string cp = acp != nullptr && *acp != '\0' ? acp : "1252";
  if (cp == "65001") return "UTF-8";
  if (cp == "20127") return "ASCII";
  if (cp == "28591") return "ISO-8859-1";
  return "CP" + cp;
}

}  // namespace

std::string AnsiToUtf8(const std::string& ansi) {
  bool plain = true;
  for (unsigned char c : ansi) plain = plain && c < 0x80;
  if (plain) return ansi;
  iconv_t cd = iconv_open("UTF-8", CodePageName().c_str());
  // An unknown code page falls back to 1252; if that cannot be opened either, ASCII is kept and
  // each other byte is replaced.
  if (cd == reinterpret_cast<iconv_t>(-1)) cd = iconv_open("UTF-8", "CP1252");
  std::string out;
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    for (unsigned char c : ansi) out += c < 0x80 ? std::string(1, char(c)) : "\xEF\xBF\xBD";
    return out;
  }
  char* in = const_cast<char*>(ansi.data());
  size_t inLeft = ansi.size();
  char buf[1024];
  while (inLeft > 0) {
    char* o = buf;
    size_t oLeft = sizeof(buf);
    size_t r = iconv(cd, &in, &inLeft, &o, &oLeft);
    out.append(buf, static_cast<size_t>(o - buf));
    // E2BIG only means that buf is full: its content has been appended, and the next pass goes on
    // where iconv left in and inLeft.
    if (r == static_cast<size_t>(-1) && errno != E2BIG) {
      // A byte the code page does not define (or a cut multi-byte character).
      out += "\xEF\xBF\xBD";
      ++in;
      --inLeft;
      // Returns the converter to its initial state, so the skipped byte cannot affect what
      // follows.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

std::string ForTerminal(const std::string& utf8) {
  std::string out;
  for (unsigned char c : utf8) {
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
      char esc[8];
      snprintf(esc, sizeof(esc), "\\x%02X", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string JsonString(const std::string& utf8) {
  std::string out = "\"";
  for (unsigned char c : utf8) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char esc[8];
          snprintf(esc, sizeof(esc), "\\u%04x", c);
          out += esc;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace vyrctl
