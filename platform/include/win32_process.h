/*
 * win32_process.h: processes, waits and named events.
 *
 * Processes are started with CreateProcessA and reached through process handles that stay
 * bound to their process (never to a later process that reuses its id). Events are kernel
 * objects of the machine chosen by VYRWIN32_ROOT; a named event lives as long as some process
 * of that machine holds a handle to it.
 *
 * Differences from Win32:
 * - a process has no thread handle worth the name (hThread can be closed and waited for like
 *   the process) and no windows, consoles or jobs: those creation and STARTUPINFO flags are
 *   ignored; no shell and no search path take part in starting a program;
 * - access rights: what changes a process needs the right to signal it (the same user, or
 *   privilege); looking at it and waiting for it need nothing; events are readable by every
 *   user and writable by their owner only, whatever security descriptor is asked for;
 * - no APCs: alertable waits are plain waits; abandoned waits never happen (no mutexes).
 */
#ifndef VYRWIN32_WIN32_PROCESS_H
#define VYRWIN32_WIN32_PROCESS_H

#include "win32_types.h"

typedef struct _PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
} PROCESS_INFORMATION, *PPROCESS_INFORMATION, *LPPROCESS_INFORMATION;

typedef struct _STARTUPINFOA {
  DWORD cb;
  LPSTR lpReserved;
  LPSTR lpDesktop;
  LPSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
} STARTUPINFOA, *LPSTARTUPINFOA;

/* Process creation flags. */
#define DEBUG_PROCESS 0x00000001
#define DEBUG_ONLY_THIS_PROCESS 0x00000002
#define CREATE_SUSPENDED 0x00000004
#define DETACHED_PROCESS 0x00000008
#define CREATE_NEW_CONSOLE 0x00000010
#define NORMAL_PRIORITY_CLASS 0x00000020
#define IDLE_PRIORITY_CLASS 0x00000040
#define HIGH_PRIORITY_CLASS 0x00000080
#define REALTIME_PRIORITY_CLASS 0x00000100
#define CREATE_NEW_PROCESS_GROUP 0x00000200
#define CREATE_UNICODE_ENVIRONMENT 0x00000400
#define CREATE_SEPARATE_WOW_VDM 0x00000800
#define CREATE_SHARED_WOW_VDM 0x00001000
#define BELOW_NORMAL_PRIORITY_CLASS 0x00004000
#define ABOVE_NORMAL_PRIORITY_CLASS 0x00008000
#define INHERIT_PARENT_AFFINITY 0x00010000
#define EXTENDED_STARTUPINFO_PRESENT 0x00080000
#define CREATE_BREAKAWAY_FROM_JOB 0x01000000
#define CREATE_DEFAULT_ERROR_MODE 0x04000000
#define CREATE_NO_WINDOW 0x08000000

/* STARTUPINFOA.dwFlags. */
#define STARTF_USESHOWWINDOW 0x00000001
#define STARTF_USESIZE 0x00000002
#define STARTF_USEPOSITION 0x00000004
#define STARTF_USECOUNTCHARS 0x00000008
#define STARTF_USEFILLATTRIBUTE 0x00000010
#define STARTF_RUNFULLSCREEN 0x00000020
#define STARTF_FORCEONFEEDBACK 0x00000040
#define STARTF_FORCEOFFFEEDBACK 0x00000080
#define STARTF_USESTDHANDLES 0x00000100
#define STARTF_USEHOTKEY 0x00000200

/* Wait results and time-outs. */
#define WAIT_OBJECT_0 0x00000000L
#define WAIT_ABANDONED 0x00000080L
#define WAIT_ABANDONED_0 0x00000080L
#define WAIT_IO_COMPLETION 0x000000C0L
#define WAIT_TIMEOUT 0x00000102L
#define WAIT_FAILED ((DWORD)0xFFFFFFFF)
#define INFINITE 0xFFFFFFFF

/* GetExitCodeProcess while the process runs. */
#define STILL_ACTIVE 259L

/* Process access rights. */
#define PROCESS_TERMINATE 0x0001
#define PROCESS_CREATE_THREAD 0x0002
#define PROCESS_SET_SESSIONID 0x0004
#define PROCESS_VM_OPERATION 0x0008
#define PROCESS_VM_READ 0x0010
#define PROCESS_VM_WRITE 0x0020
#define PROCESS_DUP_HANDLE 0x0040
#define PROCESS_CREATE_PROCESS 0x0080
#define PROCESS_SET_QUOTA 0x0100
#define PROCESS_SET_INFORMATION 0x0200
#define PROCESS_QUERY_INFORMATION 0x0400
#define PROCESS_SUSPEND_RESUME 0x0800
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000
#define PROCESS_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)

/* Thread access rights. */
#define THREAD_TERMINATE 0x0001
#define THREAD_QUERY_INFORMATION 0x0040
#define THREAD_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)

/* Event access rights. */
#define EVENT_MODIFY_STATE 0x0002
#define EVENT_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3)

VYRWIN32_BEGIN_DECLS

