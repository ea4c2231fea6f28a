// Event-log reporting: every report registers the event source, writes one event and releases
// the source again, so nothing stays open between reports.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "VyrWin32Functions.h"

namespace {

// Not copied: the caller keeps the text alive while reports may be made.
const char* g_sourceName = nullptr;

const char kApplicationSources[] = "System\\CurrentControlSet\\Services\\EventLog\\Application";

// The registration key's path, composed in a 512-byte buffer; false when it does not fit.
bool ComposeSourceKey(const char* source, char (&path)[512]) {
  const int n = std::snprintf(path, sizeof path, "%s\\%s", kApplicationSources, source);
  return n >= 0 && static_cast<size_t>(n) < sizeof path;
}

int ReportSysError(DWORD id, DWORD code, const char* operation, const char* detail, WORD count) {
  // Wide enough for any 32-bit code written as a signed decimal.
  char codeText[12];
  std::snprintf(codeText, sizeof codeText, "%d", static_cast<int>(code));
  const char* texts[3] = {codeText, operation, detail};
  return HarvelReportEventFull(EVENTLOG_ERROR_TYPE, id, count, texts, 0, nullptr);
}

}  // namespace

void HarvelReportSourceName(const char* name) {
  if (name != nullptr) g_sourceName = name;
}

int HarvelReportSysError2(DWORD code, const char* operation) {
  return ReportSysError(VYR_EVENT_SYS_ERROR2, code, operation, nullptr, 2);
}

int HarvelReportSysError3(DWORD code, const char* operation, const char* detail) {
  return ReportSysError(VYR_EVENT_SYS_ERROR3, code, operation, detail, 3);
}

int HarvelReportEvent0(WORD type, DWORD id) {
  const char* none[1] = {nullptr};
  return HarvelReportEventFull(type, id, 0, none, 0, nullptr);
}

int HarvelReportEvent1(WORD type, DWORD id, const char* text) {
  const char* texts[1] = {text};
  return HarvelReportEventFull(type, id, 1, texts, 0, nullptr);
}

int HarvelReportEvent(WORD type, DWORD id, WORD count, const char** texts) {
  return HarvelReportEventFull(type, id, count, texts, 0, nullptr);
}

int HarvelReportEventData(WORD type, DWORD id, DWORD size, void* data) {
  return HarvelReportEventFull(type, id, 0, nullptr, size, data);
}

int HarvelReportEventFull(WORD type, DWORD id, WORD count, const char** texts, DWORD size,
                          void* data) {
  // The event carries the account the calling thread runs under, when it can be named.
  char userName[128];
  DWORD userNameSize = sizeof userName;
  BYTE sidBuffer[128];
  DWORD sidSize = sizeof sidBuffer;
  char domain[128];
  DWORD domainSize = sizeof domain;
  SID_NAME_USE use;
  PSID user = nullptr;
  if (GetUserNameA(userName, &userNameSize) &&
      LookupAccountNameA(nullptr, userName, sidBuffer, &sidSize, domain, &domainSize, &use)) {
    user = sidBuffer;
  }

  HANDLE source = RegisterEventSourceA(nullptr, g_sourceName);
  if (source == nullptr) return 0;

  ReportEventA(source, type, 0, id, user, count, size, texts, data);

  return DeregisterEventSource(source);
}

int CreateEventLogEntry(const char* source, const char* messageFile, DWORD typesSupported) {
  if (source == nullptr || messageFile == nullptr) return ERROR_FILE_NOT_FOUND;
  char path[512];
  if (!ComposeSourceKey(source, path)) return ERROR_INVALID_DATA;

  HKEY key;
  DWORD disposition;
  LONG status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_WRITE, nullptr, &key, &disposition);
  if (status != ERROR_SUCCESS) return status;

  status =
      RegSetValueExA(key, "EventMessageFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(messageFile),
                     static_cast<DWORD>(std::strlen(messageFile) + 1));
  if (status != ERROR_SUCCESS) {
    RegCloseKey(key);
    return status;
  }

  status = RegSetValueExA(key, "TypesSupported", 0, REG_DWORD,
                          reinterpret_cast<const BYTE*>(&typesSupported), sizeof typesSupported);
  if (status != ERROR_SUCCESS) {
    RegCloseKey(key);
    return status;
  }

  RegCloseKey(key);
  return ERROR_SUCCESS;
}

int CheckEventLogEntry(const char* source) {
  if (source == nullptr) return ERROR_FILE_NOT_FOUND;
  char path[512];
  if (!ComposeSourceKey(source, path)) return ERROR_INVALID_DATA;

  HKEY key;
  const LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key);
  if (status != ERROR_SUCCESS) return status;
  RegCloseKey(key);
  return ERROR_SUCCESS;
}
