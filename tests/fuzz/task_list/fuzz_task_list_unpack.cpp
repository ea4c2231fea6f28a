// Feeds arbitrary bytes, with their true size, to the task list's UnPackList. A refused block
// leaves the list as it was; an accepted one must pack again (unless a name is too long for
// the format) into a block that rebuilds the same list, and that block is a fixed point.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "VyrWin32Util.h"

namespace {

std::vector<std::string> Entries(const CVyrRegList& list) {
  std::vector<std::string> entries;
  for (DWORD i = 1; i <= list.GetItemCount(); ++i) entries.emplace_back(list.GetItem(i));
  return entries;
}

std::vector<std::string> InStartupOrder(const CVyrRegList& list) {
  std::vector<std::string> entries;
  for (DWORD n = 1; n <= list.GetItemCount(); ++n) {
    entries.emplace_back(list.GetItemByStartupOrder(n));
  }
  return entries;
}

// Entries with empty names are not packed.
std::vector<std::string> NonEmpty(const std::vector<std::string>& entries) {
  std::vector<std::string> kept;
  for (const std::string& e : entries) {
    if (!e.empty()) kept.push_back(e);
  }
  return kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 0x7FFFFFFF) return 0;
  // An exact heap copy, so that a read past the block is caught.
  std::unique_ptr<uint8_t[]> block(new uint8_t[size]);
  std::memcpy(block.get(), data, size);

  CVyrRegList list("G1", "17.0");
  const uint8_t seed[] = {1, 0, 0, 0, 7, 5, 'S', 'e', 'e', 'd', 0};
  if (list.UnPackList(const_cast<uint8_t*>(seed), sizeof seed) != 1) std::abort();
  if (list.UnPackList(block.get(), static_cast<int>(size)) != 1) {
    if (Entries(list) != std::vector<std::string>{"Seed"}) std::abort();
    return 0;
  }
  if (list.GetItemCount() > CVyrRegList::kCapacity) std::abort();
  InStartupOrder(list);

  void* packed = nullptr;
  int packedSize = 0;
  if (list.PackList(packed, packedSize) != 1) {
    // Only a name that fills its whole 255-byte field without a zero byte has no packed form.
    bool overlong = false;
    for (const std::string& e : Entries(list)) overlong = overlong || e.size() > 254;
    if (!overlong || packed != nullptr || packedSize != 0) std::abort();
    return 0;
  }
  CVyrRegList first;
  if (first.UnPackList(packed, packedSize) != 1) std::abort();
  if (Entries(first) != NonEmpty(Entries(list))) std::abort();
  void* again = nullptr;
  int againSize = 0;
  if (first.PackList(again, againSize) != 1) std::abort();
  if (againSize != packedSize || std::memcmp(packed, again, static_cast<size_t>(packedSize)) != 0) {
    std::abort();
  }
  CVyrRegList second;
  // Without a size the block is read as its count says; the same list results.
  if (second.UnPackList(again, 0) != 1 || Entries(second) != Entries(first) ||
      InStartupOrder(second) != InStartupOrder(first)) {
    std::abort();
  }
  first.FreeMemory(packed);
  GlobalFree(again);
  return 0;
}
