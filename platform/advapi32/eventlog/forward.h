// forward.h: copying each stored record to the system's log.
#ifndef VYRWIN32_ADVAPI32_EVENTLOG_FORWARD_H
#define VYRWIN32_ADVAPI32_EVENTLOG_FORWARD_H

#include <windows.h>

#include <vector>

namespace vyrwin32::eventlog {

// When VYRWIN32_EVENTLOG_SYSLOG asks for it, sends the record to syslog: "1" (or "yes", "on",
// "true") means the local syslog socket /dev/log, an absolute path another datagram socket.
// Off by default. Never blocks and never fails the report: a syslog that is missing or full
// only loses the copy.
void ForwardRecord(const std::vector<BYTE>& record);

}  // namespace vyrwin32::eventlog

#endif
