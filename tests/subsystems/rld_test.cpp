// Record-load file records: reading their registry entry and checking dependency files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VyrWin32Util.h"
#include "support/machine.h"
#include "registry/product_tree.h"

using namespace vyrtest;

namespace {

// Checks how a record-load entry gets from the registry into a CVyrRld, how its dependencies are
// matched against files, and what a dump prints. A test writes values under RldPath, opens a
// record on that name and calls ReadReg, which is the step that loads them. CheckDependentRld
// takes a name of its own and also needs HARVELETC to point to the directory that Touch fills.
// Failed key openings are observed as event-log records with the id below.
const DWORD kSysError3 = 0xC0001110;

// Adds a directory for dependency files to the group fixture. SetUp does not put it into
// HARVELETC, so each test that needs the variable sets it, and the unset case can be tested too.
class RldTest : public GroupMachine {
 protected:
  // machine_ comes from the base fixture, so the base SetUp runs before its scratch path is used.
  void SetUp() override {
    GroupMachine::SetUp();
    etc = machine_.scratch() + "/etc";
    std::filesystem::create_directories(etc);
  }
  void Touch(const std::string& name) { vyrtest::WriteFileText(etc + "/" + name, "rld\n"); }

  std::string etc;
};

// ReadReg answers 1 even with no entry open, so its result does not prove that values were loaded.
// The other text getters give an empty string where GetRldName gives null.
TEST_F(RldTest, UnnamedRecordHasANullNameAndReadsNothing) {
  CVyrRld rld;
  EXPECT_EQ(rld.GetRldName(), nullptr);
  EXPECT_EQ(rld.ReadReg(), 1);
  EXPECT_EQ(rld.GetDependendRldCount(), 0u);
  EXPECT_STREQ(rld.GetDependendRldName(1), "");
  EXPECT_STREQ(rld.GetDescription(), "");
  EXPECT_EQ(rld.IsRecommended(), 0);
  EXPECT_EQ(rld.UseRldName(""), 0);
}

TEST_F(RldTest, ReadsDescriptionDependenciesAndRecommendedFlag) {
  const std::string key = RldPath("orders");
  ASSERT_TRUE(SetText(key, "Description", "%HOME% orders", REG_EXPAND_SZ));
  ASSERT_TRUE(SetMulti(key, "DependList", {"base", " items "}));
  // Storing 2 rather than 1 shows that IsRecommended returns the number itself and not a flag
  // reduced to 0 or 1.
  ASSERT_TRUE(SetNumber(key, "Recommended", 2));

  CVyrRld rld("orders");
  ASSERT_STREQ(rld.GetRldName(), "orders");
  EXPECT_STREQ(rld.GetDescription(), "") << "the constructor reads no values";
  rld.ReadReg();
  EXPECT_STREQ(rld.GetDescription(), "%HOME% orders") << "taken unexpanded";
  EXPECT_EQ(rld.IsRecommended(), 2);
  EXPECT_EQ(rld.GetDependendRldCount(), 2u);
  // Positions count from one. With two elements, 0 and 3 lie outside the list and give an empty
  // string, not null.
  EXPECT_STREQ(rld.GetDependendRldName(0), "");
  EXPECT_STREQ(rld.GetDependendRldName(1), "base");
  EXPECT_STREQ(rld.GetDependendRldName(2), " items ") << "kept as stored";
  EXPECT_STREQ(rld.GetDependendRldName(3), "");

  // The list is now base, items, base, items, which puts base at position 3. Code that reads a
  // record twice works with duplicates.
  rld.ReadReg();
  EXPECT_EQ(rld.GetDependendRldCount(), 4u) << "the list reader appends";
  EXPECT_STREQ(rld.GetDependendRldName(3), "base");
}

TEST_F(RldTest, DependListAsTextGivesOneOrNoElement) {
  ASSERT_TRUE(SetText(RldPath("one"), "DependList", "base"));
  ASSERT_TRUE(SetText(RldPath("none"), "DependList", ""));
  CVyrRld one("one");
  one.ReadReg();
  EXPECT_EQ(one.GetDependendRldCount(), 1u);
  CVyrRld none("none");
  none.ReadReg();
  EXPECT_EQ(none.GetDependendRldCount(), 0u);
}

TEST_F(RldTest, MissingEntryIsAlwaysReportedAndKeepsTheFormerOne) {
  ASSERT_TRUE(SetNumber(RldPath("orders"), "Recommended", 1));
  CVyrRld rld("orders");
  // The report carries the error number, the failing call and the full key path; 2 is
  // ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(rld.UseRldName("nothing"), 0);
  EXPECT_STREQ(rld.GetRldName(), "orders");
  const std::vector<Event> reports = EventsWithId(kSysError3);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].strings,
            (std::vector<std::string>{"2", "RegOpenKeyEx", RldPath("nothing")}));
}

