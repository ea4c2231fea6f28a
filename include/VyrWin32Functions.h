// VyrWin32Functions.h: the library's exported plain functions (undecorated names).
#ifndef VYRWIN32FUNCTIONS_H
#define VYRWIN32FUNCTIONS_H

#include <windows.h>

#include "VyrWin32UtilExport.h"

#ifdef __cplusplus
extern "C" {
#endif

// Event ids the library writes to the application event log.
#define VYR_EVENT_CONVERSION_ALLOC 0xC0001107UL
#define VYR_EVENT_CONVERSION_FAILED 0xC0001109UL
#define VYR_EVENT_SYS_ERROR2 0xC000110FUL
#define VYR_EVENT_SYS_ERROR3 0xC0001110UL
#define VYR_EVENT_SHUTDOWN_COMMAND_FAILED 0x40001048UL
#define VYR_EVENT_RUNNING_TASK_DUMP 0x40001070UL
#define VYR_EVENT_REGISTERED_TASK_DUMP 0x40001071UL

// Event-log reporting. The source name is kept as a pointer, not copied: the caller keeps the
// text alive while reports may be made; null keeps the previous name. The reports return
// non-zero when the event source could be registered, 0 when not (the event is then lost).
VYRWIN32UTIL_API void HarvelReportSourceName(const char* name);
// Event 0xC000110F: the code in decimal and the failed operation.
VYRWIN32UTIL_API int HarvelReportSysError2(DWORD code, const char* operation);
// Event 0xC0001110: the code in decimal, the failed operation and the key, value, file or
// variable concerned.
VYRWIN32UTIL_API int HarvelReportSysError3(DWORD code, const char* operation, const char* detail);
// Event id of the given type (EVENTLOG_ERROR_TYPE, ...) without insertion strings or data.
VYRWIN32UTIL_API int HarvelReportEvent0(WORD type, DWORD id);
// Event id with one insertion string.
VYRWIN32UTIL_API int HarvelReportEvent1(WORD type, DWORD id, const char* text);
// Event id with count insertion strings.
VYRWIN32UTIL_API int HarvelReportEvent(WORD type, DWORD id, WORD count, const char** texts);
// Event id with size bytes of binary data and no strings.
VYRWIN32UTIL_API int HarvelReportEventData(WORD type, DWORD id, DWORD size, void* data);
// Event id with strings and data, under the calling account's SID when it can be looked up
// (else none); what every other report goes through.
VYRWIN32UTIL_API int HarvelReportEventFull(WORD type, DWORD id, WORD count, const char** texts,
                                           DWORD size, void* data);
// Registers an event source's message file and event types under
// HKEY_LOCAL_MACHINE\System\CurrentControlSet\Services\EventLog\Application\<source>;
// 0 or a Windows error code.
VYRWIN32UTIL_API int CreateEventLogEntry(const char* source, const char* messageFile,
                                         DWORD typesSupported);
// 0 when the source is registered, else a Windows error code (2 when it is not).
VYRWIN32UTIL_API int CheckEventLogEntry(const char* source);

// Print redirection: a thread that has set a client handle sends its VyrPrint output, with
// the handle, to the process-wide remote print function; other threads print locally.
typedef void (*VyrPrintFunction)(void* first, void* second);
typedef void (*VyrRemotePrintFunction)(void* handle, VyrPrintFunction print, void* first,
                                       void* second);
// Calls print(first, second) on a thread without a client handle, else the remote print
// function with the handle (nothing when none is set); an exception thrown inside stays here.
VYRWIN32UTIL_API void VyrPrint(VyrPrintFunction print, void* first, void* second);
// The calling thread's client handle; null when it has set none.
VYRWIN32UTIL_API void* GetPrintClientHandle(void);
// Always 0; the handle is not stored when no thread-local slot is left.
VYRWIN32UTIL_API int SetPrintClientHandle(void* handle);
// Forgets the client handles of all threads.
VYRWIN32UTIL_API void ResetPrintClientHandle(void);
// Sets the process-wide remote print function; null makes redirected prints go nowhere.
VYRWIN32UTIL_API void SetRemoteVyrPrintFunction(VyrRemotePrintFunction remote);
// The system's text for a Windows error code, else "Error <code>", in the calling thread's
// own buffer, valid until its next call on this thread. The caller must not free it.
VYRWIN32UTIL_API char* VyrWin32ErrorDesc(DWORD code);

// Installation identity and environment.
// "Software\OrvekSoft\Quillmar.40" and "Software\OrvekSoft": static texts.
VYRWIN32UTIL_API const char* GetHarvelBaseKey(void);
VYRWIN32UTIL_API const char* GetCompanyBaseKey(void);
// The group's number ("GroupID" of the group key, else the runtime library's profile), or -1
// when unknown; once known it is kept for the life of the process.
VYRWIN32UTIL_API int GetQuillmar40GroupId(void);
// HARVEL_GROUP_NAME in a process-wide buffer; without it the process ends with exit code 203.
VYRWIN32UTIL_API const char* GetQuillmar40GroupName(void);
// Sets the process environment from the machine's and then the user's "Environment" keys;
// a null or all-bits-set userRoot means HKEY_CURRENT_USER. 0 when a key cannot be opened.
VYRWIN32UTIL_API int ScanEnvironmentFromRegistry(HKEY userRoot);

// Text conversion between the ANSI code page and UTF-16. The copy, terminating zero included,
// is allocated with GlobalAlloc and belongs to the caller, who releases it with GlobalFree.
// Null for a null text or when the conversion fails (reported to the event log).
VYRWIN32UTIL_API WCHAR* VyrMultiByteToWideChar(const char* text);
VYRWIN32UTIL_API char* VyrWideCharToMultiByte(const WCHAR* text);
// Writes a shell shortcut file linkFile that points to target. The HRESULT of the step that
// failed, or S_OK; a link file name of more than 1039 characters gives
// HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER).
VYRWIN32UTIL_API int VyrCreateLink(const char* target, const char* linkFile);

#ifdef __cplusplus
}
#endif

#endif
