// Ordered lists: subsystems in shutdown order, registered record-load files, any key's subkeys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VyrWin32Util.h"
#include "support/machine.h"
#include "registry/product_tree.h"

using namespace vyrtest;

namespace {

// Checks the lists that read a key's subkeys and rank them by an order number. Tests create keys
// through the fixture, call GetList, and compare names, order numbers and positions. Positions are
// taken from the text that Dump writes, which Entries parses back, so a change to Dump's layout
// affects most checks here. GetList has to run before the lookups, the filter and the deletion,
// because they work on what it read.
const DWORD kSysError2 = 0xC000110F;
// Reports under this id carry a third string, such as the key's path; those under kSysError2 end
// with the operation.
const DWORD kSysError3 = 0xC0001110;

struct Entry {
  std::string name;
  // The number the entry is ranked by; -1 when neither a stored value nor a default supplies one.
  LONG orderNum;
  // The rank by ascending order number, starting at 1. It is 0 for an entry left unranked, and
  // also where the one-byte count wraps.
  int position;
  // Compares name, number and position, which lets whole vectors of entries be compared.
  bool operator==(const Entry&) const = default;
};

// GoogleTest uses this to print entries when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Entry& e) {
  return out << "{" << e.name << ", " << e.orderNum << ", " << e.position << "}";
}

std::vector<std::string> Names(const CVyrRegListEx& list) {
  std::vector<std::string> names;
  for (DWORD i = 1; i <= list.GetItemCount(); ++i) names.emplace_back(list.GetItem(i));
  return names;
}

// The "Order #" and "Order" columns of each entry, as Dump writes them.
std::vector<Entry> Entries(CVyrRegListEx& list) {
  // The line store is shared across the process, so lines of an earlier dump would be parsed as
  // well.
  DumpLines().clear();
  list.Dump(CollectLine);
  std::vector<Entry> entries;
  for (const std::string& line : DumpLines()) {
    // An empty line ends the block in reading order. The block after it repeats the entries by
    // position.
    if (line.empty()) break;
    char name[256];
    int index = 0, number = 0, position = 0;
    // Requiring four fields skips the headings. The width 255 leaves room for the null, and %s
    // stops at a space, so names containing spaces cannot be parsed here.
    if (std::sscanf(line.c_str(), "%d) %255s (Order #=%d, Order=%d)", &index, name, &number,
                    &position) == 4) {
      entries.push_back({name, number, position});
    }
  }
  return entries;
}

class OrderedListTest : public GroupMachine {
 protected:
  // The example of a version's subsystems: Hub and X without "ShutdownOrder".
  void MakeExampleSubsystems(const std::string& version = "17.0") {
    // Hub has a built-in order number of 90 and X has none, so the two show both outcomes of a
    // missing value.
    ASSERT_TRUE(EnsureKey(SubSystemPath("Hub", version)));
    ASSERT_TRUE(SetNumber(SubSystemPath("Poll40", version), "ShutdownOrder", 5));
    ASSERT_TRUE(EnsureKey(SubSystemPath("X", version)));
    ASSERT_TRUE(SetNumber(SubSystemPath("Y", version), "ShutdownOrder", 90));
  }
};

