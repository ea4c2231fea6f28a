// text.h: the three encodings vyrreg meets, converted through the platform's code pages.
//
// Registry names and values are ANSI text in the machine's code page (CP_ACP, VYRWIN32_ACP).
// The command line and the terminal use the locale's character set (nl_langinfo(CODESET) once
// main has called setlocale(LC_ALL, "")); the C/POSIX locale counts as UTF-8, so scripts that
// run without a locale keep passing and reading UTF-8. Version 5 .reg files are UTF-16LE.
#ifndef VYRREG_TEXT_H
#define VYRREG_TEXT_H

#include <windows.h>

#include <string>
#include <string_view>

namespace vyrreg {

// The Windows code page of the terminal's character set (CP_UTF8 when it has none).
UINT TerminalCodePage();

// ANSI registry text shown on the terminal; characters the terminal lacks become '?'.
std::string Shown(std::string_view ansi);
// UTF-16 text (from a .reg file) shown on the terminal.
std::string ShownWide(std::u16string_view wide);

// ANSI registry text as UTF-8 (for JSON, which is UTF-8 whatever the terminal's character set).
std::string AnsiToUtf8(std::string_view ansi);

// UTF-16 as ANSI. False when a character has no form in the machine's code page (or is an
// unpaired surrogate); *why then names it, e.g. "character U+0416 has no form in code page
// 1252".
bool WideToAnsi(std::u16string_view wide, std::string* ansi, std::string* why);
// ANSI as UTF-16. False when the bytes are no text of the machine's code page, or would not
// come back as the same bytes; *why then names the first such byte.
bool AnsiToWide(std::string_view ansi, std::u16string* wide, std::string* why);
// Bytes of code page cp as UTF-16; false when they are not text of that code page.
bool DecodeText(UINT cp, std::string_view bytes, std::u16string* wide);

// Command-line text as ANSI; false with a reason when it is not text of the terminal's
// character set or has no form in the machine's code page.
bool FromCommandLine(std::string_view text, std::string* ansi, std::string* why);

}  // namespace vyrreg

#endif
