/* objbase.h: COM initialisation and object creation; see win32_com.h. */
#ifndef VYRWIN32_OBJBASE_H
#define VYRWIN32_OBJBASE_H
#include "windows.h"
#endif