TEST_F(OrderedListTest, SubSystemListOrdersByShutdownOrderWithDefaults) {
  MakeExampleSubsystems();
  CVyrSubSysList list;
  ASSERT_EQ(list.GetList(), 1);
  // Ascending numbers give the positions: X with -1 is 1, Poll40 with 5 is 2, and Hub and Y tie at
  // 90 and keep their reading order as 3 and 4. The stored 5 takes precedence over Poll40's
  // default of 20.
  EXPECT_EQ(Entries(list),
            (std::vector<Entry>{{"Hub", 90, 3}, {"Poll40", 5, 2}, {"X", -1, 1}, {"Y", 90, 4}}));
  EXPECT_STREQ(list.GetItemByOrder(1), "X");
  EXPECT_EQ(list.GetItemNumByOrder(1), -1);
  EXPECT_STREQ(list.GetItemByOrder(2), "Poll40");
  EXPECT_STREQ(list.GetItemByOrder(3), "Hub");
  EXPECT_STREQ(list.GetItemByOrder(4), "Y");
  EXPECT_EQ(list.GetItemNumByOrder(4), 90);
  EXPECT_STREQ(list.GetItemByOrder(5), "");
  // The same -1 that X really has, so the empty name is what tells a missing position apart.
  EXPECT_EQ(list.GetItemNumByOrder(5), -1);
  EXPECT_STREQ(list.GetItemByOrder(0), "");
  EXPECT_EQ(list.GetMaxOrderNum(), 90);
  EXPECT_EQ(list.GetItemCount(), 4u);
  EXPECT_STREQ(list.GetItem(0), "");
  EXPECT_STREQ(list.GetItem(1), "Hub");
  EXPECT_STREQ(list.GetItem(5), "");
  EXPECT_STREQ(list.GetItem(-1), "");
}

TEST_F(OrderedListTest, PlainListReadsNoOrderValues) {
  MakeExampleSubsystems();
  // Without an order value name, the stored 5 and 90 are ignored and the positions follow the
  // reading order.
  CVyrRegListEx list("SubSystems", "", "");
  ASSERT_EQ(list.GetList(), 1);
  EXPECT_EQ(Entries(list),
            (std::vector<Entry>{{"Hub", -1, 1}, {"Poll40", -1, 2}, {"X", -1, 3}, {"Y", -1, 4}}));
  EXPECT_EQ(list.GetMaxOrderNum(), -1);
}

TEST_F(OrderedListTest, DefaultShutdownOrderIgnoresCase) {
  const char* names[] = {"hub",      "ARCHIVE40", "Store40",  "link40", "Lot40",
                         "Notice40", "engine40",  "Bridge40", "poll40", "Other"};
  for (const char* name : names) ASSERT_TRUE(EnsureKey(SubSystemPath(name)));
  CVyrSubSysList list("", "");
  ASSERT_EQ(list.GetList(), 1);
  std::vector<std::pair<std::string, LONG>> got;
  for (int n = 1; n <= 10; ++n) got.emplace_back(list.GetItemByOrder(n), list.GetItemNumByOrder(n));
  // The built-in numbers decide the ranking, whatever the case of the key names; "Other" has no
  // default and so comes first with -1.
  const std::vector<std::pair<std::string, LONG>> expected = {
      {"Other", -1}, {"poll40", 20}, {"Bridge40", 30}, {"engine40", 40},  {"Notice40", 50},
      {"Lot40", 60}, {"link40", 70}, {"Store40", 75},  {"ARCHIVE40", 80}, {"hub", 90}};
  EXPECT_EQ(got, expected);
  EXPECT_EQ(list.OrderValueName(), "ShutdownOrder");
  EXPECT_EQ(list.DefaultOrderNum("Hub"), 90);
  // The whole name has to match: "Hub" is known, "Hub40" is not.
  EXPECT_EQ(list.DefaultOrderNum("Hub40"), -1);
}

TEST_F(OrderedListTest, OrderNumbersBelowMinusOneAreNotNumbered) {
  // Stored as an unsigned DWORD and read back as a signed number.
  ASSERT_TRUE(SetNumber(SubSystemPath("A"), "ShutdownOrder", static_cast<DWORD>(-5)));
  ASSERT_TRUE(SetNumber(SubSystemPath("B"), "ShutdownOrder", 0x7FFFFFFF));
  ASSERT_TRUE(EnsureKey(SubSystemPath("C")));
  CVyrSubSysList list;
  ASSERT_EQ(list.GetList(), 1);
  // Ranking starts at -1, so A with -5 keeps position 0, while C with -1 gets 1 and B gets 2.
  EXPECT_EQ(Entries(list), (std::vector<Entry>{{"A", -5, 0}, {"B", 0x7FFFFFFF, 2}, {"C", -1, 1}}));
  // Position 0 finds an unranked entry here; with no such entry the same lookup gives an empty
  // name.
  EXPECT_STREQ(list.GetItemByOrder(0), "A");
  EXPECT_EQ(list.GetItemNumByOrder(0), -5);
  EXPECT_EQ(list.GetMaxOrderNum(), 0x7FFFFFFF);
}

