/* shlobj.h: the shell link object (IShellLinkA, CLSID_ShellLink); see win32_com.h. */
#ifndef VYRWIN32_SHLOBJ_H
#define VYRWIN32_SHLOBJ_H
#include "windows.h"
#endif
