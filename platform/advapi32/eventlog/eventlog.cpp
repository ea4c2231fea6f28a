// eventlog.cpp: event sources, reporting and reading the machine's "Application" log.
#include <errno.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <optional>

#include "advapi32/eventlog/forward.h"
#include "advapi32/eventlog/log_store.h"
#include "advapi32/eventlog/record_layout.h"
#include "core/core.h"

using vyrwin32::eventlog::LogStats;
using vyrwin32::eventlog::LogStore;

namespace vyrwin32::eventlog {
namespace {

// A handle from RegisterEventSourceA: where and under which name events are reported.
class EventSourceObject : public KernelObject {
 public:
  EventSourceObject(std::string folder, std::string source)
      : folder(std::move(folder)), source(std::move(source)) {}
  const char* KindName() const override { return "EventSource"; }
  const std::string folder;
  const std::string source;
};

// A handle from OpenEventLogA: a reader with its own position in the log.
class EventLogObject : public KernelObject {
 public:
  explicit EventLogObject(std::string folder) : folder(std::move(folder)) {}
  const char* KindName() const override { return "EventLog"; }
  const std::string folder;
  // Guards position and generation. Lock order: this handle's mutex, then the store's (a read
  // holds it across LogStore::Scan); never taken while a store's lock is held.
  std::mutex mutex;
  // The record number the next sequential read starts from; unset before the first read,
  // when the reading direction decides between the oldest and the newest record.
  std::optional<int64_t> position;
  uint32_t generation = 0;
};

// The largest record: one that any reader's buffer (at most 0x7ffff bytes) can hold.
constexpr DWORD kMaxRecordBytes = 0x7ffff;
constexpr DWORD kMaxStringChars = 31839;
constexpr DWORD kMaxDataBytes = 0xf000;

std::string LocalComputerName() {
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') return "localhost";
  std::string n(name);
  if (auto dot = n.find('.'); dot != std::string::npos && dot > 0) n.resize(dot);
  return n;
}

// A NULL or empty server name, or this machine's own name (with or without the leading
// backslashes), is the local machine; other machines are not reachable.
bool IsLocalServer(LPCSTR server) {
  if (server == nullptr || *server == '\0') return true;
  while (*server == '\\' || *server == '/') ++server;
  if (*server == '\0') return true;
  if (strcmp(server, ".") == 0 || strcasecmp(server, "localhost") == 0) return true;
  return strcasecmp(server, LocalComputerName().c_str()) == 0;
}

std::string ProgramName() {
  const char* n = program_invocation_short_name;
  return n != nullptr && *n != '\0' ? n : "unknown";
}

}  // namespace
}  // namespace vyrwin32::eventlog

using namespace vyrwin32;
using namespace vyrwin32::eventlog;

