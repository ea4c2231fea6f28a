// vyrctl task add: what it refuses (exit 2, nothing written), how it fills in what is left out,
// and the group's capacity of 1,024 tasks, end to end on a fresh machine.
#include <windows.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/temp_machine.h"
#include "vyrctl_run.h"

using namespace vyrtest;

namespace {

// Runs vyrctl task add as a separate process and reads the outcome straight from the registry, so
// a wrong write can't be hidden by the tool's own output. Add puts the fixed "task add G" in front
// of a case's arguments, and Value fetches one stored text of a task. The tests cover refused
// input, values at the limits, path resolution, ordering and the group's capacity. WriteTasks goes
// around the tool to fill a group, which is how it can get past the capacity that task add
// enforces.
const std::string kGroupKey = kVersionKey + "\\G";
const std::string kRegistered = kGroupKey + "\\RegisteredTasks";

class VyrctlTaskAdd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The scratch folder also serves as the group folder. The other two variables are cleared so
    // that settings in the shell that runs the tests can't change the results.
    mkdir(machine.scratch().c_str(), 0755);
    setenv("HARVEL_GROUP_FOLDER_NAME", machine.scratch().c_str(), 1);
    unsetenv("HARVEL_GROUP_NAME");
    unsetenv("QUILLMAR40_VERSION");
  }
  ToolRun Ctl(const std::vector<std::string>& args) {
    return RunProgram(VYRCTL_PATH, args, machine.scratch());
  }
  ToolRun Add(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"task", "add", "G"};
    all.insert(all.end(), args.begin(), args.end());
    return Ctl(all);
  }
  std::string Value(const std::string& task, const char* name) {
    // Room for the longest value used here, 1202 characters. A missing key and a missing value
    // come back as two different marker texts, so a test can compare them like any other result.
    std::string text(2048, '\0');
    DWORD size = static_cast<DWORD>(text.size());
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, (kRegistered + "\\" + task).c_str(), 0, KEY_READ, &key) !=
        0)
      return "<no key>";
    LONG s =
        RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(text.data()), &size);
    RegCloseKey(key);
    // Going through c_str() cuts the text at its first NUL, dropping the unused rest of the
    // buffer.
    return s == 0 ? std::string(text.c_str()) : "<no value>";
  }

  vyrtest::TempMachine machine;
};

struct Refusal {
  // Names the case in a failure message, because the arguments may hold control characters or a
  // thousand letters.
  const char* what;
  std::vector<std::string> args;
};

