// vyrctl's exit statuses and messages: misuse is 2 whatever the option parser found, a mistyped
// command gets the nearest one, help lists every command, the tool's version, an unusable
// machine folder, launch failures in operator terms, and text in the terminal's encoding.
#include <windows.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/temp_machine.h"
#include "vyrctl_run.h"

using namespace vyrtest;

namespace {

// Runs the tool in a scratch folder of a machine made for each test. Settings reach it through the
// environment, which outlives a single test, so what the tests set has to be undone.
class VyrctlExits : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir(machine.scratch().c_str(), 0755);
    setenv("HARVEL_GROUP_FOLDER_NAME", machine.scratch().c_str(), 1);
    // Values from the caller's shell would otherwise reach the tool and could change its results.
    unsetenv("HARVEL_GROUP_NAME");
    unsetenv("QUILLMAR40_VERSION");
  }
  // Two tests switch to a UTF-8 locale; a failed ASSERT may leave them early, so the reset belongs
  // here and not at their ends.
  void TearDown() override { unsetenv("LC_ALL"); }
  ToolRun Ctl(const std::vector<std::string>& args) {
    return RunProgram(VYRCTL_PATH, args, machine.scratch());
  }
  vyrtest::TempMachine machine;
};

struct Case {
  std::vector<std::string> args;
  int status;
  const char* message;  // in standard error
};

// A command line that is wrong in itself gives 2, a correct one naming a group that does not exist
// gives 1, and help gives 0.
TEST_F(VyrctlExits, MisuseExitsWithTwoAndEveryMessageNamesTheTool) {
  const std::vector<Case> cases = {
      {{}, 2, "vyrctl: "},
      {{"statu", "G"}, 2, "did you mean status?"},
      {{"strat", "G"}, 2, "did you mean start?"},
      {{"task", "ad", "G"}, 2, "did you mean add?"},
      {{"task", "lsit", "G"}, 2, "did you mean list?"},
      {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
      {{"status"}, 2, "GROUP is required"},
      {{"status", "G", "--jsn"}, 2, "vyrctl: "},
      {{"status", "G", "extra"}, 2, "vyrctl: "},
      {{"events", "--last", "many"}, 2, "vyrctl: "},
      {{"task", "add", "G", "T", "--exe", "/bin/true", "--order", "x"}, 2, "vyrctl: "},
      {{"task", "add", "G", "T", "--exe"}, 2, "vyrctl: "},
      {{"status", "G"}, 1, "vyrctl: no group G"},
      {{"--help"}, 0, ""},
      {{"task", "add", "--help"}, 0, ""},
  };
  for (const Case& c : cases) {
    ToolRun run = Ctl(c.args);
    // The row without arguments has no first word to name it by in a failure.
    const std::string line = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(run.status, c.status) << line << ": " << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << line << ": " << run.err;
    std::istringstream lines(run.err);
    // The prefix is required on each line of standard error, so a message of several lines must
    // repeat it.
    for (std::string l; std::getline(lines, l);)
      EXPECT_EQ(l.rfind("vyrctl: ", 0), 0u) << line << ": " << l;
  }
}

// A command line that names one command builds only that one (command_groups.h); help lists
// every command, in its order.
TEST_F(VyrctlExits, HelpListsEveryCommandInOrder) {
  const std::vector<std::string> commands = {
      "start", "status",      "stop", "stop-all",     "supervise",  "restart",
      "logs",  "rotate-logs", "task", "group",        "subsystems", "shutdown",
      "rld",   "groups",      "env",  "reset-failed", "metrics",    "events"};
  ToolRun help = Ctl({"--help"});
  EXPECT_EQ(help.status, 0) << help.err;
  // Starting at this heading keeps command names in the text above it from counting.
  size_t at = help.out.find("Subcommands:");
  ASSERT_NE(at, std::string::npos) << help.out;
  for (const std::string& c : commands) {
    // The line break, indent and trailing space make the match a whole name, so "stop" does not
    // match "stop-all" nor "group" match "groups". Searching on from the previous hit enforces the
    // order.
    at = help.out.find("\n  " + c + " ", at);
    ASSERT_NE(at, std::string::npos) << c << " is not listed after the one before it:\n"
                                     << help.out;
  }
}

// Alone, --version prints the tool's version; after a command it takes a value and means the same
// as --product-version.
TEST_F(VyrctlExits, VersionIsTheToolsAndTheProductVersionHasItsOwnSpelling) {
  ToolRun tool = Ctl({"--version"});
  EXPECT_EQ(tool.status, 0) << tool.err;
  EXPECT_EQ(tool.out.rfind("vyrctl ", 0), 0u) << tool.out;
  ASSERT_TRUE(SetString(kVersionKey + "\\SubSystems", "x", "y"));
  // G is written under 18.0, so the listing shows it when the version given reaches the lookup.
  ASSERT_TRUE(SetString("Software\\OrvekSoft\\Quillmar.40\\18.0\\G", "GroupID", "4"));
  for (const char* spelling : {"--product-version", "--version"}) {
    ToolRun r = Ctl({"groups", "--all", spelling, "18.0"});
    EXPECT_EQ(r.status, 0) << spelling << ": " << r.err;
    EXPECT_NE(r.out.find("G "), std::string::npos) << spelling << ": " << r.out;
  }
}

// A plain file stands where the machine folder should be, so the folder cannot be used whatever
// rights the test runs with.
TEST_F(VyrctlExits, AnUnusableMachineFolderIsNamed) {
  const std::string file = machine.scratch() + "/not-a-folder";
  ASSERT_TRUE(vyrtest::WriteFileText(file, "x"));
  // Copied into a string because the setenv below may invalidate the pointer from getenv. The
  // variable must be set at this point.
  const std::string saved = getenv("VYRWIN32_ROOT");
  setenv("VYRWIN32_ROOT", file.c_str(), 1);
  const std::vector<std::vector<std::string>> commands = {
      {"task", "list", "G"},
      {"task", "add", "G", "T", "--exe", "/bin/true"},
      {"groups"},
      {"events"}};
  std::vector<ToolRun> runs;
  // All runs finish before the first check, so the real folder is back in the environment by the
  // time results are judged.
  for (const auto& c : commands) runs.push_back(Ctl(c));
  setenv("VYRWIN32_ROOT", saved.c_str(), 1);
  for (size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].status, 1) << commands[i][0] << ": " << runs[i].err;
    // The message must give both the path and the variable it came from, so an operator knows what
    // to change.
    EXPECT_NE(runs[i].err.find("machine folder " + file + " (VYRWIN32_ROOT)"), std::string::npos)
        << commands[i][0] << ": " << runs[i].err;
  }
}

