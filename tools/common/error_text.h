// error_text.h: Win32 error codes told to an operator.
#ifndef VYRTOOLS_ERROR_TEXT_H
#define VYRTOOLS_ERROR_TEXT_H

#include <windows.h>

#include <string>

namespace vyrtools {

// "error N: <the system's text>" (FormatMessageA, trailing line breaks and full stop taken
// off); "error N" alone when the system has no text for the code.
std::string Win32ErrorText(DWORD code);

// What a failed file or folder operation means to an operator: for a missing file or folder,
// "<what> <path> does not exist (error N)", for refused access "<what> <path> cannot be used:
// access is denied (error 5)", and otherwise "<what> <path>: <Win32ErrorText>". what names the
// object in operator terms ("working directory", "output file", "program"); path is shown as
// given (terminal text).
std::string FileErrorText(DWORD code, const std::string& what, const std::string& path);

// The machine folder in use, for messages: VYRWIN32_ROOT when set, else the platform layer's
// default (/var/lib/vyrwin32 for root, else $XDG_STATE_HOME/vyrwin32, ~/.local/state/vyrwin32).
std::string MachineFolder();

// What is wrong with VYRWIN32_ROOT when it is set but unusable (empty, or a relative path,
// which would name another machine in every folder a task starts in); empty when it is unset or
// absolute. The tools refuse to run with it (exit status 2) rather than make a machine folder
// somewhere else.
std::string MachineRootSettingProblem();

// "the machine folder <folder> (VYRWIN32_ROOT) cannot be used: <Win32ErrorText>", for a
// registry or event-log call that failed before it reached any key or record.
std::string MachineFolderErrorText(DWORD code);

// True for the errors a registry call gives when the machine's store itself could not be
// opened (not for a missing key or value).
bool IsMachineFolderError(DWORD code);

}  // namespace vyrtools

#endif
