// vyrctl group add|remove|list, and the membership library's rule (tools/vyrntutil), against
// real Unix groups and accounts where the test runs as root.
#include <windows.h>
#include <dlfcn.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/temp_machine.h"
#include "vyrctl_run.h"

using namespace vyrtest;

namespace {

// Checks the group commands by running vyrctl and reading back the registry values it wrote, then
// tests the membership library by calling its exported function directly. The registry tests share
// one fixture, and their steps depend on order, since each new group's number follows from those
// added before. The library test needs no fixture: it forks a child for each identity, which takes
// on a user and groups and returns the answer as its exit status. Checks that need root come last
// in their tests, so other callers still run the earlier ones before the skip.
class VyrctlGroup : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir(machine.scratch().c_str(), 0755);
    unsetenv("HARVEL_GROUP_NAME");
    unsetenv("QUILLMAR40_VERSION");
  }
  ToolRun Ctl(const std::vector<std::string>& args) {
    return RunProgram(VYRCTL_PATH, args, machine.scratch());
  }
  vyrtest::TempMachine machine;
};

// Returns a marker text instead of failing, so that a mismatch in EXPECT_EQ shows whether the key
// or just the value was absent.
std::string GroupId(const std::string& group) {
  char text[64] = {};
  // One byte less than the zeroed buffer, so the text stays terminated even if the stored value
  // has no terminator.
  DWORD size = sizeof text - 1;
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, (kVersionKey + "\\" + group).c_str(), 0, KEY_READ, &key))
    return "<no key>";
  LONG s = RegQueryValueExA(key, "GroupID", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size);
  RegCloseKey(key);
  return s == 0 ? text : "<no value>";
}

