// terminal_text.h: the machine's ANSI text (names and values in the code page CP_ACP,
// VYRWIN32_ACP, 1252 unless set) to and from the terminal's encoding, through the platform's
// MultiByteToWideChar / WideCharToMultiByte.
//
// The terminal's encoding is the locale's character set (LC_ALL, LC_CTYPE, LANG). The C and
// POSIX locales, whose character set is ASCII, are taken as UTF-8, as the tools always wrote.
#ifndef VYRTOOLS_TERMINAL_TEXT_H
#define VYRTOOLS_TERMINAL_TEXT_H

#include <windows.h>

#include <string>

namespace vyrtools {

// The terminal's encoding as a Windows code page (CP_UTF8, 28591 for ISO-8859-1, ...), read from
// the locale once.
UINT TerminalCodePage();

// Text in code page from as text in code page to; a character that the target cannot hold
// becomes its default character ('?', U+FFFD in UTF-8). False only when the text is not valid in
// from (out then holds nothing).
bool ConvertText(const std::string& text, UINT from, UINT to, std::string* out);

// Like ConvertText, but false also when some character cannot be written in to.
bool ConvertTextExactly(const std::string& text, UINT from, UINT to, std::string* out);

// ANSI text as UTF-8 (for JSON); an undefined byte becomes U+FFFD.
std::string AnsiToUtf8(const std::string& ansi);

// ANSI text for the terminal: in its encoding, with control characters other than line feeds
// and tabs shown as \xNN, so that no stored text can send escape sequences to the terminal.
std::string AnsiToTerminal(const std::string& ansi);

// Text that reaches the operating system byte for byte (paths, parameters: the platform layer
// hands them to the file system and to programs unconverted): shown as UTF-8 when its bytes
// are UTF-8, else taken as ANSI text. For the terminal (controls escaped) and for JSON.
std::string OsTextToTerminal(const std::string& bytes);
std::string OsTextToUtf8(const std::string& bytes);

// Command-line text (terminal encoding) as ANSI text. False when the text is not valid in the
// terminal's encoding or holds a character the ANSI code page cannot hold.
bool TerminalToAnsi(const std::string& text, std::string* ansi);

// Terminal text followed by blanks up to width characters (a multi-byte character of the
// terminal's encoding counts once), for table columns; longer text stays as it is.
std::string PadToWidth(const std::string& text, size_t width);

// Control characters (below 0x20, and 0x7F) shown as \xNN.
std::string EscapeControls(const std::string& text, bool keepLineBreaks);

}  // namespace vyrtools

#endif
