/*
 * win32_registry.h: the registry (HKEY roots, Reg* functions, value types, access rights).
 */
#ifndef VYRWIN32_WIN32_REGISTRY_H
#define VYRWIN32_WIN32_REGISTRY_H

#include "win32_types.h"

#endif
