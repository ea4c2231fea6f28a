// arguments.cpp: command-line text as registry text, and what the commands share after it.
#include <windows.h>

#include "commands.h"
#include "text.h"

namespace vyrreg {

// Turns words typed on the command line into ANSI registry text, throwing UsageError for one that
// cannot be used. Key paths and value names both go through TextArgument first, so their limits
// are checked on the converted text.
std::string TextArgument(const std::string& text) {
  std::string ansi, why;
  if (!FromCommandLine(text, &ansi, &why)) throw vyrtools::UsageError(text + ": " + why);
  return ansi;
}

KeyPath KeyArgument(const std::string& text) {
  KeyPath key;
  std::string why;
  // The reason may quote the converted key, so it goes through Shown; text is still as typed.
  if (!ParseKeyPath(TextArgument(text), &key, &why))
    throw vyrtools::UsageError(text + ": " + Shown(why));
  return key;
}

std::string ValueNameArgument(const std::string& text) {
  std::string name = TextArgument(text), why;
  if (!CheckValueName(name, &why)) throw vyrtools::UsageError(why);
  return name;
}

void FlushChanges() {
  RegFlushKey(HKEY_LOCAL_MACHINE);
  RegFlushKey(HKEY_CURRENT_USER);
}

}  // namespace vyrreg
