// forward.cpp: copying each stored record to syslog.
#include "advapi32/eventlog/forward.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "advapi32/eventlog/message_catalog.h"
#include "advapi32/eventlog/record_layout.h"
#include "core/core.h"

namespace vyrwin32::eventlog {
namespace {

// The socket the setting names, or empty when forwarding is off.
std::string SyslogSocket() {
  const std::string setting = Setting("VYRWIN32_EVENTLOG_SYSLOG");
  const char* s = setting.c_str();
  if (*s == '\0') return std::string();
  // An absolute path is taken as the socket itself; the on-words below select /dev/log, and any
  // other value leaves forwarding off.
  if (*s == '/') return s;
  if (strcmp(s, "1") == 0 || strcasecmp(s, "yes") == 0 || strcasecmp(s, "on") == 0 ||
      strcasecmp(s, "true") == 0)
    return "/dev/log";
  return std::string();
}

// syslog severities (RFC 5424) for the event types; facility "user" (1).
int Priority(WORD type) {
  int severity;
  switch (type) {
    case EVENTLOG_ERROR_TYPE:
      severity = 3;
      break;
    case EVENTLOG_WARNING_TYPE:
      severity = 4;
      break;
    case EVENTLOG_AUDIT_FAILURE:
      severity = 5;
      break;
    // Information, success, audit success and unknown types all count as informational.
    default:
      severity = 6;
      break;
  }
  // The priority is facility times 8 plus severity, so an error gives 1 * 8 + 3 = 11 and an
  // information event 14.
  return 1 * 8 + severity;
}

const char* TypeWord(WORD type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE:
      return "error";
    case EVENTLOG_WARNING_TYPE:
      return "warning";
    case EVENTLOG_INFORMATION_TYPE:
      return "information";
    case EVENTLOG_AUDIT_SUCCESS:
      return "audit success";
    case EVENTLOG_AUDIT_FAILURE:
      return "audit failure";
    case EVENTLOG_SUCCESS:
      return "success";
    default:
      return "event";
  }
}

// Control characters would let a string forge further lines in the system's log.
void AppendClean(std::string& out, const std::string& s) {
  // The cast keeps bytes from 0x80 up, such as UTF-8 sequences, from comparing as negative and
  // being blanked where char is signed.
  for (char c : s) out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c);
}

}  // namespace

// Forwarding is best effort: ReportEventA calls this once the record is stored, and each failure
// here just drops the syslog copy without telling the caller.
void ForwardRecord(const std::vector<BYTE>& record) {
  std::string path = SyslogSocket();
  if (path.empty()) return;
  RecordFields f;
  if (!ParseRecord(record.data(), record.size(), &f)) return;

  // Stays empty if the time cannot be converted; the message then goes out without a time.
  char stamp[32] = "";
  time_t t = static_cast<time_t>(f.time_generated);
  struct tm tm;
  if (localtime_r(&t, &tm) != nullptr) strftime(stamp, sizeof(stamp), "%b %e %H:%M:%S", &tm);
  char head[96];
  snprintf(head, sizeof(head), "<%d>%s ", Priority(f.type), stamp);
  std::string msg = head;
  // The source name is appended to the string directly, as its length is not bound by head's 96
  // bytes.
  AppendClean(msg, f.source);
  snprintf(head, sizeof(head), "[%u]: %s 0x%08X record %u:", static_cast<unsigned>(f.pid),
           TypeWord(f.type), static_cast<unsigned>(f.event_id),
           static_cast<unsigned>(f.record_number));
  msg += head;
  // The message from the source's catalog, else the insertion strings.
  std::string text;
  MessageRenderer renderer;
  if (renderer.Render(f.source, f.event_id, f.strings, &text)) {
    msg += " ";
    AppendClean(msg, text);
  } else {
    for (size_t i = 0; i < f.strings.size(); ++i) {
      // Strings "a" and "b" come out as " a | b".
      msg += i == 0 ? " " : " | ";
      AppendClean(msg, f.strings[i]);
    }
  }

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its zero byte; a longer one is dropped, not cut to name another
  // socket.
  if (path.size() >= sizeof(addr.sun_path)) return;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // A datagram socket needs no connection, and with MSG_DONTWAIT a full receiver loses the message
  // instead of stalling the reporting program.
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  (void)sendto(fd, msg.data(), msg.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  close(fd);
}

}  // namespace vyrwin32::eventlog
