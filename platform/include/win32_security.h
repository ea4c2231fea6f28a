/*
 * win32_security.h: accounts (GetUserNameA, LookupAccountNameA), SIDs and security descriptors.
 */
#ifndef VYRWIN32_WIN32_SECURITY_H
#define VYRWIN32_WIN32_SECURITY_H

#include "win32_types.h"

#endif
