// core.h: what every area of the platform layer shares.
//
// - the kernel handle table (files, processes, threads, events): one process-wide,
//   thread-safe table mapping HANDLE values to reference-counted objects;
// - the thread's last error;
// - the emulated machine: its folder (VYRWIN32_ROOT) and boot identity (VYRWIN32_BOOT_ID);
// - the process environment's lock, a snapshot of it and reading settings under it;
// - path translation (both '\' and '/' separate) and errno-to-Win32 error mapping.
//
// Internal to libvyrwin32.so; nothing here is exported.
#ifndef VYRWIN32_CORE_CORE_H
#define VYRWIN32_CORE_CORE_H

#include <windows.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vyrwin32 {

// A kernel object reachable through a HANDLE. The object lives as long as some handle (or
// some caller holding a shared_ptr obtained from the table) refers to it; its destructor
// releases what it holds (descriptors, locks).
class KernelObject {
 public:
  virtual ~KernelObject() = default;
  // The descriptor a child process receives when this handle is inherited, or -1 when the
  // object has no descriptor to hand on.
  virtual int InheritableFd() const { return -1; }
  // What a child needs besides the descriptor to rebuild this object from an inherited handle
  // (for example an event's name); passed to the kind's Rebuild function below.
  virtual std::string InheritInfo() const { return std::string(); }
  // A short name of the object's kind ("File", "Process", "Event", ...), for diagnostics.
  virtual const char* KindName() const = 0;
};

// Enters obj into the table and returns its new handle: a non-zero multiple of 4 that fits in
// 32 bits and is never handed out twice in the life of the process, so a closed handle stays
// invalid.
HANDLE InsertHandle(std::shared_ptr<KernelObject> obj, bool inheritable);

// Enters obj at a given handle value (used when a process rebuilds the handles it inherited).
// Fails when the value is taken or not a valid handle value.
bool InsertHandleAt(HANDLE h, std::shared_ptr<KernelObject> obj, bool inheritable);

// The object behind h, or null for a value that is not an open handle (0, -1, closed).
std::shared_ptr<KernelObject> LookupHandle(HANDLE h);

template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE h) {
  return std::dynamic_pointer_cast<T>(LookupHandle(h));
}

// Removes h from the table; false when h was not open. The object is destroyed once the
// last shared_ptr to it is gone.
bool RemoveHandle(HANDLE h);

// RemoveHandle for a handle whose object is of the given kind (KindName()) only; false, and
// nothing removed, for another kind.
bool RemoveHandleOfKind(HANDLE h, const char* kind);

// Whether the handle is inheritable, and changing it (false when h is not open).
bool GetHandleInheritable(HANDLE h, bool* inheritable);
bool SetHandleInheritable(HANDLE h, bool inheritable);

// A snapshot of the inheritable handles, for process creation.
std::vector<std::pair<HANDLE, std::shared_ptr<KernelObject>>> InheritableHandles();

// Rebuilding inherited handles in a child process: the kinds that can be inherited implement
// these (kernel32/base for "File", kernel32/process for "Event"); process start-up in the child
// calls them with the descriptor it received and the parent's InheritInfo() text, and enters
// the result at the inherited handle value. Null means the object cannot be rebuilt.
std::shared_ptr<KernelObject> RebuildInheritedFile(int fd, const std::string& info);
std::shared_ptr<KernelObject> RebuildInheritedEvent(int fd, const std::string& info);

// The machine's folder: VYRWIN32_ROOT, else /var/lib/vyrwin32 for root, else
// $XDG_STATE_HOME/vyrwin32 (~/.local/state/vyrwin32). Read from the environment on every call,
// so that a process that changes VYRWIN32_ROOT moves to another machine. Created (with its
// parents) when missing, and checked (core/machine_access.h); an empty result means it could
// not be created (errno set) or is refused to this account (errno EACCES).
std::string MachineRoot();

// A folder below the machine's folder ("registry", "objects", "eventlog", ...), checked, and
// made by the machine's owner with the mode of the access model when missing; empty on failure
// (errno set, EACCES for a refused folder or an account that may not make it).
std::string MachineSubdir(const char* name);

// The machine's boot identity: VYRWIN32_BOOT_ID (read at every call), else the kernel's boot
// id (read once per process). A change of it is a restart of the machine.
std::string BootId();

// A Win32 path as a POSIX path: every '\' becomes '/'. A null path gives the empty text.
std::string NativePath(const char* path);

// The Win32 error code for an errno value (ENOENT -> ERROR_FILE_NOT_FOUND, ...).
DWORD ErrorFromErrno(int err);

// The process environment. EnvironmentLock() serialises every read and change of environ in
// the platform layer (the environment functions hold it, and so do the readers below), since
// libc may move the array while another thread walks it.
std::mutex& EnvironmentLock();
// A copy of environ ("NAME=value" entries, in order) taken under the lock: what a child
// process is given.
std::vector<std::string> EnvironmentSnapshot();
// A count that moves on at every change of the environment made through the platform
// (SetEnvironmentVariableA) and in a forked child. A reader of a setting on a hot path keeps
// what it read while the count stays the same (the registry's machine folder and boot id): a
// change made behind the platform's back, with the C library's setenv or putenv, is seen once
// the count next moves.
uint64_t EnvironmentGeneration();
// Moves the count on; called after each change (with or without the environment's lock).
void EnvironmentChanged();
// The value of a variable, its name matched exactly (as the platform's own settings are);
// false when it is not set.
bool EnvironmentValue(const char* name, std::string* value);
// The value of a platform setting (VYRWIN32_...), empty when unset.
std::string Setting(const char* name);

// Creates a folder and its parents with the given mode; true when it exists afterwards.
bool MakeDirs(const std::string& path, unsigned mode);

}  // namespace vyrwin32

#endif
