// reg_list_ex_pack.cpp: the ordered list's packed block, a flat copy of its entries that
// another process can rebuild the list from.
//
// Block: entry count (signed 32-bit, little-endian), then per entry in list order its order
// position (1 byte), order number (signed 32-bit, little-endian, unaligned), name length
// (1 byte: the name's bytes plus its zero byte) and the name with its zero byte.
#include <windows.h>

#include <climits>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "VyrWin32Util.h"
#include "lists/packed_block.h"

namespace {

using vyr_block::GetLong;
using vyr_block::HoldsEntries;
using vyr_block::kCountSize;
using vyr_block::kLongestName;
using vyr_block::PutLong;

// Order position, order number and name length.
const size_t kEntryHeadSize = 6;
// Where in an entry\'s head its name length stands.
const size_t kNameLengthAt = 5;

}  // namespace

int CVyrRegListEx::PackList(void*& block, int& size) {
  block = nullptr;
  size = 0;

  size_t total = kCountSize;
  LONG count = 0;
  for (const std::string& name : m_names) {
    if (name.empty()) continue;
    if (name.size() > kLongestName) return 0;
    total += kEntryHeadSize + name.size() + 1;
    ++count;
  }
  if (total > static_cast<size_t>(INT_MAX)) return 0;

  HGLOBAL memory = GlobalAlloc(GMEM_ZEROINIT, total);
  if (memory == nullptr) return 0;
  // Fixed memory: the handle is the block's address.
  BYTE* out = static_cast<BYTE*>(memory);

  PutLong(out, count);
  out += kCountSize;
  for (size_t i = 0; i < m_names.size(); ++i) {
    const std::string& name = m_names[i];
    if (name.empty()) continue;
    out[0] = m_orderPositions[i];
    PutLong(out + 1, m_orderNums[i]);
    out[kNameLengthAt] = static_cast<BYTE>(name.size() + 1);
    std::memcpy(out + kEntryHeadSize, name.data(), name.size());
    // The zero byte after the name comes from the zero-filled allocation.
    out += kEntryHeadSize + name.size() + 1;
  }

  block = memory;
  size = static_cast<int>(total);
  return 1;
}

int CVyrRegListEx::UnPackList(void* block, int size) {
  if (block == nullptr) return 0;
  const BYTE* const in = static_cast<const BYTE*>(block);

  // The block may come from another process: a size the caller gives bounds every read, and
  // the whole block is checked before the list changes. Without a size the count says how far
  // the block reaches.
  const bool bounded = size > 0;
  const size_t limit = bounded ? static_cast<size_t>(size) : 0;
  if (bounded && limit < kCountSize) return 0;

  const LONG count = GetLong(in);
  if (count < 0) return 0;
  if (bounded && !HoldsEntries(in, limit, count, kEntryHeadSize, kNameLengthAt)) return 0;

  // Filled beside the list and swapped in whole, so that a failure never leaves the three
  // parallel lists of different lengths.
  std::vector<std::string> names;
  std::vector<LONG> orderNums;
  std::vector<BYTE> orderPositions;
  try {
    names.resize(static_cast<size_t>(count));
    orderNums.resize(static_cast<size_t>(count));
    orderPositions.resize(static_cast<size_t>(count));
    const BYTE* entry = in + kCountSize;
    for (size_t i = 0; i < static_cast<size_t>(count); ++i) {
      orderPositions[i] = entry[0];
      orderNums[i] = GetLong(entry + 1);
      const size_t nameLength = entry[kNameLengthAt];
      const char* name = reinterpret_cast<const char*>(entry + kEntryHeadSize);
      // The name ends at its first zero byte, at the latest after name length bytes.
      const void* zero = std::memchr(name, 0, nameLength);
      names[i].assign(name, zero != nullptr ? static_cast<const char*>(zero) - name
                                            : static_cast<std::ptrdiff_t>(nameLength));
      entry += kEntryHeadSize + nameLength;
    }
  } catch (const std::bad_alloc&) {
    return 0;
  } catch (const std::length_error&) {
    return 0;
  }

  m_names.swap(names);
  m_orderNums.swap(orderNums);
  m_orderPositions.swap(orderPositions);
  return 1;
}
