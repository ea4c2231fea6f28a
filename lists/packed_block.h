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

// Whether the first limit bytes of a block hold count entries, each a head of headSize bytes
// whose byte at lengthAt is the name length, followed by that many name bytes. The block may
// come from another process: nothing past limit is read.
inline bool HoldsEntries(const BYTE* in, size_t limit, LONG count, size_t headSize,
                         size_t lengthAt) {
  if (count < 0 || limit < kCountSize) return false;
  // Each entry takes at least its head: a larger count cannot fit, however long the walk.
  if (static_cast<size_t>(count) > (limit - kCountSize) / headSize) return false;
  size_t offset = kCountSize;
  for (LONG i = 0; i < count; ++i) {
    if (limit - offset < headSize) return false;
    const size_t nameLength = in[offset + lengthAt];
    if (limit - offset - headSize < nameLength) return false;
    offset += headSize + nameLength;
  }
  return true;
}

inline LONG GetLong(const BYTE* in) {
  const DWORD bits = static_cast<DWORD>(in[0]) | (static_cast<DWORD>(in[1]) << 8) |
                     (static_cast<DWORD>(in[2]) << 16) | (static_cast<DWORD>(in[3]) << 24);
  return static_cast<LONG>(bits);
}

}  // namespace vyr_block

#endif
