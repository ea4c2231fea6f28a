// memory.cpp: GlobalAlloc / LocalAlloc blocks.
//
// Every block is fixed: its handle is its address. A small header in front of it keeps the
// size (for GlobalSize) and a mark that tells our blocks from other pointers.
#include <stdlib.h>
#include <string.h>

#include "kernel32/base/base_internal.h"

namespace {

constexpr uint64_t kLiveMark = 0x56595257424c4b31ull;  // a live block
constexpr uint64_t kDeadMark = 0x56595257424c4b30ull;  // a freed one

struct alignas(16) Header {
  uint64_t mark;
  uint64_t size;
};

void* Allocate(UINT flags, SIZE_T bytes) {
  if (bytes > SIZE_MAX - sizeof(Header)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  void* raw = (flags & GMEM_ZEROINIT) != 0 ? calloc(1, sizeof(Header) + bytes)
                                           : malloc(sizeof(Header) + bytes);
  if (raw == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  Header* h = static_cast<Header*>(raw);
  h->mark = kLiveMark;
  h->size = bytes;
  return h + 1;
}

Header* HeaderOf(void* block) {
  if (block == nullptr || reinterpret_cast<uintptr_t>(block) % alignof(Header) != 0) return nullptr;
  Header* h = static_cast<Header*>(block) - 1;
  return h->mark == kLiveMark ? h : nullptr;
}

// Win32 gives the handle back when it cannot free it.
void* Release(void* block) {
  if (block == nullptr) return nullptr;
  Header* h = HeaderOf(block);
  if (h == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return block;
  }
  h->mark = kDeadMark;
  free(h);
  return nullptr;
}

}  // namespace

extern "C" {

VYRWIN32_API HGLOBAL WINAPI GlobalAlloc(UINT uFlags, SIZE_T dwBytes) {
  return Allocate(uFlags, dwBytes);
}

VYRWIN32_API HGLOBAL WINAPI GlobalFree(HGLOBAL hMem) { return Release(hMem); }

VYRWIN32_API SIZE_T WINAPI GlobalSize(HGLOBAL hMem) {
  Header* h = HeaderOf(hMem);
  if (h == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return h->size;
}

VYRWIN32_API LPVOID WINAPI GlobalLock(HGLOBAL hMem) {
  if (HeaderOf(hMem) == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return hMem;
}

VYRWIN32_API BOOL WINAPI GlobalUnlock(HGLOBAL hMem) {
  // A fixed block has no lock count: "now unlocked" is FALSE with the error cleared.
  if (HeaderOf(hMem) == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return FALSE;
}

VYRWIN32_API HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes) {
  return Allocate(uFlags, uBytes);
}

VYRWIN32_API HLOCAL WINAPI LocalFree(HLOCAL hMem) { return Release(hMem); }

}  // extern "C"
