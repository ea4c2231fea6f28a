/*
 * vyrwin32_objects.h: not part of Win32. Where this platform keeps a named object, for the
 * machine's own tools that look for the processes holding it (a task's named event is held by
 * every process that inherited it, so its holders are what is left of the task).
 */
#ifndef VYRWIN32_VYRWIN32_OBJECTS_H
#define VYRWIN32_VYRWIN32_OBJECTS_H

#include "win32_types.h"

VYRWIN32_BEGIN_DECLS

/*
 * Writes the path of the file that stands for the named object lpName ("Global\..." or
 * "Local\..." or a plain name) in the machine's object folder, whether or not the object exists
 * now. Returns the path's length without the terminating zero; when nSize is too small, the
 * size needed with it and nothing written; 0 with the last error for a name that names no
 * object (ERROR_INVALID_NAME, ERROR_PATH_NOT_FOUND, ERROR_FILENAME_EXCED_RANGE) or a machine
 * folder that cannot be used.
 */
VYRWIN32_API DWORD WINAPI VyrWin32NamedObjectPath(LPCSTR lpName, LPSTR lpBuffer, DWORD nSize);

/*
 * Whether the named object lpName exists now (some process holds it), without opening it:
 * a question that costs one look at the object's file, for the tools that ask it of many
 * objects at once. FALSE also for a name that names no object, with the last error as
 * VyrWin32NamedObjectPath gives it; ERROR_FILE_NOT_FOUND when it does not exist.
 */
VYRWIN32_API BOOL WINAPI VyrWin32NamedObjectExists(LPCSTR lpName);

VYRWIN32_END_DECLS

#endif
