// own_links.cpp: a path walk that follows only the caller's and root's symbolic links.
#include "core/own_links.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <deque>

namespace vyrwin32 {
namespace {

// Linux's own limit of links followed in one path.
constexpr int kMaxLinks = 40;

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(-1); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

void Split(const std::string& path, std::deque<std::string>* parts, bool front) {
  std::deque<std::string> split;
  std::string::size_type at = 0;
  while (at <= path.size()) {
    std::string::size_type end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(at, end - at);
    if (!part.empty()) split.push_back(part);
    at = end + 1;
  }
  // A trailing separator asks for a folder: the walk ends on ".".
  if (!path.empty() && path.back() == '/') split.push_back(".");
  if (front)
    parts->insert(parts->begin(), split.begin(), split.end());
  else
    parts->insert(parts->end(), split.begin(), split.end());
}

// The link at fd (opened O_PATH|O_NOFOLLOW): its text, when it belongs to the caller or root.
bool TrustedLinkText(int fd, std::string* text) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    errno = EACCES;
    return false;
  }
  char buf[4096];
  ssize_t n = readlinkat(fd, "", buf, sizeof buf);
  if (n < 0) return false;
  if (static_cast<size_t>(n) >= sizeof buf) {
    errno = ENAMETOOLONG;
    return false;
  }
  text->assign(buf, static_cast<size_t>(n));
  return true;
}

// The slow walk, component by component.
int Walk(const std::string& path, int flags, mode_t mode) {
  std::deque<std::string> parts;
  Split(path, &parts, false);
  if (parts.empty()) parts.push_back(".");
  Fd dir(open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return -1;
  int links = 0;
  while (!parts.empty()) {
    std::string part = parts.front();
    parts.pop_front();
    const bool last = parts.empty();
    if (last) {
      int fd = openat(dir.get(), part.c_str(), flags | O_NOFOLLOW, mode);
      if (fd >= 0 || errno != ELOOP) return fd;
    }
    Fd at(openat(dir.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (at.get() < 0) return -1;
    struct stat st;
    if (fstat(at.get(), &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
      std::string text;
      if (!TrustedLinkText(at.get(), &text)) return -1;
      if (++links > kMaxLinks) {
        errno = ELOOP;
        return -1;
      }
      if (text.empty()) {
        errno = ENOENT;
        return -1;
      }
      if (text[0] == '/') dir.Reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (dir.get() < 0) return -1;
      std::deque<std::string> target;
      Split(text, &target, false);
      // A link to "/" alone, as the last component, names the root folder itself.
      if (target.empty()) target.push_back(".");
      parts.insert(parts.begin(), target.begin(), target.end());
      continue;
    }
    if (last) {
      // Not a link after all (it changed meanwhile): open it as it is now.
      int fd = openat(dir.get(), part.c_str(), flags | O_NOFOLLOW, mode);
      return fd;
    }
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
    dir.Reset(at.Release());
  }
  errno = ENOENT;
  return -1;
}

}  // namespace

int OpenOwnLinks(const std::string& path, int flags, mode_t mode) {
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  // Most paths hold no link at all: one call settles them.
  struct open_how how = {};
  how.flags = static_cast<unsigned long long>(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_NO_SYMLINKS;
  long fd = syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd >= 0) return static_cast<int>(fd);
  if (errno != ELOOP && errno != ENOSYS && errno != EPERM && errno != EXDEV) return -1;
  return Walk(path, flags, mode);
}

}  // namespace vyrwin32
