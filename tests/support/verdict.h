// verdict.h: marking the test cases whose result differs between Linux and Windows, each with
// its reason (the table in platform/README.md lists them).
#ifndef VYR_TESTS_SUPPORT_VERDICT_H
#define VYR_TESTS_SUPPORT_VERDICT_H

#include <gtest/gtest.h>

#include "support/temp_machine.h"

// What follows in the test case holds only on POSIX (a setting of the platform's own, execute
// bits, paths past MAX_PATH): skipped on Windows with the reason.
#ifdef _WIN32
#define VYR_ONLY_ON_POSIX(reason) GTEST_SKIP() << "holds only on POSIX: " << reason
#else
#define VYR_ONLY_ON_POSIX(reason) static_cast<void>(0)
#endif

// What follows in the test case is documented Win32 that Wine does otherwise: skipped under Wine
// with the reason, run everywhere else.
#define VYR_WINE_DEPARTS(reason) \
  if (vyrtest::UnderWine()) GTEST_SKIP() << "Wine departs from Win32: " << reason

#endif
