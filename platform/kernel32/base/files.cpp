// files.cpp: files as kernel objects: CreateFileA, ReadFile, WriteFile, the file pointer and
// the attribute query.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/own_links.h"
#include "kernel32/base/base_internal.h"

namespace vyrwin32 {

// Serves Win32 file calls from POSIX descriptors, each owned by a FileObject that sits behind a
// handle and closes its descriptor when the last reference goes. CreateFileA turns access rights
// and disposition into open flags, opens or creates the file, and records which directions were
// granted. The other handle calls first resolve the handle to that object, and reading, writing
// and flushing check the recorded direction before touching the descriptor. The file position is
// the descriptor's own, so ReadFile, WriteFile and SetFilePointer all act on the same one.
// Failures are reported through SetLastError, with errno translated on the way.
FileObject::~FileObject() {
  if (fd_ >= 0) close(fd_);
}

// Encodes the granted access as letters that RebuildInheritedFile parses, so the two must change
// together. A read-write file gives "rw"; one opened with neither right gives an empty string.
std::string FileObject::InheritInfo() const {
  std::string info;
  if (readable_) info += 'r';
  if (writable_) info += 'w';
  return info;
}

// The new object takes ownership of fd and will close it. Letters are searched for in any order,
// and a missing one leaves that direction refused, so an empty info yields a file that can be
// neither read nor written.
std::shared_ptr<KernelObject> RebuildInheritedFile(int fd, const std::string& info) {
  if (fd < 0) return nullptr;
  bool readable = info.find('r') != std::string::npos;
  bool writable = info.find('w') != std::string::npos;
  return std::make_shared<FileObject>(fd, readable, writable);
}

namespace {

// ENOENT is "file not found" when the folder exists and "path not found" when it does not.
DWORD OpenError(int err, const std::string& path) {
  // For "/a/b.txt" the folder checked is "/a". For "/x" the slash is at index 0, where substr
  // would give an empty string, hence the special case for the root. A name with no slash has no
  // folder part to check, so it is simply not found.
  if (err == ENOENT) {
    std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos) return ERROR_FILE_NOT_FOUND;
    std::string dir = slash == 0 ? std::string("/") : path.substr(0, slash);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
    return ERROR_FILE_NOT_FOUND;
  }
  if (err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
  return ErrorFromErrno(err);
}

// The returned shared_ptr keeps the descriptor open for the whole of the caller's operation, even
// if another thread drops the handle meanwhile. Callers only need to return their failure value on
// null, since the error is already set.
std::shared_ptr<FileObject> LookupFile(HANDLE h) {
  std::shared_ptr<FileObject> f = LookupHandleAs<FileObject>(h);
  if (f == nullptr) SetLastError(ERROR_INVALID_HANDLE);
  return f;
}

}  // namespace
}  // namespace vyrwin32

using vyrwin32::FileObject;

