// Event-log reporting.
#include <windows.h>

#include "VyrWin32Functions.h"

void HarvelReportSourceName(const char*) {}
int HarvelReportSysError2(DWORD, const char*) { return 0; }
int HarvelReportSysError3(DWORD, const char*, const char*) { return 0; }
int HarvelReportEvent0(WORD, DWORD) { return 0; }
int HarvelReportEvent1(WORD, DWORD, const char*) { return 0; }
int HarvelReportEvent(WORD, DWORD, WORD, const char**) { return 0; }
int HarvelReportEventData(WORD, DWORD, DWORD, void*) { return 0; }
int HarvelReportEventFull(WORD, DWORD, WORD, const char**, DWORD, void*) { return 0; }
int CreateEventLogEntry(const char*, const char*, DWORD) { return 2; }
int CheckEventLogEntry(const char*) { return 2; }