TEST_F(VyrctlGroup, AddWritesTheGroupIdThatTheGroupListReads) {
  ToolRun a = Ctl({"group", "add", "ALPHA"});
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(GroupId("ALPHA"), "1");
  ASSERT_EQ(Ctl({"group", "add", "BETA", "--id", "7"}).status, 0);
  EXPECT_EQ(GroupId("BETA"), "7");
  // A group made by task add gets the next number too.
  ASSERT_EQ(Ctl({"task", "add", "GAMMA", "T", "--exe", "/bin/true"}).status, 0);
  // With 1 and 7 taken the next number is 8, not the free 2: numbering goes on from the highest.
  EXPECT_EQ(GroupId("GAMMA"), "8");
  // Names are compared without regard to case, so alpha collides with ALPHA. An existing group
  // gives status 1, while a number in use or an unacceptable name counts as misuse and gives 2.
  EXPECT_EQ(Ctl({"group", "add", "alpha"}).status, 1);               // exists
  EXPECT_EQ(Ctl({"group", "add", "DELTA", "--id", "7"}).status, 2);  // number in use
  EXPECT_EQ(Ctl({"group", "add", "a/b"}).status, 2);
  EXPECT_EQ(Ctl({"group", "add", std::string(32, 'g')}).status, 2);

  ToolRun all = Ctl({"groups", "--all"});
  ASSERT_EQ(all.status, 0) << all.err;
  for (const char* g : {"ALPHA", "BETA", "GAMMA"}) EXPECT_NE(all.out.find(g), std::string::npos);
  ToolRun list = Ctl({"group", "list", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  // The id is written as a JSON string but the task count as a number; the 1 is the task T that
  // created the group.
  EXPECT_NE(list.out.find("{\"name\":\"GAMMA\",\"id\":\"8\",\"tasks\":1,"), std::string::npos)
      << list.out;

  // GAMMA still has its task T; the remove succeeds all the same and the group's key goes with it.
  ToolRun removed = Ctl({"group", "remove", "GAMMA"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_FALSE(KeyExists(kVersionKey + "\\GAMMA"));
  EXPECT_EQ(Ctl({"group", "remove", "GAMMA"}).status, 1);
}

TEST_F(VyrctlGroup, GroupAddRecordsTheMembershipLibrarySoPlainGroupsListsMembers) {
  ASSERT_EQ(Ctl({"group", "add", "ALPHA"}).status, 0);
  char folder[2048] = {};
  DWORD size = sizeof folder - 1;
  HKEY key;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\OrvekSoft\\Setup", 0, KEY_READ, &key), 0);
  ASSERT_EQ(RegQueryValueExA(key, "ORVEKCOMMON", nullptr, nullptr, reinterpret_cast<BYTE*>(folder),
                             &size),
            0);
  RegCloseKey(key);
  // The recorded folder has to contain the library itself, not merely be present in the registry.
  EXPECT_EQ(access((std::string(folder) + "/vyrntutil.dll").c_str(), R_OK), 0) << folder;
  if (geteuid() != 0) GTEST_SKIP() << "membership of a non-root caller needs a Unix group";
  ToolRun members = Ctl({"groups"});
  ASSERT_EQ(members.status, 0) << members.err;
  EXPECT_NE(members.out.find("ALPHA"), std::string::npos) << members.out << members.err;
}

using MemberFunction = int (*)(int, const char*, int, int);

// The answer of VyrIsGroupMember for a caller with the given user and supplementary groups,
// computed in a child process that takes on that identity.
int AnswerAs(MemberFunction f, uid_t uid, const std::vector<gid_t>& groups, const char* group,
             int query) {
  // Giving up root cannot be undone within a process, so the change of identity happens in a child
  // and the test keeps its rights for the next call.
  pid_t pid = fork();
  if (pid == 0) {
    // The user is changed last: once setuid has dropped root, setgroups and setgid would be
    // refused. Status 100 keeps a failed change apart from the answers 0 and 1.
    if (setgroups(groups.size(), groups.data()) != 0 || setgid(65534) != 0 || setuid(uid) != 0)
      _exit(100);
    // _exit ends the child without running the exit handlers or flushing the output buffers it
    // copied from the test process.
    _exit(f(0, group, 0, query));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A Unix group for the test, removed again when the test made it.
class UnixGroup {
 public:
  explicit UnixGroup(const char* name) : name_(name) {
    // An existing group is used as it is; made_ stays false, so the destructor leaves it in place.
    if (struct group* g = getgrnam(name)) {
      gid_ = g->gr_gid;
      return;
    }
    // On failure gid_ keeps its initial value of -1, which the test checks before it uses the
    // group.
    if (system(("groupadd " + name_ + " >/dev/null 2>&1").c_str()) != 0) return;
    made_ = true;
    if (struct group* g = getgrnam(name)) gid_ = g->gr_gid;
  }
  ~UnixGroup() {
    if (made_) (void)!system(("groupdel " + name_ + " >/dev/null 2>&1").c_str());
  }
  gid_t gid() const { return gid_; }

 private:
  std::string name_;
  gid_t gid_ = static_cast<gid_t>(-1);
  bool made_ = false;
};

TEST(VyrntutilRule, RootOrAMemberOfTheProductGroupsUnixGroup) {
  void* module = dlopen(VYRNTUTIL_PATH, RTLD_NOW);
  ASSERT_NE(module, nullptr) << dlerror();
  auto f = reinterpret_cast<MemberFunction>(dlsym(module, "VyrIsGroupMember"));
  ASSERT_NE(f, nullptr);
  // A null or empty name is answered with 0 even for root, who is otherwise a member of any group
  // asked about here.
  EXPECT_EQ(f(0, nullptr, 0, 0), 0);
  EXPECT_EQ(f(0, "", 0, 0), 0);
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create Unix groups and take on accounts";
  EXPECT_EQ(f(0, "Prod", 0, 0), 1);  // root
  // Held as objects so that the groups are removed even when an ASSERT leaves the test early.
  UnixGroup prodGroup("quillmar-vyrtestprod");
  UnixGroup operatorsGroup("quillmar");
  const gid_t prod = prodGroup.gid();
  const gid_t operators = operatorsGroup.gid();
  ASSERT_NE(prod, static_cast<gid_t>(-1));
  ASSERT_NE(operators, static_cast<gid_t>(-1));
  const uid_t nobody = 65534;
  // The product group VyrTestProd corresponds to the Unix group quillmar-vyrtestprod: a prefix and
  // the name in lower case.
  EXPECT_EQ(AnswerAs(f, nobody, {prod}, "VyrTestProd", 0), 1);
  EXPECT_EQ(AnswerAs(f, nobody, {prod}, "VyrTestProd", 1), 1);
  EXPECT_EQ(AnswerAs(f, nobody, {}, "VyrTestProd", 0), 0);
  EXPECT_EQ(AnswerAs(f, nobody, {prod}, "Other", 0), 0);
  // The operators' group is asked for by the second query only.
  EXPECT_EQ(AnswerAs(f, nobody, {operators}, "VyrTestProd", 0), 0);
  EXPECT_EQ(AnswerAs(f, nobody, {operators}, "VyrTestProd", 1), 1);
  // The caller is in the product group's Unix group, yet a name containing a slash is answered
  // with 0.
  EXPECT_EQ(AnswerAs(f, nobody, {prod}, "Vyr/TestProd", 0), 0);
}

}  // namespace
