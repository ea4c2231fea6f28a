// The group list: groups of a version with their ids, the membership library loaded from the
// common-files folder the Setup key names, and its answers. The loaded library is kept for the
// process, so each test needs a process of its own (as CTest runs them).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "VyrWin32Util.h"
#include "support/machine.h"
#include "registry/product_tree.h"

using namespace vyrtest;

namespace {

using vyr_tree::kSetupKey;
// Checks CVyrGroupList against a registry that the fixture fills with two groups and a subsystems
// key. For the membership tests, a Setup value leads the list to the module, environment variables
// decide the module's answers, and the module logs its calls to a file that LogLines reads back. A
// test therefore sees both which groups were listed and which questions were asked. The Setup
// value and the variables have to be in place before GetList runs.
const std::string kModuleDir = VYR_MEMBERSHIP_DIR;

// The module's file as the module itself reports it: the path it was loaded by on Linux
// (dladdr), the loader's full path of the file on Windows (GetModuleFileNameA), where doubled
// separators are gone.
std::string LoadedAs(const std::string& path) {
#ifdef _WIN32
  return FullPath(path);
#else
  return path;
#endif
}

class GroupListTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // The module reads these variables at each call, so values left in the process environment
    // would change its answers.
    vyrtest::UnsetEnv("VYR_MEMBERS_QUERY0");
    vyrtest::UnsetEnv("VYR_MEMBERS_QUERY1");
    vyrtest::UnsetEnv("VYR_MEMBER_ANSWER");
    vyrtest::SetEnv("VYR_MEMBER_LOG", Log().c_str());
    // The version key with two groups and the subsystems, which are no group.
    ASSERT_TRUE(WriteText(std::string(kVersionKey) + "\\G1", "GroupID", "1"));
    ASSERT_TRUE(WriteText(std::string(kVersionKey) + "\\G2", "GroupID", "2"));
    ASSERT_TRUE(WriteText(std::string(kVersionKey) + "\\SubSystems\\S1", "ShutdownOrder", "1"));
  }

  std::string Log() const { return Scratch("member.log"); }

  // Splits the module's log into one string per call. Tests that expect no call count on an absent
  // log reading as empty text.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    std::istringstream in(vyrtest::ReadFileText(Log()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // ASSERT_TRUE needs a void function and leaves just this helper when it fails; the calling test
  // goes on.
  static void UseModuleFolder(const char* value, const std::string& folder) {
    ASSERT_TRUE(WriteText(kSetupKey, value, folder));
  }

  // Positions run from 1 to the count; 0 is out of range and would give an empty name.
  static std::vector<std::string> Items(const CVyrGroupList& list) {
    std::vector<std::string> items;
    for (DWORD i = 1; i <= list.GetItemCount(); ++i) items.emplace_back(list.GetItem(i));
    return items;
  }
};

TEST_F(GroupListTest, AllGroupsAreTheKeysWithAGroupId) {
  CVyrGroupList list;
  // With 1 as first argument the groups are listed without asking the membership library; with 0
  // they are filtered by its answers. The second argument allows its second query.
  ASSERT_EQ(1, list.GetList(1, 0));
  EXPECT_EQ((std::vector<std::string>{"G1", "G2"}), Items(list));
  // Both strings start with other text, so the checks below prove that they were overwritten.
  std::string name = "x";
  std::string id = "y";
  EXPECT_EQ(1, list.GetItem(2, name, id));
  EXPECT_EQ("G2", name);
  EXPECT_EQ("2", id);
  name.clear();
  // The argument order picks the lookup: number first means position, string first means group id.
  // Here id 2 finds G2.
  EXPECT_EQ(1, list.GetItem(name, 2));
  EXPECT_EQ("G2", name);
  EXPECT_EQ(0, list.GetItem(name, 3));
  EXPECT_EQ("G2", name) << "unchanged when no group has the id";
  // Names match without regard to case.
  EXPECT_EQ(1, list.IsInList("g1"));
  EXPECT_EQ(0, list.IsInList("SubSystems"));
  EXPECT_EQ(0, list.IsInList(""));
  EXPECT_TRUE(LogLines().empty()) << "listing every group asks no one";
}