TEST_F(VyrctlTaskAdd, RefusesInputTheLibraryCannotKeepAndWritesNothing) {
  // One character more than the 1202 that the next test shows to be accepted. The paths add a
  // leading slash and so have 1204.
  const std::string longText(1203, 'p');
  const std::vector<Refusal> refusals = {
      {"backslash", {"a\\b", "--exe", "/bin/true"}},
      {"slash", {"a/b", "--exe", "/bin/true"}},
      {"dot dot slash", {"../x", "--exe", "/bin/true"}},
      {"colon", {"a:b", "--exe", "/bin/true"}},
      {"star", {"a*", "--exe", "/bin/true"}},
      {"question mark", {"a?", "--exe", "/bin/true"}},
      {"quote", {"a\"b", "--exe", "/bin/true"}},
      {"less", {"a<b", "--exe", "/bin/true"}},
      {"greater", {"a>b", "--exe", "/bin/true"}},
      {"bar", {"a|b", "--exe", "/bin/true"}},
      {"newline", {"a\nb", "--exe", "/bin/true"}},
      {"tab", {"a\tb", "--exe", "/bin/true"}},
      {"escape", {"a\x1b[2J", "--exe", "/bin/true"}},
      {"dot", {".", "--exe", "/bin/true"}},
      {"dot dot", {"..", "--exe", "/bin/true"}},
      {"64 characters", {std::string(64, 'n'), "--exe", "/bin/true"}},
      {"derived name with a colon", {"--exe", "/bin/a:b"}},
      {"long parameters", {"T", "--exe", "/bin/true", "--params", longText}},
      {"long executable", {"T", "--exe", "/" + longText}},
      {"long output file", {"T", "--exe", "/bin/true", "--stdout", "/" + longText}},
      {"long error file", {"T", "--exe", "/bin/true", "--stderr", "/" + longText}},
      {"long input file", {"T", "--exe", "/bin/true", "--stdin", "/" + longText}},
      {"long working directory", {"T", "--exe", "/bin/true", "--cwd", "/" + longText}},
      {"long subsystem", {"T", "--exe", "/bin/true", "--subsystem", longText}},
      {"cpu -1", {"T", "--exe", "/bin/true", "--cpu", "-1"}},
      {"cpu 32", {"T", "--exe", "/bin/true", "--cpu", "32"}},
      {"order 0", {"T", "--exe", "/bin/true", "--order", "0"}},
      {"order 257", {"T", "--exe", "/bin/true", "--order", "257"}},
      {"no executable", {"T"}},
      {"unknown option", {"T", "--exe", "/bin/true", "--colour"}},
  };
  // All cases share one machine. Each relies on the earlier ones having written nothing, so one
  // stray write makes the KeyExists check fail for every later case too.
  for (const Refusal& r : refusals) {
    ToolRun run = Add(r.args);
    // Refused input exits with 2, unlike a name that is already registered, which exits with 1.
    EXPECT_EQ(run.status, 2) << r.what << ": " << run.err;
    // rfind with position 0 matches only at the start, so the message has to begin with the tool's
    // name.
    EXPECT_EQ(run.err.rfind("vyrctl: ", 0), 0u) << r.what << ": " << run.err;
    // A raw escape byte from a task name must not reach the user's terminal through the error
    // message.
    EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << r.what;
    EXPECT_FALSE(KeyExists(kGroupKey)) << r.what << " wrote the group";
  }
}

TEST_F(VyrctlTaskAdd, AcceptsTheLongestValuesTheLibraryReadsBack) {
  const std::string params(1202, 'p');
  // 63 is the longest name allowed; the 64 characters above are refused.
  const std::string name(63, 'n');
  ToolRun run = Add({name, "--exe", "/bin/true", "--params", params});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Value(name, "\\PAR"), params);
}

TEST_F(VyrctlTaskAdd, RelativeFilesAreResolvedAgainstTheDirectoryOfTaskAdd) {
  const std::string here = machine.scratch() + "/here";
  mkdir(here.c_str(), 0755);
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  // The tool inherits the working directory of the test, so the whole test process moves for the
  // length of the call.
  ASSERT_EQ(chdir(here.c_str()), 0);
  ToolRun run = Add({"T", "--exe", "/bin/true", "--stdout", "out/t.out", "--stderr", "./t.err",
                     "--stdin", "../in.txt", "--cwd", "work", "--params", "rel/arg"});
  // Moved back before anything else is checked, because a failed ASSERT returns at once and would
  // leave later tests in the wrong directory.
  ASSERT_EQ(chdir(saved), 0);
  ASSERT_EQ(run.status, 0) << run.err;
  // Neither out, work nor in.txt exists, so the paths are worked out from their text alone: "./"
  // falls away and "../" climbs from here to the scratch folder.
  EXPECT_EQ(Value("T", "\\OUT"), here + "/out/t.out");
  EXPECT_EQ(Value("T", "\\ERR"), here + "/t.err");
  EXPECT_EQ(Value("T", "\\INP"), machine.scratch() + "/in.txt");
  EXPECT_EQ(Value("T", "\\CWD"), here + "/work");
  EXPECT_EQ(Value("T", "\\PAR"), "rel/arg");  // parameters are the program's, never touched
}

