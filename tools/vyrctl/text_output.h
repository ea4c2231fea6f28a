// text_output.h: putting the log's ANSI texts on a terminal or into JSON.
#ifndef VYRCTL_TEXT_OUTPUT_H
#define VYRCTL_TEXT_OUTPUT_H

#include <string>

namespace vyrctl {

// ANSI text (the machine's code page, VYRWIN32_ACP, 1252 unless set) as UTF-8; a byte that
// does not convert becomes U+FFFD.
std::string AnsiToUtf8(const std::string& ansi);

// UTF-8 text for a terminal: control characters other than line breaks and tabs are shown as
// \xNN, so that no text from the log can send escape sequences to the terminal.
std::string ForTerminal(const std::string& utf8);

// UTF-8 text as a JSON string literal, with its quotes.
std::string JsonString(const std::string& utf8);

}  // namespace vyrctl

#endif
