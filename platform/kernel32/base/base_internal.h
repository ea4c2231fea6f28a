// base_internal.h: what the base services share with the rest of the platform layer.
//
// Internal to libvyrwin32.so; nothing here is exported.
#ifndef VYRWIN32_KERNEL32_BASE_BASE_INTERNAL_H
#define VYRWIN32_KERNEL32_BASE_BASE_INTERNAL_H

#include <mutex>
#include <string>

#include "core/core.h"

namespace vyrwin32 {

// The value of an environment variable, its name matched without regard to case (an exact
// match wins over one that differs in case). The caller holds EnvironmentLock().
bool LookupEnvironmentLocked(const char* name, std::string* value);

// An open file: the descriptor (closed with the object) and the access it was opened for.
class FileObject : public KernelObject {
 public:
  FileObject(int fd, bool readable, bool writable)
      : fd_(fd), readable_(readable), writable_(writable) {}
  ~FileObject() override;
  FileObject(const FileObject&) = delete;
  FileObject& operator=(const FileObject&) = delete;

  int fd() const { return fd_; }
  bool readable() const { return readable_; }
  bool writable() const { return writable_; }

  int InheritableFd() const override { return fd_; }
  std::string InheritInfo() const override;
  const char* KindName() const override { return "File"; }

 private:
  int fd_;
  bool readable_;
  bool writable_;
};

// Marks the calling thread as one that uses the platform layer, so that the modules' entry
// points get DLL_THREAD_DETACH when it ends.
void NoteThreadUsesModules();

// Called once per ending thread that was noted above: DLL_THREAD_DETACH to every attached
// module.
void RunThreadDetach();

}  // namespace vyrwin32

#endif