TEST_F(VyrctlTaskAdd, ReplaceWithoutOrderKeepsTheTasksPlace) {
  ASSERT_EQ(Add({"A", "--exe", "/bin/true", "--order", "5"}).status, 0);
  ASSERT_EQ(Add({"B", "--exe", "/bin/true", "--order", "9"}).status, 0);
  ToolRun same = Add({"A", "--exe", "/bin/false", "--replace"});
  ASSERT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(Value("A", "order"), "5");
  EXPECT_EQ(Value("A", "\\EXE"), "/bin/false");
  // The lower-case a finds task A, and an order that is given wins over the kept one.
  ToolRun moved = Add({"a", "--exe", "/bin/true", "--replace", "--order", "12"});
  ASSERT_EQ(moved.status, 0) << moved.err;
  EXPECT_EQ(Value("A", "order"), "12");
  // Without --order a new task goes after the last one.
  ASSERT_EQ(Add({"C", "--exe", "/bin/true"}).status, 0);
  // The highest order is now 12, held by A, so C gets 13. Going by B's 9 would have given 10.
  EXPECT_EQ(Value("C", "order"), "13");
  EXPECT_EQ(Add({"C", "--exe", "/bin/true"}).status, 1);  // already registered
}

// Writes count registered tasks T0001... directly, as a script or another tool might.
void WriteTasks(int first, int count) {
  // The ASSERT macros return from the function they stand in, so this one has to return void. A
  // failure ends only this helper, and the calling test runs on.
  HKEY parent;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kRegistered.c_str(), 0, nullptr, 0, KEY_WRITE,
                            nullptr, &parent, nullptr),
            0);
  for (int i = first; i < first + count; ++i) {
    char name[16];
    // Four digits at least, so 1 gives T0001 and 1024 gives T1024.
    snprintf(name, sizeof name, "T%04d", i);
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(parent, name, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr), 0);
    const char order[] = "1";
    // The order is stored as text, not as a number, and sizeof counts the closing NUL. All these
    // tasks share order 1.
    RegSetValueExA(key, "order", 0, REG_SZ, reinterpret_cast<const BYTE*>(order), sizeof order);
    // 10 is the nine characters of /bin/true plus the closing NUL.
    RegSetValueExA(key, "\\EXE", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>("/bin/true"), 10);
    RegCloseKey(key);
  }
  RegCloseKey(parent);
}

TEST_F(VyrctlTaskAdd, TheTaskAfterTheGroupsCapacityIsRefused) {
  ASSERT_EQ(Add({"FIRST", "--exe", "/bin/true"}).status, 0);
  // FIRST and these 1023 make exactly 1024, a full group that is still valid.
  WriteTasks(1, 1023);
  ToolRun over = Add({"LAST", "--exe", "/bin/true"});
  EXPECT_EQ(over.status, 2) << over.err;
  EXPECT_NE(over.err.find("1024"), std::string::npos) << over.err;
  // No key at all: the refused task left nothing half written.
  EXPECT_EQ(Value("LAST", "order"), "<no key>");
  // Replacing a task of a full group is no new task.
  ToolRun replace = Add({"FIRST", "--exe", "/bin/false", "--replace"});
  EXPECT_EQ(replace.status, 0) << replace.err;
  ToolRun list = Ctl({"task", "list", "G"});
  EXPECT_EQ(list.status, 0) << list.err;
}

TEST_F(VyrctlTaskAdd, EveryCommandThatMeetsAnOverFullGroupSaysSoAndFails) {
  ASSERT_EQ(Add({"FIRST", "--exe", "/bin/true"}).status, 0);
  // One more than above, so with FIRST the group holds 1025 tasks. task add would refuse the last
  // one, hence the direct writes.
  WriteTasks(1, 1024);
  const std::vector<std::vector<std::string>> commands = {{"task", "list", "G"},
                                                          {"start", "G"},
                                                          {"status", "G"},
                                                          {"stop", "G"},
                                                          {"start", "G", "T1024"}};
  for (const auto& c : commands) {
    ToolRun run = Ctl(c);
    // The arguments are fine and the group's state is at fault, so the status is 1 and not the 2
    // of refused input.
    EXPECT_EQ(run.status, 1) << c[0] << ": " << run.err;
    EXPECT_NE(run.err.find("over-full"), std::string::npos) << c[0] << ": " << run.err;
  }
  // The commands that mend it still work.
  ToolRun remove = Ctl({"task", "remove", "G", "T0001"});
  EXPECT_EQ(remove.status, 0) << remove.err;
  ToolRun list = Ctl({"task", "list", "G"});
  EXPECT_EQ(list.status, 0) << list.err;
}

}  // namespace
