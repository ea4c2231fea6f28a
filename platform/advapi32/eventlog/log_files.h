// log_files.h: the event log's descriptors, mappings, file lock and write helpers.
#ifndef VYRWIN32_ADVAPI32_EVENTLOG_LOG_FILES_H
#define VYRWIN32_ADVAPI32_EVENTLOG_LOG_FILES_H

#include <fcntl.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vyrwin32::eventlog {

// An owned file descriptor, closed when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release();
  void Reset();

 private:
  int fd_ = -1;
};

// A read-only view of the first `size` bytes of a file.
class Mapping {
 public:
  Mapping() = default;
  ~Mapping();
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  // False (errno set) when the file cannot be mapped; an empty size maps nothing.
  bool Map(int fd, size_t size);
  const BYTE* data() const { return static_cast<const BYTE*>(data_); }
  size_t size() const { return size_; }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

// An open-file-description lock on a whole file, released when it goes.
class FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {}
  ~FileLock() { Set(F_UNLCK); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // F_RDLCK, F_WRLCK or F_UNLCK, waiting as long as another process holds it; errno on failure.
  bool Set(short type);

 private:
  int fd_;
  short held_ = F_UNLCK;
};

// The Win32 code of errno, or `fallback` when errno names no failure.
DWORD LastErrno(DWORD fallback = ERROR_GEN_FAILURE);
bool WriteAll(int fd, const void* data, size_t size);
// Writes all of iov at offset; false with errno (ENOSPC for a short write) otherwise.
bool PwriteAll(int fd, const iovec* iov, int count, off_t offset);
bool SyncDir(const std::string& dir);
// A random, non-zero id for a new log or stream.
uint64_t NewLogId();
// The first numbers of the folder's segments, rising.
std::vector<uint32_t> ListSegments(const std::string& dir);

}  // namespace vyrwin32::eventlog

#endif