TEST_F(RldTest, CheckDependentRldLooksForEachTrimmedNameWithRldAppended) {
  Touch("base.rld");
  Touch("items.rld");
  Touch("old.rld.rld");
  Touch("only.rld");
  SetVar("HARVELETC", etc);
  struct Case {
    std::vector<std::string> depends;
    int result;
  } cases[] = {
      {{}, 1},
      {{"base"}, 1},
      {{" base\t", "  items  "}, 1},
      {{"base", "", "   ", "items"}, 1},  // blank names are skipped
      {{"base", "missing", "items"}, 0},
      {{"old.rld"}, 1},   // the extension is appended even when present
      {{"only.rld"}, 0},  // only.rld.rld does not exist
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "R" + std::to_string(++n);
    // This value creates the key. Without it the row with no dependencies would be an unregistered
    // entry, which gives 0 instead of 1.
    ASSERT_TRUE(SetNumber(RldPath(name), "Recommended", 0));
    if (!c.depends.empty()) {
      ASSERT_TRUE(SetMulti(RldPath(name), "DependList", c.depends));
    }
    // The record has no name, so the entry that is checked can come only from the argument.
    CVyrRld unrelated;
    EXPECT_EQ(unrelated.CheckDependentRld(name), c.result) << "case " << n;
    EXPECT_EQ(unrelated.GetRldName(), nullptr) << "the record it is called on is untouched";
  }
}

// Both failures return 0, but only the missing entry leaves a report. With HARVELETC unset even an
// entry without dependencies fails.
TEST_F(RldTest, CheckDependentRldNeedsHarveletcAndARegisteredFile) {
  ASSERT_TRUE(SetNumber(RldPath("plain"), "Recommended", 0));
  CVyrRld rld;
  EXPECT_EQ(rld.CheckDependentRld("plain"), 0) << "HARVELETC unset";
  EXPECT_TRUE(ReadEvents().empty());

  SetVar("HARVELETC", etc);
  EXPECT_EQ(rld.CheckDependentRld("plain"), 1);
  EXPECT_EQ(rld.CheckDependentRld("unregistered"), 0);
  const std::vector<Event> reports = EventsWithId(kSysError3);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].strings[1], "RegOpenKeyEx");
  EXPECT_EQ(reports[0].strings[2], RldPath("unregistered"));
}

// The record is open on 18.0, yet the check ignores that and looks under 17.0 until
// QUILLMAR40_VERSION names the other branch.
TEST_F(RldTest, CheckDependentRldUsesTheDefaultVersion) {
  Touch("base.rld");
  SetVar("HARVELETC", etc);
  ASSERT_TRUE(SetMulti(RldPath("orders", "18.0"), "DependList", {"base"}));
  CVyrRld rld("orders", "18.0");
  ASSERT_STREQ(rld.GetRldName(), "orders");
  EXPECT_EQ(rld.CheckDependentRld("orders"), 0) << "17.0 has no entry orders";
  SetVar("QUILLMAR40_VERSION", "18.0");
  EXPECT_EQ(rld.CheckDependentRld("orders"), 1);
}

TEST_F(RldTest, DumpWritesRegistryLinesThenTheRecord) {
  const std::string key = RldPath("orders");
  ASSERT_TRUE(SetText(key, "Description", "Order records"));
  ASSERT_TRUE(SetMulti(key, "DependList", {"base", " items"}));
  ASSERT_TRUE(SetNumber(key, "Recommended", 2));
  CVyrRld rld("orders");
  rld.ReadReg();
  rld.Dump(CollectLine);
  const std::vector<std::string> expected = {
      "\nRegistry path for Quillmar.40 Root  = " + std::string(vyr_tree::kProductKey),
      "Registry path for the current group = 17.0\\Default\\Registered recload files",
      "\nEntry Type        = Rld",
      "Recload file name = orders",
      "Description       = Order records",
      "Recommended       = TRUE",
      "\nDependend list has 2 elements",
      " 1) base",
      " 2)  items",
  };
  EXPECT_EQ(DumpLines(), expected);

  DumpLines().clear();
  CVyrRld empty;
  // An unnamed record prints the same lines without the two list elements: 9 - 2 = 7, with the
  // Recommended line still at index 5.
  empty.Dump(CollectLine);
  ASSERT_EQ(DumpLines().size(), 7u);
  EXPECT_EQ(DumpLines()[5], "Recommended       = FALSE");
}

}  // namespace