/*
 * Starts a program with posix_spawn (no shell). lpApplicationName is the program file as it stands
 * (no search path, no added extension); when it is NULL the first token of lpCommandLine names it.
 * The command line is split into the child's argv by the rules Win32 programs use (quotes,
 * backslashes before quotes); no shell sees it. The child's environment is lpEnvironment (an ANSI
 * block of "NAME=value" strings ending in an empty one, UTF-16 with CREATE_UNICODE_ENVIRONMENT)
 * or, when NULL, a copy of the caller's taken under the environment lock. FALSE with
 * ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_BAD_EXE_FORMAT or
 * ERROR_DIRECTORY (lpCurrentDirectory); security attributes other than inheritance are ignored.
 */
WINBASEAPI BOOL WINAPI CreateProcessA(LPCSTR lpApplicationName, LPSTR lpCommandLine,
                                      LPSECURITY_ATTRIBUTES lpProcessAttributes,
                                      LPSECURITY_ATTRIBUTES lpThreadAttributes,
                                      BOOL bInheritHandles, DWORD dwCreationFlags,
                                      LPVOID lpEnvironment, LPCSTR lpCurrentDirectory,
                                      LPSTARTUPINFOA lpStartupInfo,
                                      LPPROCESS_INFORMATION lpProcessInformation);

/* The pseudo handle of the calling process ((HANDLE)-1); it is not in the handle table. */
WINBASEAPI HANDLE WINAPI GetCurrentProcess(void);

/* A handle bound to the running process dwProcessId; NULL with ERROR_INVALID_PARAMETER for no such
 * process, ERROR_ACCESS_DENIED when the rights asked for change a process we may not signal. */
WINBASEAPI HANDLE WINAPI OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId);
/* Ends the process (SIGKILL); its exit code then reads uExitCode. FALSE with ERROR_ACCESS_DENIED
 * (handle without PROCESS_TERMINATE, or not ours to signal) or ERROR_INVALID_HANDLE. */
WINBASEAPI BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode);
/* STILL_ACTIVE while it runs, else its exit status (128 plus the signal's number for one a signal
 * ended, as shells show it; TerminateProcess's code for one it ended); FALSE with
 * ERROR_INVALID_PARAMETER, ERROR_INVALID_HANDLE or ERROR_ACCESS_DENIED. */
WINBASEAPI BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);
/* The handle's process id; 0 with ERROR_INVALID_HANDLE. */
WINBASEAPI DWORD WINAPI GetProcessId(HANDLE Process);
/* Binds every thread of the process to the processors of the mask; FALSE with
 * ERROR_INVALID_PARAMETER for an empty mask or one naming a processor the machine lacks,
 * ERROR_ACCESS_DENIED for a handle without PROCESS_SET_INFORMATION. */
WINBASEAPI BOOL WINAPI SetProcessAffinityMask(HANDLE hProcess, DWORD_PTR dwProcessAffinityMask);
/* The process's processors and the machine's; FALSE with ERROR_INVALID_PARAMETER for NULL
 * pointers, ERROR_ACCESS_DENIED or the error. */
WINBASEAPI BOOL WINAPI GetProcessAffinityMask(HANDLE hProcess, PDWORD_PTR lpProcessAffinityMask,
                                              PDWORD_PTR lpSystemAffinityMask);

/* Waits for a process (its end), thread or event handle (files are always signalled);
 * WAIT_OBJECT_0, WAIT_TIMEOUT, or WAIT_FAILED with ERROR_INVALID_HANDLE or ERROR_ACCESS_DENIED (a
 * process handle without SYNCHRONIZE). bAlertable is ignored: nothing queues APCs. */
WINBASEAPI DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
WINBASEAPI DWORD WINAPI WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds,
                                              BOOL bAlertable);

/*
 * Events. Names may start with "Global\" or "Local\" (no prefix means "Local\"); the two
 * namespaces are distinct and both belong to the machine. Objects are readable by every user
 * of the machine and writable by their owner only.
 */
/* Creates the event, or opens the one of that name (ERROR_ALREADY_EXISTS as the last error; its
 * state is kept); NULL with ERROR_INVALID_NAME, ERROR_PATH_NOT_FOUND (a '\\' after the
 * namespace), ERROR_FILENAME_EXCED_RANGE (over MAX_PATH), ERROR_INVALID_HANDLE (the name is
 * another object's) or ERROR_ACCESS_DENIED (another user's). The security descriptor is
 * ignored; only bInheritHandle is taken from lpEventAttributes. */
WINBASEAPI HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                                      BOOL bInitialState, LPCSTR lpName);
/* A handle to the existing event; NULL with ERROR_FILE_NOT_FOUND when none has the name. Any user
 * may open it (dwDesiredAccess is ignored); SetEvent and ResetEvent check the owner. */
WINBASEAPI HANDLE WINAPI OpenEventA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName);
/* Signals the event (waking every waiter; an auto-reset event lets one through); FALSE with
 * ERROR_INVALID_HANDLE or ERROR_ACCESS_DENIED (another user's event). */
WINBASEAPI BOOL WINAPI SetEvent(HANDLE hEvent);
/* Makes the event non-signalled; FALSE with ERROR_INVALID_HANDLE or ERROR_ACCESS_DENIED. */
WINBASEAPI BOOL WINAPI ResetEvent(HANDLE hEvent);

VYRWIN32_END_DECLS

#endif
