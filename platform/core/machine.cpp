// machine.cpp: the emulated machine's boot identity, folder making, paths and errno mapping.
// (The machine's folder itself, with its access checks, is machine_access.cpp's.)
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "core/core.h"

namespace vyrwin32 {

// Creates folders, reads the boot's identity, turns backslashes into slashes and maps errno values
// to Win32 codes, keeping no state between calls. OpenMachine and UserStoreFolder make missing
// parent folders through MakeDirs, and they report failed system calls by passing errno to
// ErrorFromErrno.
bool MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  std::string::size_type slash = path.find_last_of('/');
  // Parents come first, with 0755 whatever mode was asked for: for /a/b/c with only /a present,
  // the recursion makes /a/b, then the mkdir below makes c with the caller's mode.
  if (slash != std::string::npos && slash > 0 && !MakeDirs(path.substr(0, slash), 0755))
    return false;
  if (mkdir(path.c_str(), mode) == 0) return true;
  // Another process may have made the path since the stat above, so EEXIST is success if a folder
  // is there now.
  return errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string BootId() {
  if (const char* b = getenv("VYRWIN32_BOOT_ID"); b != nullptr && *b != '\0') return b;
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  // A failed open or read leaves id empty, so callers get a non-empty string either way.
  return id.empty() ? std::string("unknown-boot") : id;
}

std::string NativePath(const char* path) {
  if (path == nullptr) return std::string();
  std::string p(path);
  for (char& c : p)
    if (c == '\\') c = '/';
  return p;
}

// Several errno values share one code, so the mapping cannot be reversed.
DWORD ErrorFromErrno(int err) {
  switch (err) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case EAGAIN:
      return ERROR_LOCK_VIOLATION;
    case EBUSY:
      return ERROR_BUSY;
    case ENOEXEC:
      return ERROR_BAD_EXE_FORMAT;
    case ESRCH:
      return ERROR_INVALID_PARAMETER;
    case EPIPE:
      return ERROR_BROKEN_PIPE;
    case ELOOP:
      return ERROR_CANT_RESOLVE_FILENAME;
    case ENOSYS:
    case ENOTSUP:
      return ERROR_NOT_SUPPORTED;
    case EFAULT:
      return ERROR_NOACCESS;
    case ETIMEDOUT:
      return ERROR_TIMEOUT;
    case EIO:
      return ERROR_GEN_FAILURE;
    // Unlisted errors still become a failure, never ERROR_SUCCESS.
    default:
      return ERROR_GEN_FAILURE;
  }
}

}  // namespace vyrwin32
