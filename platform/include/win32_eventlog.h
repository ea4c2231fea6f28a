/*
 * win32_eventlog.h: the event log: event sources, reporting and reading.
 *
 * The machine keeps one log, "Application" (OpenEventLogA with any other log name opens it too,
 * as Win32 does for a log it cannot find). Records are read back in the documented
 * EVENTLOGRECORD layout with ANSI texts, as ReadEventLogA returns them.
 *
 * Differences from Win32:
 * - one log per machine (VYRWIN32_ROOT), shared by its processes; no remote servers (a server
 *   name other than NULL, "" or the local name gives RPC_S_SERVER_UNAVAILABLE); no event
 *   log service and no per-source registration is needed to report;
 * - the log's bound is VYRWIN32_EVENTLOG_MAX_BYTES (32 MiB by default), always "overwrite as
 *   needed": the oldest records go first, and record numbers are never given out twice;
 * - durability: error and audit-failure records are on the disk when ReportEventA returns,
 *   others within a second (journald's model); a system crash never damages the log;
 * - one extension: before the record's closing Length, each record carries the id of the
 *   process that wrote it (a DWORD signature VYRWIN32_EVENTLOG_PID_SIGNATURE, then the DWORD
 *   process id). Tools that walk records by their Length see it as padding;
 *   VyrEventLogRecordProcessId reads it.
 */
#ifndef VYRWIN32_WIN32_EVENTLOG_H
#define VYRWIN32_WIN32_EVENTLOG_H

#include "win32_types.h"
#include "win32_errors.h"

/* Event types (EVENTLOGRECORD.EventType, ReportEventA's wType). */
#define EVENTLOG_SUCCESS 0x0000
#define EVENTLOG_ERROR_TYPE 0x0001
#define EVENTLOG_WARNING_TYPE 0x0002
#define EVENTLOG_INFORMATION_TYPE 0x0004
#define EVENTLOG_AUDIT_SUCCESS 0x0008
#define EVENTLOG_AUDIT_FAILURE 0x0010

/* ReadEventLogA's dwReadFlags: one of the first two, one of the last two. */
#define EVENTLOG_SEQUENTIAL_READ 0x0001
#define EVENTLOG_SEEK_READ 0x0002
#define EVENTLOG_FORWARDS_READ 0x0004
#define EVENTLOG_BACKWARDS_READ 0x0008

/* EVENTLOGRECORD.Reserved: "LfLe". */
#define ELF_LOG_SIGNATURE 0x654c664cUL

/* The process-id trailer of this platform's records: "VPid". */
#define VYRWIN32_EVENTLOG_PID_SIGNATURE 0x64695056UL

/*
 * One record as ReadEventLogA returns it. After the fixed part follow: the source name and the
 * computer name (zero-terminated), the user's SID at UserSidOffset (DWORD aligned,
 * UserSidLength bytes, 0 when none), NumStrings zero-terminated insertion strings at
 * StringOffset, DataLength bytes of binary data at DataOffset, padding to a DWORD boundary, and
 * the record's Length once more as its last DWORD.
 */
typedef struct _EVENTLOGRECORD {
  DWORD Length;
  DWORD Reserved;
  DWORD RecordNumber;
  DWORD TimeGenerated;
  DWORD TimeWritten;
  DWORD EventID;
  WORD EventType;
  WORD NumStrings;
  WORD EventCategory;
  WORD ReservedFlags;
  DWORD ClosingRecordNumber;
  DWORD StringOffset;
  DWORD UserSidLength;
  DWORD UserSidOffset;
  DWORD DataLength;
  DWORD DataOffset;
} EVENTLOGRECORD, *PEVENTLOGRECORD;

VYRWIN32_BEGIN_DECLS

/* Writing. */
/* A handle to report under lpSourceName (NULL or "": the calling program's name); NULL with the
 * last error when the machine's log cannot be opened or the server is not this one. */
WINADVAPI HANDLE WINAPI RegisterEventSourceA(LPCSTR lpUNCServerName, LPCSTR lpSourceName);
/* Appends one record (the next record number, the time, the user SID, the strings and the
 * data); FALSE with ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER (a string over 31,839
 * characters, data over 0xF000 bytes, a record over 0x7FFFF bytes) or the file system's error.
 * Category and event id are stored as given; message files are read only by viewers. */