TEST_F(OrderedListTest, PositionsAreOneByteAndWrapAfter255) {
  const std::string parent = kProduct + "\\17.0\\Many";
  for (int i = 0; i < 258; ++i) {
    char name[16];
    // Three digits make the order by name equal the order by number, so entry i can be checked by
    // its index.
    std::snprintf(name, sizeof(name), "K%03d", i);
    ASSERT_TRUE(EnsureKey(parent + "\\" + name));
  }
  CVyrRegListEx list("Many", "", "");
  ASSERT_EQ(list.GetList(), 1);
  ASSERT_EQ(list.GetItemCount(), 258u);
  const std::vector<Entry> entries = Entries(list);
  ASSERT_EQ(entries.size(), 258u);
  // Index 254 is the 255th entry. The next would be 256, which wraps to 0, and the one after it
  // 257, which wraps to 1.
  EXPECT_EQ(entries[254].position, 255);
  EXPECT_EQ(entries[255].position, 0);
  EXPECT_EQ(entries[256].position, 1);
  // K000 and K256 both have position 1, and the lookup returns the first match.
  EXPECT_STREQ(list.GetItemByOrder(1), "K000") << "the first entry with position 1";
  EXPECT_STREQ(list.GetItemByOrder(0), "K255");
}

TEST_F(OrderedListTest, GetListAgainStartsFromAnEmptyList) {
  MakeExampleSubsystems();
  CVyrSubSysList list;
  ASSERT_EQ(list.GetList(), 1);
  const std::vector<Entry> first = Entries(list);
  ASSERT_EQ(list.GetList(), 1);
  // Appending would give eight entries here. The group list differs: its GetList adds to what is
  // there.
  EXPECT_EQ(Entries(list), first);
}

TEST_F(OrderedListTest, MissingListKeyGivesAnEmptyListAndIsReported) {
  CVyrKnownRldList list;
  EXPECT_EQ(list.GetList(), 0);
  EXPECT_EQ(list.GetItemCount(), 0u);
  EXPECT_EQ(list.GetMaxOrderNum(), -1);
  const std::vector<Event> reports = EventsWithId(kSysError3);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].strings,
            (std::vector<std::string>{"2", "RegOpenKeyEx",
                                      kProduct + "\\17.0\\Default\\Registered recload files"}));
}

TEST_F(OrderedListTest, KnownRldListListsTheRegisteredFilesOfItsVersion) {
  ASSERT_TRUE(SetNumber(RldPath("base", "18.0"), "Recommended", 1));
  ASSERT_TRUE(SetNumber(RldPath("orders", "18.0"), "Recommended", 0));
  // This file is registered under a different version and must not turn up in the 18.0 list.
  ASSERT_TRUE(SetNumber(RldPath("other"), "Recommended", 0));
  CVyrKnownRldList list("18.0", "");
  ASSERT_EQ(list.GetList(), 1);
  // The "Recommended" numbers 1 and 0 are not order numbers, so both entries keep -1 and their
  // reading order.
  EXPECT_EQ(Entries(list), (std::vector<Entry>{{"base", -1, 1}, {"orders", -1, 2}}));
  EXPECT_EQ(list.IsInList("ORDERS"), 1);
  EXPECT_EQ(list.IsInList("other"), 0);
  EXPECT_EQ(list.IsInList(""), 0);
  EXPECT_EQ(list.ListKeyPath(), kProduct + "\\18.0\\Default\\Registered recload files");
}

