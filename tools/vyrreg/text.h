// text.h: UTF-16 text (version 5 .reg files) to and from the machine's ANSI code page (CP_ACP,
// VYRWIN32_ACP) and the terminal, through the platform's code pages. The terminal and ANSI text
// themselves are terminal_text.h's (tools/common).
#ifndef VYRREG_TEXT_H
#define VYRREG_TEXT_H

#include <windows.h>

#include <string>
#include <string_view>

namespace vyrreg {

// ANSI registry text shown on the terminal (vyrtools::AnsiToTerminal).
std::string Shown(std::string_view ansi);
// UTF-16 text (from a .reg file) shown on the terminal, control characters escaped.
std::string ShownWide(std::u16string_view wide);

// UTF-16 as ANSI. False when a character has no form in the machine's code page (or is an
// unpaired surrogate); *why then names it, e.g. "character U+0416 has no form in code page
// 1252".
bool WideToAnsi(std::u16string_view wide, std::string* ansi, std::string* why);
// ANSI as UTF-16. False when the bytes are no text of the machine's code page, or would not
// come back as the same bytes; *why then names the first such byte.
bool AnsiToWide(std::string_view ansi, std::u16string* wide, std::string* why);
// Bytes of code page cp as UTF-16; false when they are not text of that code page.
bool DecodeText(UINT cp, std::string_view bytes, std::u16string* wide);

// Command-line text as ANSI (vyrtools::TerminalToAnsi); false with a reason naming what does
// not convert when it is not text of the terminal's character set or has no form in the
// machine's code page.
bool FromCommandLine(std::string_view text, std::string* ansi, std::string* why);

}  // namespace vyrreg

#endif
