// error_text.cpp: Win32 error codes told to an operator.
#include "error_text.h"

#include <stdlib.h>
#include <unistd.h>

#include "terminal_text.h"

namespace vyrtools {

// Turns Win32 error codes into messages an operator can act on. Win32ErrorText gives the number
// with the system's text, and the file and machine folder messages fall back on it or end with it.
// MachineFolder works out the folder from the environment at each call.
std::string Win32ErrorText(DWORD code) {
  char buffer[512];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, 0, buffer, sizeof buffer, nullptr);
  std::string text(buffer, n);
  // Line breaks, spaces and full stops are taken off in any order. If formatting failed, n is 0
  // and the text empty, which leaves the number alone.
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  const std::string number = "error " + std::to_string(code);
  return text.empty() ? number : number + ": " + text;
}

std::string FileErrorText(DWORD code, const std::string& what, const std::string& path) {
  const std::string number = " (error " + std::to_string(code) + ")";
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DIRECTORY:
    case ERROR_INVALID_NAME:
      return what + " " + path + " does not exist" + number;
    case ERROR_ACCESS_DENIED:
      return what + " " + path + " cannot be used: access is denied" + number;
    case ERROR_BAD_EXE_FORMAT:
      return what + " " + path + " is not a program this system can run" + number;
    default:
      // number is not added here, as Win32ErrorText already begins with it.
      return what + " " + path + ": " + Win32ErrorText(code);
  }
}

std::string MachineFolder() {
  const char* root = getenv("VYRWIN32_ROOT");
  if (root != nullptr && *root != '\0') return root;
  if (geteuid() == 0) return "/var/lib/vyrwin32";
  const char* state = getenv("XDG_STATE_HOME");
  // A relative XDG_STATE_HOME is passed over in favour of HOME.
  if (state != nullptr && *state == '/') return std::string(state) + "/vyrwin32";
  const char* home = getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.local/state/vyrwin32";
}

std::string MachineRootSettingProblem() {
  const char* root = getenv("VYRWIN32_ROOT");
  if (root == nullptr || *root == '/') return std::string();
  const std::string fix =
      "; set it to the machine folder's absolute path, or unset it for the default (" +
      std::string(geteuid() == 0 ? "/var/lib/vyrwin32" : "$XDG_STATE_HOME/vyrwin32") + ")";
  if (*root == '\0') return "VYRWIN32_ROOT is set but empty" + fix;
  return "VYRWIN32_ROOT is the relative path '" + EscapeControls(root, false) +
         "', which names another folder in every working directory" + fix;
}

std::string MachineFolderErrorText(DWORD code) {
  return "the machine folder " + MachineFolder() +
         " (VYRWIN32_ROOT) cannot be used: " + Win32ErrorText(code);
}

// Works by exclusion: the listed codes can come from an ordinary call, and every other code,
// access denied included, is put down to the store.
bool IsMachineFolderError(DWORD code) {
  switch (code) {
    case ERROR_SUCCESS:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_MORE_DATA:
    case ERROR_NO_MORE_ITEMS:
    case ERROR_INVALID_HANDLE:
    case ERROR_INVALID_PARAMETER:
      return false;
    default:
      return true;
  }
}

}  // namespace vyrtools
