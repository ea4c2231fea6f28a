/*
 * win32_eventlog.h: the event log: event sources, reporting and reading.
 *
 * The machine keeps one log, "Application" (OpenEventLogA with any other log name opens it too,
 * as Win32 does for a log it cannot find). Records are read back in the documented
 * EVENTLOGRECORD layout with ANSI texts, as ReadEventLogA returns them.
 *
 * One extension: before the record's closing Length, each record carries the id of the process
 * that wrote it (a DWORD signature VYRWIN32_EVENTLOG_PID_SIGNATURE, then the DWORD process id).
 * Tools that walk records by their Length see it as padding; VyrEventLogRecordProcessId reads it.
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

/* Writing. A NULL or empty source name reports under the calling program's name. */
WINADVAPI HANDLE WINAPI RegisterEventSourceA(LPCSTR lpUNCServerName, LPCSTR lpSourceName);
WINADVAPI BOOL WINAPI ReportEventA(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID,
                                   PSID lpUserSid, WORD wNumStrings, DWORD dwDataSize,
                                   LPCSTR* lpStrings, LPVOID lpRawData);
WINADVAPI BOOL WINAPI DeregisterEventSource(HANDLE hEventLog);

/* Reading. */
WINADVAPI HANDLE WINAPI OpenEventLogA(LPCSTR lpUNCServerName, LPCSTR lpSourceName);
WINADVAPI BOOL WINAPI ReadEventLogA(HANDLE hEventLog, DWORD dwReadFlags, DWORD dwRecordOffset,
                                    LPVOID lpBuffer, DWORD nNumberOfBytesToRead, DWORD* pnBytesRead,
                                    DWORD* pnMinNumberOfBytesNeeded);
WINADVAPI BOOL WINAPI GetNumberOfEventLogRecords(HANDLE hEventLog, PDWORD NumberOfRecords);
WINADVAPI BOOL WINAPI GetOldestEventLogRecord(HANDLE hEventLog, PDWORD OldestRecord);
WINADVAPI BOOL WINAPI ClearEventLogA(HANDLE hEventLog, LPCSTR lpBackupFileName);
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