TEST_F(GroupListTest, ReadersOutOfRangeLeaveTheOutputsAlone) {
  CVyrGroupList list;
  ASSERT_EQ(1, list.GetList(1, 0));
  EXPECT_STREQ("", list.GetItem(0));
  // Two groups are listed, so 3 is the first position past the end.
  EXPECT_STREQ("", list.GetItem(3));
  std::string name = "keep";
  std::string id = "this";
  EXPECT_EQ(0, list.GetItem(0, name, id));
  EXPECT_EQ(0, list.GetItem(3, name, id));
  EXPECT_EQ(0, list.GetItem(name, 0));
  EXPECT_EQ("keep", name);
  EXPECT_EQ("this", id);
}

// The number asked for is turned into text and compared with the stored string: 7 becomes "7",
// which differs from "07", while -8 becomes "-8" and matches.
TEST_F(GroupListTest, IdsAreComparedAsText) {
  ASSERT_TRUE(WriteText(std::string(kVersionKey) + "\\G7", "GroupID", "07"));
  ASSERT_TRUE(WriteText(std::string(kVersionKey) + "\\G8", "GroupID", "-8"));
  CVyrGroupList list;
  ASSERT_EQ(1, list.GetList(1, 0));
  std::string name;
  EXPECT_EQ(0, list.GetItem(name, 7));
  EXPECT_EQ(1, list.GetItem(name, -8));
  EXPECT_EQ("G8", name);
}

// GetList does not clear what an earlier call read, so a caller who wants a fresh listing needs a
// new object.
TEST_F(GroupListTest, ASecondListingAppends) {
  CVyrGroupList list;
  ASSERT_EQ(1, list.GetList(1, 0));
  ASSERT_EQ(1, list.GetList(1, 0));
  EXPECT_EQ((std::vector<std::string>{"G1", "G2", "G1", "G2"}), Items(list));
}

TEST_F(GroupListTest, MissingVersionKeyGivesZeroAndAReport) {
  CVyrGroupList list("19.0");
  EXPECT_EQ(0, list.GetList(1, 0));
  EXPECT_EQ(0u, list.GetItemCount());
  // "2" is ERROR_FILE_NOT_FOUND as text; the third string is the key that could not be opened.
  EXPECT_TRUE(Reported({"2", "RegOpenKeyEx", vyr_tree::VersionKeyPath("19.0")}));
}

TEST_F(GroupListTest, VersionComesFromTheEnvironment) {
  vyrtest::SetEnv("QUILLMAR40_VERSION", "18.0");
  // G1 and G2 sit under another version's key, so H1 alone shows that the variable was followed.
  ASSERT_TRUE(WriteText(std::string(kProductKey) + "\\18.0\\H1", "GroupID", "5"));
  CVyrGroupList list;
  ASSERT_EQ(1, list.GetList(1, 0));
  EXPECT_EQ((std::vector<std::string>{"H1"}), Items(list));
}

TEST_F(GroupListTest, OverlongNameEndsTheListingWithAReport) {
  // 128 characters and the terminating null need 129 bytes, one more than the name buffer holds.
  // The enumeration then fails with 234, ERROR_MORE_DATA, and GetList returns 0 although G1 and G2
  // were already added.
  ASSERT_TRUE(WriteText(std::string(kVersionKey) + "\\" + std::string(128, 'Z'), "GroupID", "9"));
  CVyrGroupList list;
  EXPECT_EQ(0, list.GetList(1, 0));
  EXPECT_EQ((std::vector<std::string>{"G1", "G2"}), Items(list)) << "the groups before it stay";
  EXPECT_TRUE(Reported({"234", "RegEnumKeyEx"}));
}

TEST_F(GroupListTest, NameBufferHoldsAHundredAndTwentySevenCharacters) {
  // The longest name that fits: 127 characters and the null fill 128 bytes.
  ASSERT_TRUE(WriteText(std::string(kVersionKey) + "\\" + std::string(127, 'Y'), "GroupID", "9"));
  CVyrGroupList list;
  EXPECT_EQ(1, list.GetList(1, 0));
  EXPECT_EQ((std::vector<std::string>{"G1", "G2", std::string(127, 'Y')}), Items(list));
}

TEST_F(GroupListTest, WithoutTheMembershipLibraryNoGroupIsAMember) {
  CVyrGroupList list;
  // The result 1 says that the keys were enumerated, not that a member was found; a missing
  // library leaves the list empty without an error.
  EXPECT_EQ(1, list.GetList(0, 1));
  EXPECT_EQ(0u, list.GetItemCount());
  // A folder without the library.
  UseModuleFolder("ORVEKCOMMON", machine_.scratch());
  EXPECT_EQ(1, list.GetList(0, 1));
  EXPECT_EQ(0u, list.GetItemCount());
  EXPECT_TRUE(SysErrorReports().empty()) << "nothing is reported about the library";
}

