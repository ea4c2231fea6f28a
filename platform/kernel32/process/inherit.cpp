// inherit.cpp: rebuilding, when the platform layer is loaded, the handles this process inherited
// from a parent that started it with CreateProcessA. Each comes at the parent's handle value.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "kernel32/process/process_internal.h"

namespace vyrwin32::process {
namespace {

std::shared_ptr<KernelObject> Rebuild(const std::string& kind, int fd, const std::string& info) {
  if (kind == "File") return RebuildInheritedFile(fd, info);
  if (kind == "Event") return RebuildInheritedEvent(fd, info);
  if (kind == "Process") return RebuildInheritedProcess(fd, info, false);
  if (kind == "Thread") return RebuildInheritedProcess(fd, info, true);
  return nullptr;
}

void RebuildInheritedHandles() {
  const char* value = getenv(kInheritVariable);
  if (value == nullptr) return;
  std::string list = value;
  // The list describes this process's descriptors only when our parent wrote it: a program
  // that does not consume it passes it on to its own children unchanged.
  unsetenv(kInheritVariable);
  std::string::size_type semi = list.find(';');
  if (semi == std::string::npos) return;
  if (atol(list.substr(0, semi).c_str()) != static_cast<long>(getppid())) return;
  std::string::size_type pos = semi + 1;
  while (pos <= list.size()) {
    std::string::size_type end = list.find(';', pos);
    if (end == std::string::npos) end = list.size();
    std::string entry = list.substr(pos, end - pos);
    pos = end + 1;
    // handle,fd,kind,hex info
    std::string::size_type c1 = entry.find(','), c2 = entry.find(',', c1 + 1),
                           c3 = entry.find(',', c2 + 1);
    if (c1 == std::string::npos || c2 == std::string::npos || c3 == std::string::npos) continue;
    uintptr_t handle = strtoull(entry.substr(0, c1).c_str(), nullptr, 10);
    int fd = atoi(entry.substr(c1 + 1, c2 - c1 - 1).c_str());
    std::string kind = entry.substr(c2 + 1, c3 - c2 - 1);
    std::string info;
    if (fd < 3 || fcntl(fd, F_GETFD) < 0 || !HexDecode(entry.substr(c3 + 1), &info)) continue;
    std::shared_ptr<KernelObject> obj = Rebuild(kind, fd, info);
    if (obj == nullptr) {
      close(fd);  // nothing here refers to it; do not keep what it holds alive
      continue;
    }
    // The object owns the descriptor now; if the value is taken it closes with the object.
    InsertHandleAt(reinterpret_cast<HANDLE>(handle), std::move(obj), true);
  }
}

// Runs when libvyrwin32 is loaded, before the program's main.
__attribute__((constructor)) void InheritAtLoad() { RebuildInheritedHandles(); }

}  // namespace
}  // namespace vyrwin32::process
