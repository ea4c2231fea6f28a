// The ordered list's packed block: exact bytes, round trips and blocks that lie.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "VyrWin32Util.h"
#include "support/machine.h"

using namespace vyrtest;

namespace {

using Bytes = std::vector<BYTE>;

// Both out-values start with junk, pointer 1 and size -1, so PackList has to set them itself. A
// null block comes back as empty bytes. GlobalFree returns null on success, so the block must be
// global memory that the caller may release.
Bytes Pack(CVyrRegListEx& list) {
  void* block = reinterpret_cast<void*>(1);
  int size = -1;
  EXPECT_EQ(list.PackList(block, size), 1);
  if (block == nullptr) return {};
  const BYTE* bytes = static_cast<const BYTE*>(block);
  Bytes copy(bytes, bytes + size);
  EXPECT_EQ(GlobalFree(block), nullptr);
  return copy;
}

// The size is passed apart from the bytes so that a test can claim more or less than the block
// holds.
int Unpack(CVyrRegListEx& list, Bytes bytes, int size) {
  // A heap copy of exactly the given bytes, so that any read past them is caught.
  std::unique_ptr<BYTE[]> block(new BYTE[bytes.size() == 0 ? 1 : bytes.size()]);
  if (!bytes.empty()) std::memcpy(block.get(), bytes.data(), bytes.size());
  return list.UnPackList(block.get(), size);
}

int Unpack(CVyrRegListEx& list, const Bytes& bytes) {
  return Unpack(list, bytes, static_cast<int>(bytes.size()));
}

// One row does not describe one entry: name is the entry at list index i, while orderNum and
// byOrder belong to whichever entry holds position i.
struct Entry {
  std::string name;
  LONG orderNum;
  std::string byOrder;
  bool operator==(const Entry&) const = default;
};

std::vector<Entry> Entries(const CVyrRegListEx& list) {
  std::vector<Entry> entries;
  // The walk stops at the item count, so higher positions are not seen. In kAbBlock the lone entry
  // sits at position 2, which gives the row {"AB", -1, ""}; tests ask for such positions
  // separately.
  for (int i = 1; i <= static_cast<int>(list.GetItemCount()); ++i) {
    entries.push_back({list.GetItem(i), list.GetItemNumByOrder(i), list.GetItemByOrder(i)});
  }
  return entries;
}

// A little-endian count of 1, then the entry: position 2, number -1 in four bytes, name length 3
// with the zero byte counted, and the name.
const Bytes kAbBlock = {0x01, 0x00, 0x00, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x03, 'A', 'B', 0x00};

// Three entries: "One" at position 2 with number 7, "Two" at 1 with -1, "Z" at 3 with 90.
Bytes ThreeEntries() {
  // The block has 32 bytes, with entries at offsets 4, 14 and 24. The refusal cases below cut and
  // patch it by offset, so a change here moves their targets.
  return {0x03, 0x00, 0x00, 0x00, 0x02, 0x07, 0x00, 0x00, 0x00, 0x04, 'O',
          'n',  'e',  0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x04, 'T',  'w',
          'o',  0x00, 0x03, 0x5A, 0x00, 0x00, 0x00, 0x02, 'Z',  0x00};
}

class OrderedPackTest : public GroupMachine {};

TEST_F(OrderedPackTest, EmptyListPacksToTheCountAlone) {
  CVyrRegListEx list;
  EXPECT_EQ(Pack(list), (Bytes{0, 0, 0, 0}));
}

TEST_F(OrderedPackTest, BlockBytesAreTheDocumentedLayout) {
  CVyrRegListEx list;
  ASSERT_EQ(Unpack(list, kAbBlock), 1);
  EXPECT_EQ(list.GetItemCount(), 1u);
  EXPECT_STREQ(list.GetItem(1), "AB");
  EXPECT_STREQ(list.GetItemByOrder(2), "AB") << "positions are taken as they are";
  EXPECT_EQ(list.GetItemNumByOrder(2), -1);
  EXPECT_EQ(Pack(list), kAbBlock);
}

TEST_F(OrderedPackTest, SubsystemListPacksToExactBytesAndRebuildsElsewhere) {
  ASSERT_TRUE(EnsureKey(SubSystemPath("Hub")));
  ASSERT_TRUE(SetNumber(SubSystemPath("Poll40"), "ShutdownOrder", 5));
  ASSERT_TRUE(EnsureKey(SubSystemPath("X")));
  CVyrSubSysList list;
  ASSERT_EQ(list.GetList(), 1);
  const Bytes block = Pack(list);
  // Entries stay in list order while the position byte ranks them by number: X with -1 is 1,
  // Poll40 with 5 is 2, Hub with 90 (0x5A) is 3.
  const Bytes expected = {0x03, 0x00, 0x00, 0x00, 0x03, 0x5A, 0x00, 0x00, 0x00, 0x04, 'H', 'u',
                          'b',  0x00, 0x02, 0x05, 0x00, 0x00, 0x00, 0x07, 'P',  'o',  'l', 'l',
                          '4',  '0',  0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 'X',  0x00};
  EXPECT_EQ(block, expected);

  CVyrRegListEx copy;
  ASSERT_EQ(Unpack(copy, block), 1);
  EXPECT_EQ(Entries(copy), Entries(list));
  // The copy has read no registry key, so its highest number has to come from the unpacked
  // entries.
  EXPECT_EQ(copy.GetMaxOrderNum(), 90);
  EXPECT_STREQ(copy.GetItemByOrder(1), "X");
}

TEST_F(OrderedPackTest, EntriesWithEmptyNamesAreLeftOut) {
  // The first name has length 1, just its zero byte. Unpacking still counts the entry; packing
  // drops it, lowers the count to 1 and leaves Q at position 2.
  const Bytes withEmpty = {0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01,
                           0x00, 0x02, 0x03, 0x00, 0x00, 0x00, 0x02, 'Q',  0x00};
  CVyrRegListEx list;
  ASSERT_EQ(Unpack(list, withEmpty), 1);
  ASSERT_EQ(list.GetItemCount(), 2u);
  EXPECT_STREQ(list.GetItem(1), "");
  EXPECT_EQ(Pack(list),
            (Bytes{0x01, 0x00, 0x00, 0x00, 0x02, 0x03, 0x00, 0x00, 0x00, 0x02, 'Q', 0x00}));
}

TEST_F(OrderedPackTest, UnpackReplacesTheWholeList) {
  CVyrRegListEx list;
  Bytes five = {0x05, 0x00, 0x00, 0x00};
  for (char c : std::string("abcde")) {
    const Bytes entry = {0x01, 0x00, 0x00, 0x00, 0x00, 0x02, static_cast<BYTE>(c), 0x00};
    five.insert(five.end(), entry.begin(), entry.end());
  }
  ASSERT_EQ(Unpack(list, five), 1);
  ASSERT_EQ(list.GetItemCount(), 5u);
  Bytes two(kAbBlock);
  two[0] = 0x02;
  two.insert(two.end(), {0x07, 0x01, 0x00, 0x00, 0x00, 0x02, 'C', 0x00});
  ASSERT_EQ(Unpack(list, two), 1);
  // Position 1, shared by the five old entries, is now empty, hence "" and -1 in the first row.
  // The -1 in the second row is AB's own number, found at position 2.
  EXPECT_EQ(Entries(list), (std::vector<Entry>{{"AB", -1, ""}, {"C", -1, "AB"}}));
  EXPECT_STREQ(list.GetItemByOrder(7), "C");
  EXPECT_EQ(list.GetItemNumByOrder(7), 1);
}

TEST_F(OrderedPackTest, NamesEndAtTheirFirstZeroByteOrTheirLength) {
  // The length, not the zero byte, leads to the next entry: "a" ends at its first zero, yet four
  // name bytes are consumed. "cd" ends with the block and brings no zero byte.
  const Bytes block = {0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x04, 'a',
                       0x00, 'b',  0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 'c',  'd'};
  CVyrRegListEx list;
  ASSERT_EQ(Unpack(list, block), 1);
  EXPECT_STREQ(list.GetItem(1), "a");
  EXPECT_STREQ(list.GetItem(2), "cd");
}

TEST_F(OrderedPackTest, NameTooLongForTheFormatIsNotPackedTruncated) {
  Bytes block = {0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0xFF};
  block.resize(block.size() + 255, 'n');  // no zero byte among the 255
  CVyrRegListEx list;
  ASSERT_EQ(Unpack(list, block), 1);
  ASSERT_EQ(std::strlen(list.GetItem(1)), 255u);
  // Reading accepts 255 name bytes, but packing adds a zero byte, and a length of 256 does not fit
  // one byte. PackList must then fail and clear both junk values.
  void* packed = reinterpret_cast<void*>(1);
  int size = 99;
  EXPECT_EQ(list.PackList(packed, size), 0);
  EXPECT_EQ(packed, nullptr);
  EXPECT_EQ(size, 0);

  // 254 bytes and the zero byte still fit the one-byte name length.
  block[9] = 0xFF;
  block.back() = 0x00;
  ASSERT_EQ(Unpack(list, block), 1);
  ASSERT_EQ(std::strlen(list.GetItem(1)), 254u);
  EXPECT_EQ(Pack(list), block);
}

TEST_F(OrderedPackTest, SizeArgumentDoesNotChangeHowAWellFormedBlockReads) {
  const Bytes block = ThreeEntries();
  CVyrRegListEx reference;
  ASSERT_EQ(Unpack(reference, block), 1);
  Bytes padded(block);
  // The extra bytes lie after the last counted entry and must be ignored. With a size of zero or
  // less, the count and the name lengths alone steer the reading.
  padded.resize(block.size() + 50, 0xEE);
  for (int size :
       {static_cast<int>(block.size()), static_cast<int>(padded.size()), 0, -1, -100000}) {
    CVyrRegListEx list;
    EXPECT_EQ(Unpack(list, padded, size), 1) << size;
    EXPECT_EQ(Entries(list), Entries(reference)) << size;
  }
}

TEST_F(OrderedPackTest, BlocksThatRunPastTheirSizeAreRefusedAndChangeNothing) {
  const Bytes good = ThreeEntries();
  struct Case {
    const char* what;
    Bytes bytes;
    int size;
  } cases[] = {
      {"size below the count", {0x00, 0x00, 0x00}, 3},
      {"negative count", {0xFF, 0xFF, 0xFF, 0xFF}, 4},
      {"negative count, size unknown", {0xFE, 0xFF, 0xFF, 0xFF}, 0},
      {"huge count", {0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0, 0, 0}, 10},
      {"one entry too many",
       [&] {
         Bytes b(good);
         b[0] = 4;
         return b;
       }(),
       static_cast<int>(good.size())},
      {"last name cut", good, static_cast<int>(good.size()) - 1},
      {"last entry head cut", Bytes(good.begin(), good.begin() + 27), 27},
      {"name length past the end",
       [&] {
         Bytes b(good);
         // Offset 29 is the name length of "Z". A length of 3 would take offsets 30 to 32, one
         // past the last byte at 31.
         b[29] = 3;
         return b;
       }(),
       static_cast<int>(good.size())},
      {"size smaller than the bytes", good, 20},
  };
  for (const Case& c : cases) {
    CVyrRegListEx list;
    // The list starts with a known entry, so a refusal that had already cleared or partly filled
    // it would show.
    ASSERT_EQ(Unpack(list, kAbBlock), 1);
    EXPECT_EQ(Unpack(list, c.bytes, c.size), 0) << c.what;
    EXPECT_EQ(Entries(list), (std::vector<Entry>{{"AB", -1, ""}})) << c.what;
  }
  CVyrRegListEx list;
  EXPECT_EQ(list.UnPackList(nullptr, 100), 0);
  EXPECT_EQ(list.UnPackList(nullptr, 0), 0);
}

TEST_F(OrderedPackTest, UnpackedListKeepsItsKeyFields) {
  CVyrKnownRldList list;
  ASSERT_EQ(Unpack(list, kAbBlock), 1);
  EXPECT_EQ(list.DelEntriesFromReg(), 0) << "no list key was opened";
  EXPECT_EQ(list.ListKeyPath(), kProduct + "\\17.0\\Default\\Registered recload files");
}

}  // namespace
