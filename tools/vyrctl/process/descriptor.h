// descriptor.h: the tools' one owning type for a file descriptor (a pidfd, an epoll set, a
// socket, a /proc folder): closed when it goes, moved but never copied.
#ifndef VYRCTL_PROCESS_DESCRIPTOR_H
#define VYRCTL_PROCESS_DESCRIPTOR_H

#include <unistd.h>

namespace vyrctl {

class Descriptor {
 public:
  Descriptor() noexcept = default;
  // Takes over fd (negative: none).
  explicit Descriptor(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
  ~Descriptor() { Close(); }
  Descriptor(Descriptor&& other) noexcept : fd_(other.Release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up to the caller, who closes it.
  int Release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes what is held and takes over fd.
  void Reset(int fd = -1) noexcept {
    if (fd_ >= 0) close(fd_);
    fd_ = fd < 0 ? -1 : fd;
  }
  void Close() noexcept { Reset(); }

 private:
  int fd_ = -1;
};

}  // namespace vyrctl

#endif
