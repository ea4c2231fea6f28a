// Feeds arbitrary bytes, with their true size, to the ordered list's UnPackList. A block it
// accepts must pack again (unless a name is too long for the format) into a block that
// rebuilds the same list.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "VyrWin32Util.h"

namespace {

bool SameEntries(const CVyrRegListEx& a, const CVyrRegListEx& b) {
  if (a.GetItemCount() != b.GetItemCount()) return false;
  for (int i = 1; i <= static_cast<int>(a.GetItemCount()); ++i) {
    if (std::strcmp(a.GetItem(i), b.GetItem(i)) != 0) return false;
  }
  for (int n = 0; n < 256; ++n) {
    if (std::strcmp(a.GetItemByOrder(n), b.GetItemByOrder(n)) != 0) return false;
    if (a.GetItemNumByOrder(n) != b.GetItemNumByOrder(n)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 0x7FFFFFFF) return 0;
  // An exact heap copy, so that a read past the block is caught.
  std::unique_ptr<uint8_t[]> block(new uint8_t[size]);
  std::memcpy(block.get(), data, size);

  CVyrRegListEx list;
  if (list.UnPackList(block.get(), static_cast<int>(size)) != 1) return 0;

  void* packed = nullptr;
  int packedSize = 0;
  if (list.PackList(packed, packedSize) != 1) {
    // Only a name that fills its whole 255-byte field without a zero byte has no packed form.
    bool overlong = false;
    for (int i = 1; i <= static_cast<int>(list.GetItemCount()); ++i) {
      overlong = overlong || std::strlen(list.GetItem(i)) > 254;
    }
    if (!overlong || packed != nullptr || packedSize != 0) std::abort();
    return 0;
  }
  CVyrRegListEx first;
  if (first.UnPackList(packed, packedSize) != 1) std::abort();
  void* again = nullptr;
  int againSize = 0;
  if (first.PackList(again, againSize) != 1) std::abort();
  // Packing drops entries with empty names; after that the block is a fixed point.
  if (againSize != packedSize || std::memcmp(packed, again, static_cast<size_t>(packedSize)) != 0) {
    std::abort();
  }
  CVyrRegListEx second;
  if (second.UnPackList(again, againSize) != 1 || !SameEntries(first, second)) std::abort();
  GlobalFree(packed);
  GlobalFree(again);
  return 0;
}
