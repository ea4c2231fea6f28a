/*
 * win32_process.h: processes, waits and named events.
 */
#ifndef VYRWIN32_WIN32_PROCESS_H
#define VYRWIN32_WIN32_PROCESS_H

#include "win32_types.h"

#endif
