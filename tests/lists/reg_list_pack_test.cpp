// The task list's packed block: exact bytes, rebuilding a list from a block, and blocks that
// are cut short, overlong or malformed.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "VyrWin32Util.h"
#include "support/machine.h"

using namespace vyrtest;

namespace {

// Entries A (start order 3) and BC (start order 1).
const std::vector<BYTE> kExample = {0x02, 0x00, 0x00, 0x00, 0x03, 0x02, 0x41,
                                    0x00, 0x01, 0x03, 0x42, 0x43, 0x00};

class RegListPackTest : public MachineTest {
 protected:
  // A failed ASSERT in this helper leaves the helper but not the calling test, which goes on.
  static void Register(const std::string& name, const char* order) {
    const std::string path = Registered(name);
    ASSERT_TRUE(CreateKeyPath(path));
    ASSERT_TRUE(WriteText(path, "order", order));
  }

  static std::vector<BYTE> Pack(CVyrRegList& list) {
    void* block = nullptr;
    int size = 0;
    EXPECT_EQ(1, list.PackList(block, size));
    std::vector<BYTE> bytes = BlockBytes(block, size);
    // The sizes are compared before FreeMemory, since the block must not be touched after its
    // release.
    EXPECT_EQ(static_cast<SIZE_T>(size), GlobalSize(block));
    list.FreeMemory(block);
    return bytes;
  }

  static std::vector<std::string> Items(const CVyrRegList& list) {
    std::vector<std::string> items;
    for (DWORD i = 1; i <= list.GetItemCount(); ++i) items.emplace_back(list.GetItem(i));
    return items;
  }

