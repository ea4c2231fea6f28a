/*
 * windows.h: the platform layer's Win32 API for POSIX systems.
 *
 * Declares the Win32 ANSI subset that libvyrwin32.so implements, with Win32's names, types
 * (the LLP64 data model: DWORD and LONG are 32-bit, handles pointer-sized), constants and error
 * codes. Each area has a header of its own; this one includes them all.
 */
#ifndef VYRWIN32_WINDOWS_H
#define VYRWIN32_WINDOWS_H

#include "win32_types.h"
#include "win32_errors.h"
#include "win32_base.h"
#include "win32_process.h"
#include "win32_security.h"
#include "win32_registry.h"
#include "win32_ktm.h"
#include "win32_eventlog.h"
#include "win32_com.h"
#include "vyrwin32_guard.h"

#endif