extern "C" {

VYRWIN32_API HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                       LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                       DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                                       HANDLE hTemplateFile) {
  (void)dwShareMode;  // POSIX keeps no share modes: every opener may share
  (void)hTemplateFile;
  if (lpFileName == nullptr || lpFileName[0] == '\0') {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  std::string path = vyrwin32::NativePath(lpFileName);

  // These flags decide what ReadFile and WriteFile later allow, separately from the open mode. A
  // request with none of these rights still opens O_RDONLY, because POSIX needs some mode, but the
  // object is marked unreadable and ReadFile refuses it.
  bool readable = (dwDesiredAccess & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0;
  bool writable =
      (dwDesiredAccess & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
  int flags = O_NOCTTY;
  if (readable && writable)
    flags |= O_RDWR;
  else if (writable)
    flags |= O_WRONLY;
  else
    flags |= O_RDONLY;
  // Append-only access: every write lands at the end, as Win32 does for such handles.
  if ((dwDesiredAccess & FILE_APPEND_DATA) != 0 &&
      (dwDesiredAccess & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) == 0)
    flags |= O_APPEND;
  if ((dwFlagsAndAttributes & FILE_FLAG_WRITE_THROUGH) != 0) flags |= O_DSYNC;
  bool inherit = lpSecurityAttributes != nullptr && lpSecurityAttributes->bInheritHandle;
  // Without an inheritable handle the descriptor must close on exec, or every program the process
  // starts would receive it.
  if (!inherit) flags |= O_CLOEXEC;
  // A null DACL asks for no restriction; files still get the ordinary default, 0666 less the
  // umask, never a world-writable mode.
  mode_t mode = (dwFlagsAndAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;

  bool truncate = false, create = false, exclusive = false;
  switch (dwCreationDisposition) {
    case CREATE_NEW:
      create = exclusive = true;
      break;
    case CREATE_ALWAYS:
      create = truncate = true;
      break;
    case OPEN_EXISTING:
      break;
    case OPEN_ALWAYS:
      create = true;
      break;
    case TRUNCATE_EXISTING:
      // Refused before anything is opened, so the existing contents are left untouched.
      if (!writable) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
      }
      truncate = true;
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
  }

  // A file opened to be written or made is never reached through a link of another account
  // (one planted in a folder it controls, for the task's redirect file of a more privileged
  // launcher): such links give ERROR_ACCESS_DENIED.
  const bool guarded = writable || create || truncate;
  // The one combination that takes the plain open is OPEN_EXISTING without any write right.
  auto open_file = [&](int how, mode_t with) {
    return guarded ? vyrwin32::OpenOwnLinks(path, how, with) : open(path.c_str(), how, with);
  };
  // Open what exists first, then create exclusively, so that "it existed" is known for
  // ERROR_ALREADY_EXISTS without a race.
  int fd = -1;
  bool existed = false;
  // If the file is missing at the first open but appears before the exclusive create, the create
  // fails with EEXIST and the next round opens it instead. The bound keeps a name that keeps
  // appearing and vanishing from holding the caller forever.
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (!exclusive) {
      fd = open_file(flags | (truncate ? O_TRUNC : 0), 0);
      if (fd >= 0) {
        existed = true;
        break;
      }
      // Only a missing file that may be created goes on to the create step; OPEN_EXISTING and
      // TRUNCATE_EXISTING stop here with ENOENT.
      if (errno != ENOENT || !create) break;
    }
    fd = open_file(flags | O_CREAT | O_EXCL, mode);
    if (fd >= 0 || errno != EEXIST || exclusive) break;
  }
  if (fd < 0) {
    // Saved at once, since the stat calls below and in OpenError overwrite errno.
    int err = errno;
    DWORD error = err == EEXIST ? ERROR_FILE_EXISTS : vyrwin32::OpenError(err, path);
    // A file named with a separator after it: the name is one no file can have, and an
    // exclusive create finds the file already there.
    if (err == ENOTDIR || err == EISDIR) {
      // With "/tmp/a.txt/" the bare name is "/tmp/a.txt". If that exists and is no folder,
      // CREATE_NEW reports ERROR_FILE_EXISTS and the other dispositions ERROR_INVALID_NAME. The
      // loop stops at one character so that "/" survives.
      std::string bare = path;
      while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
      struct stat st;
      if (bare.size() < path.size() && stat(bare.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        error = exclusive ? ERROR_FILE_EXISTS : ERROR_INVALID_NAME;
    }
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  // POSIX lets a folder be opened for reading, so it has to be turned away here unless backup
  // semantics were asked for. No FileObject owns the descriptor yet, which is why it is closed by
  // hand.
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) &&
      (dwFlagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) == 0) {
    close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }

  HANDLE h = vyrwin32::InsertHandle(std::make_shared<FileObject>(fd, readable, writable), inherit);
  bool reports_existing =
      dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS;
  // Success also sets the last error, so callers of CREATE_ALWAYS and OPEN_ALWAYS can tell a new
  // file from an old one without seeing a stale code.
  SetLastError(reports_existing && existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

VYRWIN32_API BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                                  LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
  if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = 0;
  std::shared_ptr<FileObject> f = vyrwin32::LookupFile(hFile);
  if (f == nullptr) return FALSE;
  if (!f->readable()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (lpBuffer == nullptr && nNumberOfBytesToRead > 0) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  // If fstat fails the descriptor counts as not regular, which limits the call to one successful
  // read.
  struct stat st;
  bool regular = fstat(f->fd(), &st) == 0 && S_ISREG(st.st_mode);
  // An OVERLAPPED on a synchronous handle gives the offset to read at.
  off_t at = -1;
  if (lpOverlapped != nullptr)
    at = static_cast<off_t>((static_cast<uint64_t>(lpOverlapped->u.s.OffsetHigh) << 32) |
                            lpOverlapped->u.s.Offset);
  char* p = static_cast<char*>(lpBuffer);
  DWORD done = 0;
  while (done < nNumberOfBytesToRead) {
    size_t want = nNumberOfBytesToRead - done;
    // A negative offset means no OVERLAPPED was given, and the read uses and advances the shared
    // position. Otherwise pread leaves that position alone until the lseek below.
    ssize_t n = at >= 0 ? pread(f->fd(), p + done, want, at + done) : read(f->fd(), p + done, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastError(vyrwin32::ErrorFromErrno(errno));
      return FALSE;
    }
    // End of file is no error: the call returns TRUE with a short count, or zero.
    if (n == 0) break;
    done += static_cast<DWORD>(n);
    // Pipes and terminals give what they have; only files are read to the full count.
    if (!regular) break;
  }
  // Leaves the position after the bytes transferred, as a synchronous handle does: 40 bytes read
  // at offset 100 leave it at 140.
  if (at >= 0) lseek(f->fd(), at + done, SEEK_SET);
  if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = done;
  return TRUE;
}

VYRWIN32_API BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                                   LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
  if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = 0;
  std::shared_ptr<FileObject> f = vyrwin32::LookupFile(hFile);
  if (f == nullptr) return FALSE;
  if (!f->writable()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (lpBuffer == nullptr && nNumberOfBytesToWrite > 0) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  off_t at = -1;
  if (lpOverlapped != nullptr)
    at = static_cast<off_t>((static_cast<uint64_t>(lpOverlapped->u.s.OffsetHigh) << 32) |
                            lpOverlapped->u.s.Offset);
  const char* p = static_cast<const char*>(lpBuffer);
  DWORD done = 0;
  while (done < nNumberOfBytesToWrite) {
    size_t want = nNumberOfBytesToWrite - done;
    ssize_t n =
        at >= 0 ? pwrite(f->fd(), p + done, want, at + done) : write(f->fd(), p + done, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Earlier rounds may already have written data, so the partial count is reported along with
      // the failure.
      if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = done;
      SetLastError(vyrwin32::ErrorFromErrno(errno));
      return FALSE;
    }
    done += static_cast<DWORD>(n);
  }
  if (at >= 0) lseek(f->fd(), at + done, SEEK_SET);
  if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = done;
  return TRUE;
}

VYRWIN32_API DWORD WINAPI GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
  std::shared_ptr<FileObject> f = vyrwin32::LookupFile(hFile);
  if (f == nullptr) return INVALID_FILE_SIZE;
  struct stat st;
  if (fstat(f->fd(), &st) != 0) {
    SetLastError(vyrwin32::ErrorFromErrno(errno));
    return INVALID_FILE_SIZE;
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (lpFileSizeHigh != nullptr) *lpFileSizeHigh = static_cast<DWORD>(size >> 32);
  // A file of 5368709120 bytes gives a high part of 1 and a low part of 1073741824.
  DWORD low = static_cast<DWORD>(size & 0xFFFFFFFFu);
  // A true size whose low part is all ones is told from a failure by the cleared error.
  if (low == INVALID_FILE_SIZE) SetLastError(ERROR_SUCCESS);
  return low;
}

VYRWIN32_API DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove,
                                         PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod) {
  std::shared_ptr<FileObject> f = vyrwin32::LookupFile(hFile);
  if (f == nullptr) return INVALID_SET_FILE_POINTER;
  // With a high part, both halves form one signed 64-bit distance: high -1 and low -16 join to
  // 0xFFFFFFFFFFFFFFF0, which is -16. The low half goes through uint32_t so that its sign does not
  // spill into the high bits. Without a high part, the 32-bit distance is sign-extended.
  int64_t distance =
      lpDistanceToMoveHigh != nullptr
          ? static_cast<int64_t>(
                (static_cast<uint64_t>(static_cast<uint32_t>(*lpDistanceToMoveHigh)) << 32) |
                static_cast<uint32_t>(lDistanceToMove))
          : static_cast<int64_t>(lDistanceToMove);
  int64_t origin;
  switch (dwMoveMethod) {
    case FILE_BEGIN:
      origin = 0;
      break;
    case FILE_CURRENT:
      origin = lseek(f->fd(), 0, SEEK_CUR);
      break;
    case FILE_END: {
      struct stat st;
      origin = fstat(f->fd(), &st) == 0 ? st.st_size : -1;
      break;
    }
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_SET_FILE_POINTER;
  }
  // Both lseek and fstat signal failure through a negative origin with errno set; a pipe, which
  // has no position, ends here.
  if (origin < 0) {
    SetLastError(vyrwin32::ErrorFromErrno(errno));
    return INVALID_SET_FILE_POINTER;
  }
  // The overflow test comes first so that the sum is only formed when it fits. A negative distance
  // cannot overflow, since origin is at least zero. Landing past the end of the file is allowed.
  if ((distance > 0 && origin > INT64_MAX - distance) || origin + distance < 0) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return INVALID_SET_FILE_POINTER;
  }
  int64_t target = origin + distance;
  // Without a high part the caller can only hold a 32-bit position.
  if (lpDistanceToMoveHigh == nullptr && target > 0xFFFFFFFFLL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  if (lseek(f->fd(), static_cast<off_t>(target), SEEK_SET) < 0) {
    SetLastError(vyrwin32::ErrorFromErrno(errno));
    return INVALID_SET_FILE_POINTER;
  }
  if (lpDistanceToMoveHigh != nullptr)
    *lpDistanceToMoveHigh = static_cast<LONG>(static_cast<uint64_t>(target) >> 32);
  DWORD low = static_cast<DWORD>(static_cast<uint64_t>(target) & 0xFFFFFFFFu);
  if (low == INVALID_SET_FILE_POINTER) SetLastError(ERROR_SUCCESS);
  return low;
}

VYRWIN32_API BOOL WINAPI FlushFileBuffers(HANDLE hFile) {
  std::shared_ptr<FileObject> f = vyrwin32::LookupFile(hFile);
  if (f == nullptr) return FALSE;
  if (!f->writable()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // EINVAL and EROFS mean that the descriptor does not support syncing, as with a pipe, so there
  // is nothing to flush and the call succeeds.
  if (fsync(f->fd()) != 0 && errno != EINVAL && errno != EROFS) {
    SetLastError(vyrwin32::ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

VYRWIN32_API DWORD WINAPI GetFileAttributesA(LPCSTR lpFileName) {
  if (lpFileName == nullptr || lpFileName[0] == '\0') {
    SetLastError(lpFileName == nullptr ? ERROR_INVALID_PARAMETER : ERROR_PATH_NOT_FOUND);
    return INVALID_FILE_ATTRIBUTES;
  }
  std::string path = vyrwin32::NativePath(lpFileName);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    // OpenError repeats the folder check, so a missing file and a missing folder get the same
    // codes here as from CreateFileA.
    SetLastError(vyrwin32::OpenError(errno, path));
    return INVALID_FILE_ATTRIBUTES;
  }
  DWORD attrs = 0;
  if (S_ISDIR(st.st_mode))
    attrs |= FILE_ATTRIBUTE_DIRECTORY;
  else if (S_ISREG(st.st_mode))
    attrs |= FILE_ATTRIBUTE_ARCHIVE;
  else
    attrs |= FILE_ATTRIBUTE_NORMAL;
  // Read-only means that nobody has a write bit: a regular file of mode 0444 gives ARCHIVE and
  // READONLY, one of 0644 just ARCHIVE. NORMAL is valid only on its own, so it is removed when
  // READONLY is added.
  if (!S_ISDIR(st.st_mode) && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
    attrs = (attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL)) | FILE_ATTRIBUTE_READONLY;
  return attrs;
}

}  // extern "C"
