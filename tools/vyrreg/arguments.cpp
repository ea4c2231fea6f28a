// arguments.cpp: command-line text as registry text, and what the commands share after it.
#include <windows.h>

#include "commands.h"
#include "text.h"

namespace vyrreg {

std::string TextArgument(const std::string& text) {
  std::string ansi, why;
  if (!FromCommandLine(text, &ansi, &why)) throw CommandFailed(text + ": " + why, kExitMisuse);
  return ansi;
}

KeyPath KeyArgument(const std::string& text) {
  KeyPath key;
  std::string why;
  if (!ParseKeyPath(TextArgument(text), &key, &why))
    throw CommandFailed(text + ": " + Shown(why), kExitMisuse);
  return key;
}

std::string ValueNameArgument(const std::string& text) {
  std::string name = TextArgument(text), why;
  if (!CheckValueName(name, &why)) throw CommandFailed(why, kExitMisuse);
  return name;
}

void FlushChanges() {
  RegFlushKey(HKEY_LOCAL_MACHINE);
  RegFlushKey(HKEY_CURRENT_USER);
}

}  // namespace vyrreg