TEST_F(OrderedListTest, KeyPathFormListsAnyPathBelowTheMachineRoot) {
  ASSERT_TRUE(EnsureKey("Software\\Elsewhere\\One"));
  ASSERT_TRUE(EnsureKey("Software\\Elsewhere\\Two"));
  // This form takes the path as it stands, without putting the product key or a version in front;
  // the third dump line confirms it.
  CVyrRegListEx list(HKEY_CURRENT_USER, "Software\\Elsewhere");
  ASSERT_EQ(list.GetList(), 1);
  EXPECT_EQ(Names(list), (std::vector<std::string>{"One", "Two"}));
  DumpLines().clear();
  list.Dump(CollectLine);
  ASSERT_GE(DumpLines().size(), 3u);
  EXPECT_EQ(DumpLines()[2], "\nPath to the registry list = Software\\Elsewhere");
}

TEST_F(OrderedListTest, OverlongSubkeyNameEndsTheEnumerationWithAReport) {
  const std::string parent = kProduct + "\\17.0\\Long";
  // 63 characters and the null fill a 64-byte name buffer exactly; the "B" name below is one
  // character longer.
  const std::string fits = "A" + std::string(62, 'a');
  ASSERT_TRUE(EnsureKey(parent + "\\A"));
  ASSERT_TRUE(EnsureKey(parent + "\\" + fits));
  ASSERT_TRUE(EnsureKey(parent + "\\B" + std::string(63, 'x')));  // 64 characters
  ASSERT_TRUE(EnsureKey(parent + "\\C"));
  CVyrRegListEx list("Long", "", "");
  // The result is still 1 although reading stopped at the long name and C was not reached, so the
  // report is the sign of a short list. 234 is ERROR_MORE_DATA.
  EXPECT_EQ(list.GetList(), 1);
  EXPECT_EQ(Names(list), (std::vector<std::string>{"A", fits}));
  const std::vector<Event> reports = EventsWithId(kSysError2);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].strings, (std::vector<std::string>{"234", "RegEnumKeyEx"}));
}

TEST_F(OrderedListTest, FilterRemovesUnusableSubsystemsInMemoryOnly) {
  const std::string program = WriteProgram(Scratch("stop"), {});
  ASSERT_TRUE(SetMulti(SubSystemPath("Alpha"), "ShutdownCommand", {program}));
  ASSERT_TRUE(SetNumber(SubSystemPath("Beta"), "ShutdownOrder", 10));  // no shutdown command
  ASSERT_TRUE(SetMulti(SubSystemPath("Gamma"), "ShutdownCommand", {program}));
  ASSERT_TRUE(SetNumber(SubSystemPath("Gamma"), "ShutdownOrder", 20));
  // The command names a file that does not exist, which makes Delta as unusable as Beta, which has
  // no command.
  ASSERT_TRUE(SetMulti(SubSystemPath("Delta"), "ShutdownCommand", {program + ".gone"}));

  CVyrSubSysList list;
  ASSERT_EQ(list.GetList(), 1);
  ASSERT_EQ(list.GetItemCount(), 4u);
  EXPECT_EQ(list.FilterInvalidSubSystem(), 1);
  // Positions are worked out again after the removal: Gamma was fourth, behind Alpha, Delta and
  // Beta, and is now second.
  EXPECT_EQ(Entries(list), (std::vector<Entry>{{"Alpha", -1, 1}, {"Gamma", 20, 2}}));
  for (const char* name : {"Alpha", "Beta", "Gamma", "Delta"}) {
    EXPECT_TRUE(KeyExists(SubSystemPath(name))) << name;
  }
  EXPECT_TRUE(EventsWithId(kSysError3).empty()) << "filtering reports nothing";
}