TEST_F(GroupListTest, MembersAreTheGroupsTheLibraryAnswersOneFor) {
  UseModuleFolder("ORVEKCOMMON", kModuleDir + "\\");
  vyrtest::SetEnv("VYR_MEMBERS_QUERY0", "G2");
  CVyrGroupList list;
  ASSERT_EQ(1, list.GetList(0, 0));
  EXPECT_EQ((std::vector<std::string>{"G2"}), Items(list));
  std::string name;
  EXPECT_EQ(1, list.GetItem(name, 2));
  EXPECT_EQ(0, list.GetItem(name, 1));
  // Asked once per group, with 0, the group's name, 0 and 0; the subsystems key is no group.
  const std::string module = " " + LoadedAs(kModuleDir + "/vyrntutil.dll");
  // The fields are the module's a, name, c and query arguments, followed by its own file, which
  // proves which copy answered.
  EXPECT_EQ((std::vector<std::string>{"0 G1 0 0" + module, "0 G2 0 0" + module}), LogLines());
}

TEST_F(GroupListTest, OnlyAnAnswerOfExactlyOneCounts) {
  UseModuleFolder("ORVEKCOMMON", kModuleDir);
  vyrtest::SetEnv("VYR_MEMBERS_QUERY0", "*");
  vyrtest::SetEnv("VYR_MEMBERS_QUERY1", "*");
  // These answers are all non-zero, so a plain truth test would accept them. The module stays
  // loaded through the loop but reads VYR_MEMBER_ANSWER at each call, so each new value takes
  // effect.
  for (const char* answer : {"2", "-1", "256"}) {
    vyrtest::SetEnv("VYR_MEMBER_ANSWER", answer);
    CVyrGroupList list;
    EXPECT_EQ(1, list.GetList(0, 1));
    EXPECT_EQ(0u, list.GetItemCount()) << answer;
  }
}

TEST_F(GroupListTest, TheSecondQueryIsAskedOnlyWhenAllowedAndNeeded) {
  UseModuleFolder("ORVEKCOMMON", kModuleDir + "\\");
  vyrtest::SetEnv("VYR_MEMBERS_QUERY0", "G1");
  vyrtest::SetEnv("VYR_MEMBERS_QUERY1", "*");
  const std::string module = " " + LoadedAs(kModuleDir + "/vyrntutil.dll");

  CVyrGroupList first;
  // G2 is refused by the first query and left out, although the second query would accept it,
  // because the 0 forbids asking.
  ASSERT_EQ(1, first.GetList(0, 0));
  EXPECT_EQ((std::vector<std::string>{"G1"}), Items(first));

  // The module appends to its log, so the first list's calls must go before the second list's are
  // compared.
  std::remove(Log().c_str());
  CVyrGroupList second;
  ASSERT_EQ(1, second.GetList(0, 1));
  EXPECT_EQ((std::vector<std::string>{"G1", "G2"}), Items(second));
  // G1 passes the first query and is not asked about again. G2 is refused with query 0 and
  // accepted with query 1, which makes three calls for two groups.
  EXPECT_EQ(
      (std::vector<std::string>{"0 G1 0 0" + module, "0 G2 0 0" + module, "0 G2 0 1" + module}),
      LogLines());
}

TEST_F(GroupListTest, TheLibraryStaysLoadedForLaterLists) {
  UseModuleFolder("ORVEKCOMMON", kModuleDir);
  vyrtest::SetEnv("VYR_MEMBERS_QUERY0", "*");
  CVyrGroupList first;
  ASSERT_EQ(1, first.GetList(0, 0));
  ASSERT_EQ(2u, first.GetItemCount());
  // The Setup key no longer leads to it; the module loaded before is used.
  UseModuleFolder("ORVEKCOMMON", machine_.scratch());
  CVyrGroupList second;
  ASSERT_EQ(1, second.GetList(0, 0));
  EXPECT_EQ(2u, second.GetItemCount());
}

// A failed load must not be remembered as final: the same folder gives no members at first and
// both groups once the file is there.
TEST_F(GroupListTest, ALoadThatFailedIsTriedAgain) {
  const std::string folder = Scratch("common");
  std::filesystem::create_directory(folder);
  UseModuleFolder("ORVEKCOMMON", folder);
  vyrtest::SetEnv("VYR_MEMBERS_QUERY0", "*");
  CVyrGroupList first;
  ASSERT_EQ(1, first.GetList(0, 0));
  EXPECT_EQ(0u, first.GetItemCount());
  std::filesystem::copy_file(kModuleDir + "/vyrntutil.dll", folder + "/vyrntutil.dll");
  CVyrGroupList second;
  ASSERT_EQ(1, second.GetList(0, 0));
  EXPECT_EQ(2u, second.GetItemCount());
}

