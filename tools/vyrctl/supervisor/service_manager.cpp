// service_manager.cpp: sd_notify, reached through dlopen.
#include "service_manager.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <systemd/sd-daemon.h>

namespace vyrctl {
namespace {

// The soname the Debian package's Depends names (libsystemd0).
constexpr const char kLibsystemd[] = "libsystemd.so.0";

using NotifyFunction = decltype(&sd_notify);

// Loaded once and kept for the life of the process.
NotifyFunction LoadNotify() {
  void* library = dlopen(kLibsystemd, RTLD_NOW | RTLD_LOCAL);
  void* symbol = library != nullptr ? dlsym(library, "sd_notify") : nullptr;
  if (symbol == nullptr) {
    const char* why = dlerror();
    fprintf(stderr, "vyrctl: cannot tell the service manager how the supervisor stands: %s\n",
            why != nullptr ? why : "sd_notify not found");
    return nullptr;
  }
  return reinterpret_cast<NotifyFunction>(symbol);
}

}  // namespace

void NotifyServiceManager(const char* state) {
  // sd_notify itself does nothing without NOTIFY_SOCKET.
  const char* socket = getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') return;
  static const NotifyFunction notify = LoadNotify();
  if (notify != nullptr) notify(0, state);
}

}  // namespace vyrctl