WINADVAPI BOOL WINAPI ReportEventA(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID,
                                   PSID lpUserSid, WORD wNumStrings, DWORD dwDataSize,
                                   LPCSTR* lpStrings, LPVOID lpRawData);
/* Closes a handle of RegisterEventSourceA; FALSE with ERROR_INVALID_HANDLE for any other. */
WINADVAPI BOOL WINAPI DeregisterEventSource(HANDLE hEventLog);

/* Reading. */
/* A reading handle on the machine's log, whatever log name is given (NULL: ERROR_INVALID_
 * PARAMETER); NULL with the last error when the log cannot be opened. */
WINADVAPI HANDLE WINAPI OpenEventLogA(LPCSTR lpUNCServerName, LPCSTR lpSourceName);
/* Copies as many whole records as fit, sequentially from the handle's position or from record
 * dwRecordOffset (seek), forwards or backwards; FALSE with ERROR_HANDLE_EOF at the end,
 * ERROR_INSUFFICIENT_BUFFER (*pnMinNumberOfBytesNeeded set) when not even one fits,
 * ERROR_INVALID_PARAMETER for a bad flag combination or a missing seek record, and
 * ERROR_EVENTLOG_FILE_CHANGED once after a clear (the position starts again). */
WINADVAPI BOOL WINAPI ReadEventLogA(HANDLE hEventLog, DWORD dwReadFlags, DWORD dwRecordOffset,
                                    LPVOID lpBuffer, DWORD nNumberOfBytesToRead, DWORD* pnBytesRead,
                                    DWORD* pnMinNumberOfBytesNeeded);
/* The number of records held; FALSE with ERROR_INVALID_HANDLE (either kind of handle works). */
WINADVAPI BOOL WINAPI GetNumberOfEventLogRecords(HANDLE hEventLog, PDWORD NumberOfRecords);
/* The oldest record's number, 0 for an empty log; FALSE with ERROR_INVALID_HANDLE. */
WINADVAPI BOOL WINAPI GetOldestEventLogRecord(HANDLE hEventLog, PDWORD OldestRecord);
/* Removes every record, first writing them to lpBackupFileName when given (a new file: an
 * existing one gives ERROR_ALREADY_EXISTS and clears nothing); numbering goes on. */
WINADVAPI BOOL WINAPI ClearEventLogA(HANDLE hEventLog, LPCSTR lpBackupFileName);
/* Closes a handle of OpenEventLogA; FALSE with ERROR_INVALID_HANDLE for any other. */
WINADVAPI BOOL WINAPI CloseEventLog(HANDLE hEventLog);

VYRWIN32_END_DECLS

#ifdef __cplusplus
#define VYRWIN32_EVENTLOG_INLINE inline
#else
#define VYRWIN32_EVENTLOG_INLINE static inline
#endif

/* The id of the process that wrote a record; FALSE for a record without one. */
VYRWIN32_EVENTLOG_INLINE BOOL VyrEventLogRecordProcessId(const EVENTLOGRECORD* record,
                                                         DWORD* processId) {
  const BYTE* bytes = (const BYTE*)record;
  DWORD length, dataOffset, dataLength, end, signature;
  __builtin_memcpy(&length, bytes + offsetof(EVENTLOGRECORD, Length), 4);
  __builtin_memcpy(&dataOffset, bytes + offsetof(EVENTLOGRECORD, DataOffset), 4);
  __builtin_memcpy(&dataLength, bytes + offsetof(EVENTLOGRECORD, DataLength), 4);
  if (length < 12u || dataOffset > length || dataLength > length - dataOffset) return FALSE;
  end = (dataOffset + dataLength + 3u) & ~3u;
  if (end > length - 12u) return FALSE;
  __builtin_memcpy(&signature, bytes + length - 12u, 4);
  if (signature != VYRWIN32_EVENTLOG_PID_SIGNATURE) return FALSE;
  __builtin_memcpy(processId, bytes + length - 8u, 4);
  return TRUE;
}

#endif
