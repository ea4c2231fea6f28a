/*
 * win32_base.h: environment, files, thread-local storage and the DLL entry point, memory, code pages, error texts (FormatMessageA), modules, version and time.
 */
#ifndef VYRWIN32_WIN32_BASE_H
#define VYRWIN32_WIN32_BASE_H

#include "win32_types.h"

#endif
