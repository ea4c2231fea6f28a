// launch_failure.h: why a task did not start, in an operator's terms.
#ifndef VYRCTL_LAUNCH_FAILURE_H
#define VYRCTL_LAUNCH_FAILURE_H

#include <string>

#include "VyrWin32Util.h"

namespace vyrctl {

// The failed launch of reg (after RunEx) as one line of terminal text: what could not be used
// ("working directory /x does not exist (error 267)", "output file /x/T.OUT cannot be used:
// access is denied (error 5)", "program /x does not exist (error 2)"), else the library's
// message, with the Win32 code after it. A waited-for task that ended with a non-zero exit code
// gives the library's line as it stands.
std::string DescribeLaunchFailure(CVyrTaskReg& reg);

}  // namespace vyrctl

#endif