  // Unpacks bytes from an exact heap copy of their own, so that a read past them is caught.
  static int UnPack(CVyrRegList& list, const std::vector<BYTE>& bytes, int size) {
    std::vector<BYTE> copy(bytes);
    // An empty vector goes in as null. The size is handed over as given and may disagree with the
    // copy's real length.
    return list.UnPackList(copy.empty() ? nullptr : copy.data(), size);
  }
};

TEST_F(RegListPackTest, EmptyListPacksToTheCountAlone) {
  CVyrRegList list(kGroup);
  EXPECT_EQ((std::vector<BYTE>{0, 0, 0, 0}), Pack(list));
}

TEST_F(RegListPackTest, RegisteredListPacksToTheDocumentedBytes) {
  Register("A", "3");
  Register("BC", "1");
  CVyrRegList list(kGroup);
  ASSERT_EQ(1, list.GetRegList());
  // The block keeps list order, A before BC, although BC starts first; the texts "3" and "1"
  // become single bytes.
  EXPECT_EQ(kExample, Pack(list));
}

TEST_F(RegListPackTest, UnpackedExampleAnswersLikeTheListItCameFrom) {
  // The size argument changes nothing for a well-formed block: exact, larger, or not given.
  for (int size : {13, 14, 4096, 0, -1}) {
    SCOPED_TRACE(size);
    std::vector<BYTE> padded(kExample);
    // The buffer grows to the claimed size, so 4096 really has 4096 bytes behind it. Testing size
    // > 0 keeps -1 from turning into a huge size_t; 0 and -1 leave the 13 bytes as they are.
    padded.resize(std::max<size_t>(padded.size(), size > 0 ? static_cast<size_t>(size) : 0));
    CVyrRegList list(kGroup);
    ASSERT_EQ(1, UnPack(list, padded, size));
    EXPECT_EQ((std::vector<std::string>{"A", "BC"}), Items(list));
    EXPECT_STREQ("BC", list.GetItemByStartupOrder(1));
    EXPECT_STREQ("A", list.GetItemByStartupOrder(2));
    // Unpacking does not work out the highest order from the entries: the block holds 3 and 1, yet
    // a list that has read no registry key still reports 0.
    EXPECT_EQ(0u, list.GetMaxStartupNum());
    EXPECT_EQ(kExample, Pack(list));
  }
}

TEST_F(RegListPackTest, UnpackingReplacesTheEntriesAndKeepsTheListsState) {
  for (const char* name : {"A", "B", "C", "D", "E"}) Register(name, "7");
  CVyrRegList list(kGroup);
  ASSERT_EQ(1, list.GetRegList());
  ASSERT_EQ(1, UnPack(list, kExample, 13));
  EXPECT_EQ((std::vector<std::string>{"A", "BC"}), Items(list));
  EXPECT_EQ(0, list.IsInList("C"));
  // Five tasks filled this place before; with two entries left it must be empty.
  EXPECT_STREQ("", list.GetItemByStartupOrder(3));
  EXPECT_EQ(7u, list.GetMaxStartupNum()) << "the highest order of the registry list stays";
  EXPECT_EQ(0, list.CheckList()) << "still a registered-task list";

  // A list that was only unpacked neither checks nor deletes anything.
  CVyrRegList unpacked(kGroup);
  // The entry names a task registered above, so a mistaken deletion would remove a real key and
  // show in the last check.
  ASSERT_EQ(1, UnPack(unpacked, {1, 0, 0, 0, 1, 2, 'A', 0}, 8));
  EXPECT_EQ(0, unpacked.CheckList());
  EXPECT_EQ(0, unpacked.DelEntriesFromReg());
  EXPECT_TRUE(KeyExists(Registered("A")));
}

TEST_F(RegListPackTest, NamesEndAtTheirFirstZeroByteOrTheirLength) {
  const std::vector<BYTE> block = {3, 0, 0,   0,              // three entries
                                   1, 4, 'A', 0,   'x', 'y',  // "A", then ignored bytes
                                   2, 2, 'B', 'C',            // no zero byte: "BC"
                                   9, 0};                     // length 0: an empty name
  CVyrRegList list(kGroup);
  // The length of 4 carries the reader past 'x' and 'y' to the next entry. Packed lengths differ
  // from those read: A shrinks from 4 to 2, BC grows from 2 to 3.
  ASSERT_EQ(1, UnPack(list, block, static_cast<int>(block.size())));
  EXPECT_EQ((std::vector<std::string>{"A", "BC", ""}), Items(list));
  // Packing writes each name with its zero byte and leaves the empty one out.
  EXPECT_EQ((std::vector<BYTE>{2, 0, 0, 0, 1, 2, 'A', 0, 2, 3, 'B', 'C', 0}), Pack(list));
}

TEST_F(RegListPackTest, BlocksThatDoNotFitTheirSizeOrTheListAreRefused) {
  struct Case {
    const char* what;
    std::vector<BYTE> bytes;
    int size;
  };
  // 0x0401 is 1025, one more than the list holds. The entries are complete, 4 + 1025 * 4 = 4104
  // bytes, so the count is the sole reason to refuse.
  std::vector<BYTE> count1025 = {0x01, 0x04, 0, 0};
  for (int i = 0; i < 1025; ++i) count1025.insert(count1025.end(), {1, 2, 'T', 0});
  // A size of zero or less gives nothing to measure against, so in those cases the count itself
  // must be refused. "name cut off" supplies 8 bytes but claims 7, so the claimed size decides,
  // not the buffer.
  const std::vector<Case> cases = {
      {"size below the count", {2, 0}, 2},
      {"count beyond the size", {2, 0, 0, 0}, 4},
      {"entry head cut off", {1, 0, 0, 0, 1}, 5},
      {"name cut off", {1, 0, 0, 0, 1, 3, 'A', 0}, 7},
      {"second entry cut off", {2, 0, 0, 0, 1, 2, 'A', 0, 1, 2, 'B'}, 11},
      {"example with a size one short", kExample, 12},
      {"negative count", {0xFF, 0xFF, 0xFF, 0xFF}, 4},
      {"negative count, no size", {0xFF, 0xFF, 0xFF, 0xFF}, 0},
      {"huge count, no size", {0xFF, 0xFF, 0xFF, 0x7F}, -5},
      {"count above the capacity", count1025, static_cast<int>(count1025.size())},
      {"count above the capacity, no size", count1025, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CVyrRegList list(kGroup);
    // A first successful unpack leaves a known entry behind, against which the refused block is
    // checked.
    ASSERT_EQ(1, UnPack(list, {1, 0, 0, 0, 4, 4, 'O', 'l', 'd', 0}, 10));
    EXPECT_EQ(0, UnPack(list, c.bytes, c.size));
    // Refused before anything changes.
    EXPECT_EQ((std::vector<std::string>{"Old"}), Items(list));
  }
  CVyrRegList list(kGroup);
  EXPECT_EQ(0, list.UnPackList(nullptr, 0));
}

TEST_F(RegListPackTest, FullListRoundTrips) {
  std::vector<BYTE> block = {0x00, 0x04, 0, 0};  // 1024 entries
  for (int i = 0; i < 1024; ++i) {
    char name[8];
    // Five characters and the zero byte make the 6 that is pushed as the name length.
    std::snprintf(name, sizeof name, "T%04d", i);
    // Orders run down from 255 to 0 four times, so order 0 falls on i = 255, 511, 767 and 1023,
    // and equal orders must be ranked by list order.
    block.push_back(static_cast<BYTE>(255 - i % 256));
    block.push_back(6);
    block.insert(block.end(), name, name + 6);
  }
  CVyrRegList list(kGroup);
  ASSERT_EQ(1, UnPack(list, block, static_cast<int>(block.size())));
  EXPECT_EQ(1024u, list.GetItemCount());
  EXPECT_STREQ("T1023", list.GetItem(1024));
  // Orders 0 come first, in list order.
  EXPECT_STREQ("T0255", list.GetItemByStartupOrder(1));
  EXPECT_STREQ("T0511", list.GetItemByStartupOrder(2));
  EXPECT_EQ(block, Pack(list));
}

TEST_F(RegListPackTest, NameTooLongForTheBlockIsNotPacked) {
  // 255 name bytes without a zero byte: readable, but its length and zero byte need 256.
  std::vector<BYTE> block = {1, 0, 0, 0, 1, 255};
  block.insert(block.end(), 255, 'N');
  CVyrRegList list(kGroup);
  ASSERT_EQ(1, UnPack(list, block, static_cast<int>(block.size())));
  EXPECT_EQ(std::string(255, 'N'), list.GetItem(1));
  // Junk in both out-values shows that a failed PackList resets them and does not just leave them
  // alone.
  void* packed = reinterpret_cast<void*>(1);
  int size = 99;
  EXPECT_EQ(0, list.PackList(packed, size));
  EXPECT_EQ(nullptr, packed);
  EXPECT_EQ(0, size);

  // 254 bytes still fit.
  block = {1, 0, 0, 0, 1, 255};
  // 254 bytes and the zero byte give 255, the highest length one byte can hold.
  block.insert(block.end(), 254, 'N');
  block.push_back(0);
  ASSERT_EQ(1, UnPack(list, block, static_cast<int>(block.size())));
  EXPECT_EQ(block, Pack(list));
}

TEST_F(RegListPackTest, BlocksCanBeReleasedWithGlobalFree) {
  CVyrRegList list(kGroup);
  ASSERT_EQ(1, UnPack(list, kExample, 13));
  void* block = nullptr;
  int size = 0;
  ASSERT_EQ(1, list.PackList(block, size));
  // GlobalFree returns null on success, so a block can be released without the list's FreeMemory,
  // which the Pack helper uses.
  EXPECT_EQ(nullptr, GlobalFree(block));
}

}  // namespace
