/*
 * win32_com.h: COM initialisation, IUnknown, and the shell link object (IShellLinkA, IPersistFile).
 */
#ifndef VYRWIN32_WIN32_COM_H
#define VYRWIN32_WIN32_COM_H

#include "win32_types.h"

#endif