// The full path would need 2040 + 14 = 2054 characters. It has to be refused rather than cut,
// since a cut path can name a different library.
TEST_F(GroupListTest, ALibraryPathTooLongForItsBufferIsNotLoaded) {
  // A folder of 2040 characters: "\vyrntutil.dll" cut to 2047 characters would end in
  // "\vyrntu", which the loader takes for vyrntu.dll, and that library is there.
  std::string folder = machine_.scratch();
  while (folder.size() < 2040) {
    // Pieces of at most 200 characters stay within the usual file name limit, and the last one is
    // sized to land exactly on 2040: from 1900, a slash and 139 letters are added.
    folder += "/" + std::string(std::min<size_t>(200, 2040 - folder.size() - 1), 'd');
  }
  ASSERT_EQ(2040u, folder.size());
  std::filesystem::create_directories(folder);
  // The decoy is a working membership module, so loading it by mistake would list both groups and
  // write to the log.
  std::filesystem::copy_file(kModuleDir + "/vyrntutil.dll", folder + "/vyrntu.dll");
  UseModuleFolder("ORVEKCOMMON", folder);
  vyrtest::SetEnv("VYR_MEMBERS_QUERY0", "*");
  CVyrGroupList list;
  ASSERT_EQ(1, list.GetList(0, 0));
  EXPECT_EQ(0u, list.GetItemCount());
  EXPECT_TRUE(LogLines().empty());
}

// Which Setup values lead to which library path (empty: none is loaded).
struct FolderCase {
  // Also the suffix of the test's name, so it must be unique among the cases and consist of
  // letters and digits.
  const char* what;
  std::vector<std::pair<const char*, std::string>> values;
  std::string path;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
// raw bytes.
void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.what; }

// The fixture already derives from the GoogleTest base class, so WithParamInterface adds just the
// parameter.
class FolderValueTest : public GroupListTest, public testing::WithParamInterface<FolderCase> {};

TEST_P(FolderValueTest, SetupValuesNameTheLibrarysFolder) {
  for (const auto& value : GetParam().values) UseModuleFolder(value.first, value.second);
  vyrtest::SetEnv("VYR_MEMBERS_QUERY0", "G1");
  CVyrGroupList list;
  ASSERT_EQ(1, list.GetList(0, 0));
  if (GetParam().path.empty()) {
    EXPECT_EQ(0u, list.GetItemCount());
    EXPECT_TRUE(LogLines().empty());
  } else {
    EXPECT_EQ((std::vector<std::string>{"G1"}), Items(list));
    ASSERT_FALSE(LogLines().empty());
    // G1 is the first group asked about, so the first log line is enough to show which folder
    // value was followed.
    EXPECT_EQ("0 G1 0 0 " + LoadedAs(GetParam().path), LogLines()[0]);
  }
}

// The "second" case expects two slashes because the kept backslash is followed by the separator
// put before the file name. In "firstWins" the unusable second folder does no harm, as the first
// value settles the search.
INSTANTIATE_TEST_SUITE_P(
    Folders, FolderValueTest,
    testing::Values(
        // The first value loses its trailing backslash, the second keeps it.
        FolderCase{"first", {{"ORVEKCOMMON", kModuleDir + "\\"}}, kModuleDir + "/vyrntutil.dll"},
        FolderCase{"firstBare", {{"ORVEKCOMMON", kModuleDir}}, kModuleDir + "/vyrntutil.dll"},
        FolderCase{
            "second", {{"ORVEKCOMMONDir", kModuleDir + "\\"}}, kModuleDir + "//vyrntutil.dll"},
        FolderCase{"firstWins",
                   {{"ORVEKCOMMON", kModuleDir}, {"ORVEKCOMMONDir", "/nowhere"}},
                   kModuleDir + "/vyrntutil.dll"},
        // A first value too short to be a folder ends the search: the second is not tried.
        FolderCase{"firstEmpty", {{"ORVEKCOMMON", ""}, {"ORVEKCOMMONDir", kModuleDir}}, ""},
        FolderCase{"secondEmpty", {{"ORVEKCOMMONDir", ""}}, ""},
        FolderCase{"neither", {{"OTHER", kModuleDir}}, ""}),
    [](const testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.what); });

}  // namespace
