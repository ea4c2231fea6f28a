// owned_handle.h: a kernel-object or file handle that closes itself, for the launch's files,
// events and processes.
#ifndef VYR_REGISTRY_OWNED_HANDLE_H
#define VYR_REGISTRY_OWNED_HANDLE_H

#include <windows.h>

namespace vyr_reg {

// Owns one handle; empty is null or INVALID_HANDLE_VALUE (the two "no handle" values of
// Win32's functions). Move-only.
class Handle {
 public:
  Handle() noexcept = default;
  explicit Handle(HANDLE handle) noexcept : m_handle(handle) {}
  ~Handle() { Close(); }
  Handle(Handle&& other) noexcept : m_handle(other.Release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      Close();
      m_handle = other.Release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // The handle, still owned by this object; null when empty.
  HANDLE get() const noexcept { return IsOpen() ? m_handle : nullptr; }
  bool IsOpen() const noexcept { return m_handle != nullptr && m_handle != INVALID_HANDLE_VALUE; }
  // Gives the handle up to the caller, who closes it; the object is empty afterwards.
  HANDLE Release() noexcept {
    const HANDLE handle = m_handle;
    m_handle = nullptr;
    return handle;
  }
  // Closes the handle, if any. False when CloseHandle failed (GetLastError says why); the
  // object is empty either way.
  bool Close() noexcept {
    if (!IsOpen()) {
      m_handle = nullptr;
      return true;
    }
    const BOOL closed = CloseHandle(m_handle);
    m_handle = nullptr;
    return closed != FALSE;
  }

 private:
  HANDLE m_handle = nullptr;
};

}  // namespace vyr_reg

#endif
