// cmdline.cpp: splitting a Win32 command line into argv as a Win32 program's start-up code does.
#include "kernel32/process/process_internal.h"

namespace vyrwin32::process {

namespace {
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
}  // namespace

std::vector<std::string> SplitCommandLine(const char* line) {
  std::vector<std::string> args;
  if (line == nullptr) return args;
  const char* p = line;
  while (IsBlank(*p)) ++p;
  if (*p == '\0') return args;

  // The program name: quotes group and are dropped, backslashes are plain characters.
  std::string arg;
  bool quoted = false;
  for (; *p != '\0'; ++p) {
    if (*p == '"') {
      quoted = !quoted;
    } else if (!quoted && IsBlank(*p)) {
      break;
    } else {
      arg += *p;
    }
  }
  args.push_back(arg);

  for (;;) {
    while (IsBlank(*p)) ++p;
    if (*p == '\0') break;
    arg.clear();
    quoted = false;
    while (*p != '\0' && (quoted || !IsBlank(*p))) {
      if (*p == '\\') {
        size_t backslashes = 0;
        while (*p == '\\') {
          ++backslashes;
          ++p;
        }
        if (*p == '"') {
          arg.append(backslashes / 2, '\\');
          if (backslashes % 2 == 1) {
            arg += '"';
            ++p;
          }
          // An even count leaves the quote to the delimiter rule below.
        } else {
          arg.append(backslashes, '\\');
        }
        continue;
      }
      if (*p == '"') {
        if (quoted && p[1] == '"') {
          // "" inside a quoted part: a literal quote, and the quoted part ends.
          arg += '"';
          p += 2;
          quoted = false;
        } else {
          quoted = !quoted;
          ++p;
        }
        continue;
      }
      arg += *p++;
    }
    args.push_back(arg);
  }
  return args;
}

}  // namespace vyrwin32::process
