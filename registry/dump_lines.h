// dump_lines.h: formatting of the description lines that the records and lists hand to a
// dump callback.
#ifndef VYR_REGISTRY_DUMP_LINES_H
#define VYR_REGISTRY_DUMP_LINES_H

#include <cstdarg>
#include <cstdio>
#include <string>

namespace vyr_dump {

// printf-style formatting into a text of whatever length the line needs, so a long name or
// command is never cut.
#if defined(__GNUC__) && !defined(_WIN32)
__attribute__((format(printf, 1, 2)))
#endif
inline std::string Line(const char* format, ...) {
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

}  // namespace vyr_dump

#endif
