// status.h: the registry's private status codes.
//
// Functions of the registry's layers return LSTATUS. Besides Win32's codes they pass a few of
// their own between layers; none of these ever reaches a caller of a Reg* function (each layer
// that receives one turns it into a Win32 code or acts on it). They sit in the range of
// application-defined codes, bit 29 set, [kPrivateStatusFirst, kPrivateStatusLast]: Win32
// documents that no system error code has that bit set.
#ifndef VYRWIN32_ADVAPI32_REGISTRY_STATUS_H
#define VYRWIN32_ADVAPI32_REGISTRY_STATUS_H

#include <windows.h>

namespace vyrwin32::reg {

constexpr LSTATUS kPrivateStatusFirst = 0x20000000;
constexpr LSTATUS kPrivateStatusLast = 0x200000ff;

// The map is full: the transaction is retried after the map has grown (ERROR_DISK_FULL when
// it cannot grow).
constexpr LSTATUS kMapFull = kPrivateStatusFirst + 1;
// A write's step changed nothing: its transaction is ended without a commit (so without a
// sync), and the write succeeds. For writes that only needed the store's writer as a lock.
constexpr LSTATUS kNothingWritten = kPrivateStatusFirst + 2;
// A key creation found, under the durable store's writer, that a volatile key it saw on the
// way was gone when it came to write below it: the creation starts over.
constexpr LSTATUS kVanished = kPrivateStatusFirst + 3;

constexpr bool IsPrivateStatus(LSTATUS st) {
  return st >= kPrivateStatusFirst && st <= kPrivateStatusLast;
}

}  // namespace vyrwin32::reg

#endif