TEST_F(VyrctlExits, AMissingWorkingDirectoryIsToldInOperatorTerms) {
  // Adding the task succeeds although the folder is missing; the working directory is reported
  // when the group is started.
  ASSERT_EQ(
      Ctl({"task", "add", "G", "T", "--exe", "/bin/true", "--cwd", "/nonexistent/dir"}).status, 0);
  ToolRun run = Ctl({"start", "G"});
  EXPECT_EQ(run.status, 1);
  // The match stops before the number, so the test does not depend on which error code is given.
  EXPECT_NE(run.err.find("working directory /nonexistent/dir does not exist (error "),
            std::string::npos)
      << run.err;
}

TEST_F(VyrctlExits, ANonAsciiTaskNameRoundTripsUnderAUtf8Locale) {
  setenv("LC_ALL", "C.UTF-8", 1);
  const std::string name = "\xC3\xBCn\xC3\xAF";  // ünï in UTF-8
  ToolRun add = Ctl({"task", "add", "G", name, "--exe", "/bin/true"});
  ASSERT_EQ(add.status, 0) << add.err;
  // Stored in the machine's code page, 1252.
  EXPECT_TRUE(KeyExists(kVersionKey + "\\G\\RegisteredTasks\\\xFCn\xEF"));
  ToolRun list = Ctl({"task", "list", "G"});
  EXPECT_NE(list.out.find(name), std::string::npos) << list.out;
  // These two bytes would appear if the UTF-8 byte C3 were taken for a 1252 character and encoded
  // again.
  EXPECT_EQ(list.out.find("\xC3\x83"), std::string::npos) << list.out;  // no double encoding
  ToolRun json = Ctl({"task", "list", "G", "--json"});
  EXPECT_NE(json.out.find("\"" + name + "\""), std::string::npos) << json.out;
  ToolRun show = Ctl({"task", "show", "G", name});
  EXPECT_EQ(show.status, 0) << show.err;
  // A character code page 1252 cannot hold is refused, not stored as something else.
  ToolRun cyrillic = Ctl({"task", "add", "G", "\xD0\x96", "--exe", "/bin/true"});
  EXPECT_EQ(cyrillic.status, 2) << cyrillic.err;
  setenv("VYRWIN32_ACP", "1251", 1);
  // Under 1251 the same letter has a code, the single byte C6, so the name refused above is now
  // accepted and stored as that byte.
  ToolRun in1251 = Ctl({"task", "add", "G", "\xD0\x96", "--exe", "/bin/true"});
  unsetenv("VYRWIN32_ACP");
  EXPECT_EQ(in1251.status, 0) << in1251.err;
  EXPECT_TRUE(KeyExists(kVersionKey + "\\G\\RegisteredTasks\\\xC6"));
}

// The executable, the working directory and a parameter all carry non-ASCII names, which must come
// out of the registry as the bytes that were typed.
TEST_F(VyrctlExits, NonAsciiPathsReachTheFileSystemAsTyped) {
  setenv("LC_ALL", "C.UTF-8", 1);
  const std::string folder = machine.scratch() + "/d\xC3\xBCr";  // dür in UTF-8
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string script = folder + "/t\xC3\xA4sk.sh";
  // The script writes its first parameter to the file named by its second, so the file shows how
  // both arrived.
  ASSERT_TRUE(WriteScript(script, "echo \"$1\" > \"$2\""));
  const std::string out = folder + "/\xC3\xB6ut.txt";
  ASSERT_EQ(Ctl({"task", "add", "G", "T", "--exe", script, "--params", "\xC3\xA9 " + out, "--cwd",
                 folder})
                .status,
            0);
  ToolRun start = Ctl({"start", "G"});
  EXPECT_EQ(start.status, 0) << start.err;
  // The file is read as soon as start returns, so this relies on start having run the task to its
  // end. A parameter left in code page 1252 would show up as the single byte E9.
  EXPECT_EQ(vyrtest::ReadFileText(out), "\xC3\xA9\n");
  ToolRun list = Ctl({"task", "list", "G"});
  EXPECT_NE(list.out.find(script), std::string::npos) << list.out;
  ToolRun json = Ctl({"task", "show", "G", "T", "--json"});
  EXPECT_NE(json.out.find("\"executable\":\"" + script + "\""), std::string::npos) << json.out;
}

}  // namespace
