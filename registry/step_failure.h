// step_failure.h: the failed step of an operation that keeps its last Windows error and a
// one-line message (a task launch): both are recorded and the failed call is reported.
#ifndef VYR_REGISTRY_STEP_FAILURE_H
#define VYR_REGISTRY_STEP_FAILURE_H

#include <windows.h>

#include <string>
#include <utility>

#include "VyrWin32Functions.h"

namespace vyr_reg {

// Where an operation keeps the outcome of its last failed step.
struct FailureRecord {
  DWORD& lastError;
  std::string& message;

  // Records code and message, then reports operation (the failed call's name without its A
  // suffix) with detail, or without one when detail is null.
  void Fail(DWORD code, std::string line, const char* operation, const char* detail) const {
    lastError = code;
    message = std::move(line);
    if (detail != nullptr) {
      HarvelReportSysError3(code, operation, detail);
    } else {
      HarvelReportSysError2(code, operation);
    }
  }
};

}  // namespace vyr_reg

#endif
