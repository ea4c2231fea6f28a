// VyrWin32Functions.h: the library's exported plain functions (undecorated names).
#ifndef VYRWIN32FUNCTIONS_H
#define VYRWIN32FUNCTIONS_H

#include <windows.h>

#include "VyrWin32UtilExport.h"

#ifdef __cplusplus
extern "C" {
#endif

// [section: reporting-identity-print]
// [end section: reporting-identity-print]

// [section: text-and-links]
// [end section: text-and-links]

#ifdef __cplusplus
}
#endif

#endif
