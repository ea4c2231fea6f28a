// launch_failure.cpp: why a task did not start, in an operator's terms.
#include "launch_failure.h"

#include <windows.h>

#include "common.h"
#include "error_text.h"

namespace vyrctl {
namespace {

bool PathExists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool IsDirectory(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

std::string GroupFolder() {
  char buffer[4096];
  const DWORD n = GetEnvironmentVariableA("HARVEL_GROUP_FOLDER_NAME", buffer, sizeof buffer);
  return n > 0 && n < sizeof buffer ? std::string(buffer, n) : std::string();
}

// The redirect file the launch used: the task's own, else the default in the group folder.
std::string RedirectFile(const std::string& own, CVyrTaskReg& reg, const char* suffix) {
  if (!own.empty()) return own;
  return GroupFolder() + "\\" + reg.GetTaskName() + suffix;
}

}  // namespace

std::string DescribeLaunchFailure(CVyrTaskReg& reg) {
  const std::string message = TrimMessage(reg.GetErrorMessage());
  const DWORD error = reg.LastSysError();
  if (message.find("exited with error code") != std::string::npos) return ShowPath(message);

  if (StartsWith(message, "Error creating input file"))
    return vyrtools::FileErrorText(error, "input file", ShowPath(reg.GetStdinFile()));
  if (StartsWith(message, "Error creating output file"))
    return vyrtools::FileErrorText(error, "output file",
                                   ShowPath(RedirectFile(reg.GetStdoutFile(), reg, ".OUT")));
  if (StartsWith(message, "Error creating error file"))
    return vyrtools::FileErrorText(error, "error file",
                                   ShowPath(RedirectFile(reg.GetStderrFile(), reg, ".ERR")));

  if (StartsWith(message, "Process creation status is") || message.empty()) {
    const std::string workDir = *reg.GetWorkDir() != '\0' ? reg.GetWorkDir() : GroupFolder();
    const bool missing =
        error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_DIRECTORY;
    if (missing && !workDir.empty() && !IsDirectory(workDir))
      return vyrtools::FileErrorText(error, "working directory", ShowPath(workDir));
    const std::string exec = reg.GetExecPath();
    if ((missing && !PathExists(exec)) || error == ERROR_ACCESS_DENIED ||
        error == ERROR_BAD_EXE_FORMAT)
      return vyrtools::FileErrorText(error, "program", ShowPath(exec));
    return "cannot start " + ShowPath(exec) + ": " + ErrorText(error);
  }
  return ShowPath(message) + " (" + ErrorText(error) + ")";
}

}  // namespace vyrctl
