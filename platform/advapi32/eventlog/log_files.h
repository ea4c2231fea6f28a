// log_files.h: the event log's descriptors and file helpers.
#ifndef VYRWIN32_ADVAPI32_EVENTLOG_LOG_FILES_H
#define VYRWIN32_ADVAPI32_EVENTLOG_LOG_FILES_H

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
