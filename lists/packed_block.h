// packed_block.h: what the two packed list blocks (task list, ordered lists) share: the
// leading entry count and the little-endian 32-bit numbers, and the longest name an entry's
// one-byte length can describe.
#ifndef VYR_LISTS_PACKED_BLOCK_H
#define VYR_LISTS_PACKED_BLOCK_H

#include <windows.h>

#include <cstddef>

namespace vyr_block {

// The entry count at the start of every block.
const size_t kCountSize = 4;
// A name's length plus its zero byte must fit the one-byte name length.
const size_t kLongestName = 254;

// A signed 32-bit number, little-endian, whatever the machine's byte order.
inline void PutLong(BYTE* out, LONG value) {
  const DWORD bits = static_cast<DWORD>(value);
  out[0] = static_cast<BYTE>(bits);
  out[1] = static_cast<BYTE>(bits >> 8);
  out[2] = static_cast<BYTE>(bits >> 16);
  out[3] = static_cast<BYTE>(bits >> 24);
}

inline LONG GetLong(const BYTE* in) {
  const DWORD bits = static_cast<DWORD>(in[0]) | (static_cast<DWORD>(in[1]) << 8) |
                     (static_cast<DWORD>(in[2]) << 16) | (static_cast<DWORD>(in[3]) << 24);
  return static_cast<LONG>(bits);
}

}  // namespace vyr_block

#endif
