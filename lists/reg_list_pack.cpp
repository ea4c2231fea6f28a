// reg_list_pack.cpp: the task list's packed block, a flat copy of its entries that another
// process can rebuild the list from.
//
// Block: entry count (signed 32-bit, little-endian), then per entry in list order its start
// order (1 byte), name length (1 byte: the name's bytes plus its zero byte) and the name with
// its zero byte. Entries with an empty name (dropped by CheckList) are not written.
#include <windows.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "VyrWin32Util.h"
#include "lists/packed_block.h"

namespace {

using vyr_block::GetLong;
using vyr_block::HoldsEntries;
using vyr_block::kCountSize;
using vyr_block::kLongestName;
using vyr_block::PutLong;

// Start order and name length.
const size_t kEntryHeadSize = 2;
// Where in an entry\'s head its name length stands.
const size_t kNameLengthAt = 1;
// The block's start order is one byte; an order of 256 is written as the highest it holds.
const WORD kHighestBlockOrder = 255;

}  // namespace

int CVyrRegList::PackList(void*& block, int& size) {
  block = nullptr;
  size = 0;

  // The block's size: the count, then each named entry (dropped entries are left out).
  size_t total = kCountSize;
  LONG count = 0;
  for (DWORD i = 0; i < m_itemCount; ++i) {
    const std::string& name = m_itemNames[i];
    if (name.empty()) continue;
    // Its length would not fit its byte and the block could not be read back.
    if (name.size() > kLongestName) return 0;
    total += kEntryHeadSize + name.size() + 1;
    ++count;
  }

  // Fixed memory: the handle is the block's address.
  HGLOBAL memory = GlobalAlloc(GMEM_ZEROINIT, total);
  if (memory == nullptr) return 0;
  BYTE* out = static_cast<BYTE*>(memory);

  // The count of entries written.
  PutLong(out, count);
  out += kCountSize;

  // The entries; the zero byte after each name comes from the zero-filled allocation.
  for (DWORD i = 0; i < m_itemCount; ++i) {
    const std::string& name = m_itemNames[i];
    if (name.empty()) continue;
    const WORD order = m_startOrders[i];
    out[0] = static_cast<BYTE>(order < kHighestBlockOrder ? order : kHighestBlockOrder);
    out[kNameLengthAt] = static_cast<BYTE>(name.size() + 1);
    std::memcpy(out + kEntryHeadSize, name.data(), name.size());
    out += kEntryHeadSize + name.size() + 1;
  }

  // The block is the caller's now.
  block = memory;
  size = static_cast<int>(total);
  return 1;
}

int CVyrRegList::UnPackList(void* block, int size) {
  if (block == nullptr) return 0;
  const BYTE* const in = static_cast<const BYTE*>(block);

  // The block may come from another process: a size the caller gives bounds every read, and
  // the whole block is checked before the list changes. Without a size the count says how far
  // the block reaches; the count must still fit the list.
  const bool bounded = size > 0;
  const size_t limit = bounded ? static_cast<size_t>(size) : 0;
  if (bounded && limit < kCountSize) return 0;

  const LONG count = GetLong(in);
  if (count < 0 || count > static_cast<LONG>(kCapacity)) return 0;
  if (bounded && !HoldsEntries(in, limit, count, kEntryHeadSize, kNameLengthAt)) return 0;

  // The entries, each name ending at its first zero byte and at the latest after name length
  // bytes.
  const BYTE* entry = in + kCountSize;
  for (DWORD i = 0; i < static_cast<DWORD>(count); ++i) {
    const size_t nameLength = entry[kNameLengthAt];
    const char* name = reinterpret_cast<const char*>(entry + kEntryHeadSize);
    const void* zero = std::memchr(name, 0, nameLength);
    const size_t length =
        zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - name) : nameLength;
    try {
      m_itemNames[i].assign(name, length);
    } catch (const std::bad_alloc&) {
      // The list holds the entries filled so far, and nothing left from before.
      m_itemCount = i;
      return 0;
    } catch (const std::length_error&) {
      m_itemCount = i;
      return 0;
    }
    m_startOrders[i] = entry[0];
    entry += kEntryHeadSize + nameLength;
  }
  m_itemCount = static_cast<DWORD>(count);

  // The run-list flag, the list key and the highest startup order stay as they were.
  return 1;
}

void CVyrRegList::FreeMemory(void* block) { GlobalFree(block); }
