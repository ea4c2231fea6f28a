// service_manager.h: telling the service manager (systemd, a unit of Type=notify) how the
// supervisor stands.
#ifndef VYRCTL_SUPERVISOR_SERVICE_MANAGER_H
#define VYRCTL_SUPERVISOR_SERVICE_MANAGER_H

namespace vyrctl {

// Sends state ("READY=1", "STOPPING=1") with libsystemd's sd_notify when NOTIFY_SOCKET names a
// service manager, and does nothing otherwise. libsystemd is loaded on the first message that
// has somewhere to go, so that no other command maps it and the libraries it needs; when it
// cannot be loaded the message is lost and the reason said on standard error.
void NotifyServiceManager(const char* state);

}  // namespace vyrctl

#endif
