/*
 * vyrwin32_spawn.h: not part of Win32. A control group for the processes a thread starts, for
 * the machine's own tools, which give each task a control group of its own where a cgroup v2
 * subtree is delegated to them, so that a stop finds every process of a task in one folder;
 * and whether the platform collects the children nobody waits for.
 */
#ifndef VYRWIN32_VYRWIN32_SPAWN_H
#define VYRWIN32_VYRWIN32_SPAWN_H

#include "win32_types.h"

VYRWIN32_BEGIN_DECLS

/*
 * Every process the calling thread starts with CreateProcessA from now on is born in the
 * cgroup v2 folder lpFolder (NULL or "": none, as at first), so that everything it forks is
 * there too. The folder is not checked here: where the process cannot be started in it (no
 * such folder, no right to it, a kernel before Linux 5.7), it is started where the caller runs
 * and CreateProcessA succeeds all the same; VyrWin32ChildControlGroupMisses tells how often
 * that happened. FALSE with ERROR_INVALID_PARAMETER for a path that is not absolute.
 */
VYRWIN32_API BOOL WINAPI VyrWin32SetChildControlGroup(LPCSTR lpFolder);

/* How many processes of the calling thread could not be moved into their control group. */
VYRWIN32_API DWORD WINAPI VyrWin32ChildControlGroupMisses(void);

/*
 * Whether the platform collects (waits for) the children this process starts with
 * CreateProcessA once every handle to one is closed while it runs: TRUE at first, so that a
 * launcher that never waits leaves no zombies. A process that collects its children itself,
 * to read each one's exit status (a supervisor waiting through pidfds), passes FALSE before it
 * starts any: the platform then never takes an exit status from it, and the caller collects
 * every child, those it does not watch too. Children handed over before the call stay the
 * platform's. Process-wide.
 */
VYRWIN32_API void WINAPI VyrWin32SetChildReaping(BOOL bCollect);

VYRWIN32_END_DECLS

#endif
