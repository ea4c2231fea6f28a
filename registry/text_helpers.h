// text_helpers.h: text helpers that every record and list shares: the description lines
// they hand to a dump callback, and the case-blind comparison of names and flag words.
#ifndef VYR_REGISTRY_TEXT_HELPERS_H
#define VYR_REGISTRY_TEXT_HELPERS_H

#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

namespace vyr_text {

// printf-style formatting into a text of whatever length the line needs, so a long name or
// command is never cut.
#if defined(__GNUC__) && !defined(_WIN32)
__attribute__((format(printf, 1, 2)))
#endif
inline std::string
Line(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int needed = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text;
  if (needed > 0) {
    text.resize(static_cast<size_t>(needed) + 1);
    std::vsnprintf(&text[0], text.size(), format, again);
    text.resize(static_cast<size_t>(needed));
  }
  va_end(again);
  return text;
}

// A null callback writes each line and a line end to standard output.
inline void Emit(void (*callback)(const char*), const std::string& line) {
  if (callback != nullptr) {
    callback(line.c_str());
  } else {
    std::puts(line.c_str());
  }
}

// Equal without regard to the case of the ASCII letters, as names and flag words are compared
// throughout the product's registry tree.
inline bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace vyr_text

#endif
