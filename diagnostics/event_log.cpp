// Event-log reporting: every report registers the event source, writes one event and releases
// the source again, so nothing stays open between reports.
#include <windows.h>

#include <cstring>
#include <string>

#include "VyrWin32Functions.h"
#include "diagnostics/error_code_text.h"
#include "registry/owned_key.h"
#include "registry/product_tree.h"

namespace {

// Not copied: the caller keeps the text alive while reports may be made.
const char* g_sourceName = nullptr;

// The registration key's path is at most this long, terminating zero included: a longer one
// names no source that could have been registered.
const size_t kSourceKeySize = 512;

// The registration key's path; false when it is too long.
bool ComposeSourceKey(const char* source, std::string* path) {
  *path = vyr_tree::EventSourcePath(source);
  return path->size() < kSourceKeySize;
}

int ReportSysError(DWORD id, DWORD code, const char* operation, const char* detail, WORD count) {
  const std::string codeText = vyr_diag::ErrorCodeText(code);
  const char* texts[3] = {codeText.c_str(), operation, detail};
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
  std::string path;
  if (!ComposeSourceKey(source, &path)) return ERROR_INVALID_DATA;

  // The source's key, then its message file and the event types it reports.
  vyr_reg::Key key;
  LONG status = vyr_reg::CreateKey(HKEY_LOCAL_MACHINE, path.c_str(), KEY_WRITE, false, &key);
  if (status != ERROR_SUCCESS) return status;
  status = RegSetValueExA(key.get(), vyr_tree::kEventMessageFileValue, 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(messageFile),
                          static_cast<DWORD>(std::strlen(messageFile) + 1));
  if (status != ERROR_SUCCESS) return status;
  return RegSetValueExA(key.get(), vyr_tree::kTypesSupportedValue, 0, REG_DWORD,
                        reinterpret_cast<const BYTE*>(&typesSupported), sizeof typesSupported);
}

int CheckEventLogEntry(const char* source) {
  if (source == nullptr) return ERROR_FILE_NOT_FOUND;
  std::string path;
  if (!ComposeSourceKey(source, &path)) return ERROR_INVALID_DATA;
  vyr_reg::Key key;
  return vyr_reg::OpenKey(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ, &key);
}