TEST_F(OrderedListTest, FilterChecksAgainstTheListsOwnVersion) {
  // Each subsystem is judged by its own version's shutdown commands: one that exists only
  // under the list's version stays, one that is valid only under the default version goes.
  const std::string program = WriteProgram(Scratch("stop"), {});
  ASSERT_TRUE(SetMulti(SubSystemPath("Both", "18.0"), "ShutdownCommand", {program}));
  ASSERT_TRUE(SetMulti(SubSystemPath("Both"), "ShutdownCommand", {program}));
  ASSERT_TRUE(SetMulti(SubSystemPath("Only18", "18.0"), "ShutdownCommand", {program}));
  ASSERT_TRUE(SetMulti(SubSystemPath("ValidIn17", "18.0"), "ShutdownCommand", {program + ".gone"}));
  ASSERT_TRUE(SetMulti(SubSystemPath("ValidIn17"), "ShutdownCommand", {program}));
  CVyrSubSysList list("18.0", "");
  ASSERT_EQ(list.GetList(), 1);
  list.FilterInvalidSubSystem();
  EXPECT_EQ(Names(list), (std::vector<std::string>{"Both", "Only18"}));
}

TEST_F(OrderedListTest, DeleteEntriesNeedsAReadListAndStopsAtTheFirstFailure) {
  const std::string parent = kProduct + "\\17.0\\Doomed";
  ASSERT_TRUE(EnsureKey(parent + "\\A"));
  // RegDeleteKey does not delete a key that has subkeys, so the child makes the deletion of B
  // fail.
  ASSERT_TRUE(EnsureKey(parent + "\\B\\Child"));
  ASSERT_TRUE(EnsureKey(parent + "\\C"));

  CVyrRegListEx fresh("Doomed", "", "");
  // The deletion works through the key that GetList opened, so before GetList it has nothing to
  // work on.
  EXPECT_EQ(fresh.DelEntriesFromReg(), 0) << "no list key is open";

  CVyrRegListEx list("Doomed", "", "");
  ASSERT_EQ(list.GetList(), 1);
  EXPECT_EQ(list.DelEntriesFromReg(), 0);
  EXPECT_FALSE(KeyExists(parent + "\\A"));
  EXPECT_TRUE(KeyExists(parent + "\\B"));
  EXPECT_TRUE(KeyExists(parent + "\\C")) << "later entries are not tried";
  EXPECT_EQ(list.GetItemCount(), 3u) << "the list in memory is unchanged";
  EXPECT_TRUE(ReadEvents().empty());

  ASSERT_TRUE(RegDeleteKeyA(HKEY_LOCAL_MACHINE, (parent + "\\B\\Child").c_str()) == ERROR_SUCCESS);
  // The list must be read again, because the one in memory still names A, which is already gone.
  ASSERT_EQ(list.GetList(), 1);
  EXPECT_EQ(list.DelEntriesFromReg(), 1);
  EXPECT_FALSE(KeyExists(parent + "\\B"));
  EXPECT_FALSE(KeyExists(parent + "\\C"));
}

TEST_F(OrderedListTest, DumpWritesBothBlocks) {
  MakeExampleSubsystems();
  CVyrSubSysList list;
  ASSERT_EQ(list.GetList(), 1);
  DumpLines().clear();
  list.Dump(CollectLine);
  // The first block follows the reading order and shows each position; the second, after the empty
  // string, follows the positions. The leading newlines belong to their heading's string, so they
  // add no elements.
  const std::vector<std::string> expected = {
      "\nRegistry path for Quillmar.40 Root  = " + std::string(vyr_tree::kProductKey),
      "Registry path for the current group = 17.0\\G1",
      "\nPath to the registry list = " + vyr_tree::SubSystemsPath("17.0"),
      "\nNumber of SubKeys read = 4",
      "  1) Hub                   (Order #=90, Order=3)",
      "  2) Poll40                (Order #=5, Order=2)",
      "  3) X                     (Order #=-1, Order=1)",
      "  4) Y                     (Order #=90, Order=4)",
      "",
      "  1) X                     (Order #=-1)",
      "  2) Poll40                (Order #=5)",
      "  3) Hub                   (Order #=90)",
      "  4) Y                     (Order #=90)",
  };
  EXPECT_EQ(DumpLines(), expected);
}

}  // namespace
