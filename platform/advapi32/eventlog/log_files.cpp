// log_files.cpp: the event log's descriptors and file helpers.
#include "advapi32/eventlog/log_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "advapi32/eventlog/log_format.h"
#include "core/core.h"

namespace vyrwin32::eventlog {

// Gives the event log owned descriptors, complete writes, folder syncs, random ids and a sorted
// segment listing. A UniqueFd holds one descriptor or -1, and Release and Reset both leave -1, so
// a descriptor that moves is still closed once. Failed system calls leave errno for LastErrno,
// which has to run before another call changes it.
UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    Reset();
    fd_ = o.Release();
  }
  return *this;
}

int UniqueFd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::Reset() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

DWORD LastErrno(DWORD fallback) {
  DWORD err = ErrorFromErrno(errno);
  return err == ERROR_SUCCESS ? fallback : err;
}

bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    // An interrupted write is retried from the same place; a short one moves p on and the loop
    // writes the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool PwriteAll(int fd, const iovec* iov, int count, off_t offset) {
  size_t want = 0;
  for (int i = 0; i < count; ++i) want += iov[i].iov_len;
  ssize_t n;
  do n = pwritev(fd, iov, count, offset);
  while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  // A partial write is not continued: its bytes stay in the file and the caller sees a failure.
  if (static_cast<size_t>(n) != want) {
    errno = ENOSPC;
    return false;
  }
  return true;
}

bool SyncDir(const std::string& dir) {
  UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.valid() && fsync(fd.get()) == 0;
}

uint64_t NewLogId() {
  uint64_t id = 0;
  if (getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id))
    id = static_cast<uint64_t>(time(nullptr)) ^ (static_cast<uint64_t>(getpid()) << 32);
  return id == 0 ? 1 : id;
}

std::vector<uint32_t> ListSegments(const std::string& dir) {
  std::vector<uint32_t> out;
  DIR* d = opendir(dir.c_str());
  // A folder that cannot be opened looks the same as one without segments.
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    uint32_t first;
    if (ParseSegmentName(e->d_name, &first)) out.push_back(first);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vyrwin32::eventlog