extern "C" {

VYRWIN32_API HANDLE WINAPI RegisterEventSourceA(LPCSTR lpUNCServerName, LPCSTR lpSourceName) {
  if (!IsLocalServer(lpUNCServerName)) {
    SetLastError(RPC_S_SERVER_UNAVAILABLE);
    return nullptr;
  }
  DWORD err = ERROR_SUCCESS;
  std::string folder = LogStore::CurrentFolder(&err);
  if (folder.empty() || LogStore::Open(folder, &err) == nullptr) {
    SetLastError(err);
    return nullptr;
  }
  // Events of a program that names no source are kept under the program's own name.
  std::string source =
      lpSourceName != nullptr && *lpSourceName != '\0' ? lpSourceName : ProgramName();
  HANDLE h = InsertHandle(std::make_shared<EventSourceObject>(folder, source), false);
  SetLastError(ERROR_SUCCESS);
  return h;
}

VYRWIN32_API BOOL WINAPI ReportEventA(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID,
                                      PSID lpUserSid, WORD wNumStrings, DWORD dwDataSize,
                                      LPCSTR* lpStrings, LPVOID lpRawData) {
  auto src = LookupHandleAs<EventSourceObject>(hEventLog);
  if (src == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if ((wNumStrings > 0 && lpStrings == nullptr) || (dwDataSize > 0 && lpRawData == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (dwDataSize > kMaxDataBytes) {
    SetLastError(RPC_S_INVALID_BOUND);
    return FALSE;
  }

  RecordFields f;
  f.time_generated = static_cast<DWORD>(time(nullptr));
  f.event_id = dwEventID;
  f.type = wType;
  f.category = wCategory;
  f.source = src->source;
  f.computer = LocalComputerName();
  if (lpUserSid != nullptr) {
    // A SID is its 8-byte head (revision, sub-authority count, 6-byte authority) and 4 bytes
    // per sub-authority.
    const BYTE* sid = static_cast<const BYTE*>(lpUserSid);
    if (sid[0] != 1 || sid[1] > 15) {
      SetLastError(ERROR_INVALID_SID);
      return FALSE;
    }
    f.sid.assign(sid, sid + 8 + 4 * sid[1]);
  }
  for (WORD i = 0; i < wNumStrings; ++i) {
    // A null entry is an empty string, as an empty ANSI string would be.
    const char* s = lpStrings[i] != nullptr ? lpStrings[i] : "";
    size_t len = strnlen(s, kMaxStringChars + 1);
    if (len > kMaxStringChars) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    f.strings.emplace_back(s, len);
  }
  if (dwDataSize > 0) {
    const BYTE* d = static_cast<const BYTE*>(lpRawData);
    f.data.assign(d, d + dwDataSize);
  }
  f.pid = static_cast<DWORD>(getpid());

  std::vector<BYTE> record = BuildRecord(f);
  if (record.size() > kMaxRecordBytes) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD err = ERROR_SUCCESS;
  auto store = LogStore::Open(src->folder, &err);
  if (store != nullptr) err = store->Append(record);
  if (err != ERROR_SUCCESS) {
    SetLastError(err);
    return FALSE;
  }
  ForwardRecord(record);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

VYRWIN32_API BOOL WINAPI DeregisterEventSource(HANDLE hEventLog) {
  if (LookupHandleAs<EventSourceObject>(hEventLog) == nullptr || !RemoveHandle(hEventLog)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

VYRWIN32_API HANDLE WINAPI OpenEventLogA(LPCSTR lpUNCServerName, LPCSTR lpSourceName) {
  if (!IsLocalServer(lpUNCServerName)) {
    SetLastError(RPC_S_SERVER_UNAVAILABLE);
    return nullptr;
  }
  if (lpSourceName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The machine has one log: "Application", which is also what Win32 opens for a log name it
  // does not know.
  DWORD err = ERROR_SUCCESS;
  std::string folder = LogStore::CurrentFolder(&err);
  std::shared_ptr<LogStore> store;
  LogStats stats;
  if (!folder.empty()) store = LogStore::Open(folder, &err);
  if (store != nullptr) err = store->Stats(&stats);
  if (store == nullptr || err != ERROR_SUCCESS) {
    SetLastError(err);
    return nullptr;
  }
  auto log = std::make_shared<EventLogObject>(folder);
  log->generation = stats.generation;
  HANDLE h = InsertHandle(log, false);
  SetLastError(ERROR_SUCCESS);
  return h;
}

// ReadEventLogA's flags name one kind of read (sequential or seek) and one direction, nothing
// else; the buffer and both counts are given and the buffer is not above the largest read.
static bool ReadArgumentsValid(DWORD flags, LPVOID buffer, DWORD size, DWORD* read, DWORD* needed) {
  const DWORD how = flags & (EVENTLOG_SEQUENTIAL_READ | EVENTLOG_SEEK_READ);
  const DWORD way = flags & (EVENTLOG_FORWARDS_READ | EVENTLOG_BACKWARDS_READ);
  return (how == EVENTLOG_SEQUENTIAL_READ || how == EVENTLOG_SEEK_READ) &&
         (way == EVENTLOG_FORWARDS_READ || way == EVENTLOG_BACKWARDS_READ) &&
         (flags & ~(how | way)) == 0 && buffer != nullptr && read != nullptr && needed != nullptr &&
         size <= kMaxRecordBytes;
}

VYRWIN32_API BOOL WINAPI ReadEventLogA(HANDLE hEventLog, DWORD dwReadFlags, DWORD dwRecordOffset,
                                       LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                                       DWORD* pnBytesRead, DWORD* pnMinNumberOfBytesNeeded) {
  auto log = LookupHandleAs<EventLogObject>(hEventLog);
  if (log == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!ReadArgumentsValid(dwReadFlags, lpBuffer, nNumberOfBytesToRead, pnBytesRead,
                          pnMinNumberOfBytesNeeded)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *pnBytesRead = 0;
  *pnMinNumberOfBytesNeeded = 0;
  const bool forwards = (dwReadFlags & EVENTLOG_FORWARDS_READ) != 0;
  const bool seek = (dwReadFlags & EVENTLOG_SEEK_READ) != 0;

  DWORD err = ERROR_SUCCESS;
  auto store = LogStore::Open(log->folder, &err);
  if (store == nullptr) {
    SetLastError(err);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(log->mutex);
  int64_t from;
  if (seek)
    from = dwRecordOffset;
  else if (log->position.has_value())
    from = *log->position;
  else
    from = forwards ? 0 : 0xffffffffLL;
  if (from < 0 || from > 0xffffffffLL) {
    SetLastError(ERROR_HANDLE_EOF);
    return FALSE;
  }

  BYTE* out = static_cast<BYTE*>(lpBuffer);
  DWORD used = 0, needed = 0, last = 0;
  uint32_t generation = 0;
  err = store->Scan(
      static_cast<DWORD>(from), forwards, seek,
      [&](const BYTE* rec, size_t size) {
        if (used + size > nNumberOfBytesToRead) {
          if (used == 0) needed = static_cast<DWORD>(size);
          return false;
        }
        memcpy(out + used, rec, size);
        used += static_cast<DWORD>(size);
        memcpy(&last, rec + offsetof(EVENTLOGRECORD, RecordNumber), 4);
        return true;
      },
      &generation);
  if (err == ERROR_SUCCESS && generation != log->generation) {
    // The log was cleared since this handle last read: its position means nothing now.
    log->generation = generation;
    log->position.reset();
    SetLastError(ERROR_EVENTLOG_FILE_CHANGED);
    return FALSE;
  }
  if (err != ERROR_SUCCESS) {
    SetLastError(err);
    return FALSE;
  }
  if (used == 0) {
    if (needed == 0) {
      SetLastError(ERROR_HANDLE_EOF);
      return FALSE;
    }
    *pnMinNumberOfBytesNeeded = needed;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  log->position = forwards ? int64_t(last) + 1 : int64_t(last) - 1;
  *pnBytesRead = used;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// Both kinds of handle name the same log; either can ask for its counts.
static std::shared_ptr<LogStore> StoreOfHandle(HANDLE h, DWORD* err) {
  if (auto log = LookupHandleAs<EventLogObject>(h)) return LogStore::Open(log->folder, err);
  if (auto src = LookupHandleAs<EventSourceObject>(h)) return LogStore::Open(src->folder, err);
  *err = ERROR_INVALID_HANDLE;
  return nullptr;
}

// One of the log's counts, for either kind of handle.
static BOOL ReadLogStat(HANDLE h, PDWORD out, DWORD LogStats::*member) {
  DWORD err = ERROR_SUCCESS;
  auto store = StoreOfHandle(h, &err);
  if (store != nullptr && out == nullptr) err = ERROR_INVALID_PARAMETER;
  LogStats stats;
  if (store != nullptr && err == ERROR_SUCCESS) err = store->Stats(&stats);
  if (err != ERROR_SUCCESS) {
    SetLastError(err);
    return FALSE;
  }
  *out = stats.*member;
  return TRUE;
}

VYRWIN32_API BOOL WINAPI GetNumberOfEventLogRecords(HANDLE hEventLog, PDWORD NumberOfRecords) {
  return ReadLogStat(hEventLog, NumberOfRecords, &LogStats::count);
}

VYRWIN32_API BOOL WINAPI GetOldestEventLogRecord(HANDLE hEventLog, PDWORD OldestRecord) {
  return ReadLogStat(hEventLog, OldestRecord, &LogStats::oldest);
}

VYRWIN32_API BOOL WINAPI ClearEventLogA(HANDLE hEventLog, LPCSTR lpBackupFileName) {
  auto log = LookupHandleAs<EventLogObject>(hEventLog);
  if (log == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The machine's members report and read; clearing the log, as on Win32 for an ordinary
  // user, is the machine owner's (whose the log's folder is).
  struct stat folder;
  if (stat(log->folder.c_str(), &folder) != 0 || folder.st_uid != geteuid()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  DWORD err = ERROR_SUCCESS;
  auto store = LogStore::Open(log->folder, &err);
  if (store != nullptr) {
    if (lpBackupFileName != nullptr && *lpBackupFileName == '\0') lpBackupFileName = nullptr;
    err = store->Clear(lpBackupFileName);
  }
  LogStats stats;
  if (err == ERROR_SUCCESS) err = store->Stats(&stats);
  if (err != ERROR_SUCCESS) {
    SetLastError(err);
    return FALSE;
  }
  // The handle that cleared the log reads on from the new, empty log.
  std::lock_guard<std::mutex> lock(log->mutex);
  log->generation = stats.generation;
  log->position.reset();
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

VYRWIN32_API BOOL WINAPI CloseEventLog(HANDLE hEventLog) {
  if (LookupHandleAs<EventLogObject>(hEventLog) == nullptr || !RemoveHandle(hEventLog)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"
