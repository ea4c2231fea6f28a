// VyrWin32UtilExport.h: how the library marks what it exports. A Windows DLL exports with
// __declspec(dllexport) (and its callers import); on Linux exported names get default
// visibility and everything else stays hidden.
#ifndef VYRWIN32UTIL_EXPORT_H
#define VYRWIN32UTIL_EXPORT_H

#if defined(_WIN32)
#if defined(VYRWIN32UTIL_BUILD)
#define VYRWIN32UTIL_API __declspec(dllexport)
#else
#define VYRWIN32UTIL_API __declspec(dllimport)
#endif
#else
#define VYRWIN32UTIL_API __attribute__((visibility("default")))
#endif

#endif
