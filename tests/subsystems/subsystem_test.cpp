// Subsystem records: reading the SubSystems key, validity and shutdown with real programs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VyrWin32Functions.h"
#include "VyrWin32Util.h"
#include "support/machine.h"
#include "registry/product_tree.h"

using namespace vyrtest;

namespace {

// Checks CVyrSubSystem from its registry entry to the programs it starts on shutdown. A test
// writes values under SubSystemPath, constructs the record, which only opens the entry, and calls
// ReadReg to load the lists before it asks for validity, a shutdown or a dump. The programs are
// real files in the scratch directory, and their effects are seen in marker and log files.
// Failures show in three separate places: the return value, GetErrorMessage and the event log, and
// the tests pin down which of them each failure reaches.
const DWORD kShutdownFailed = 0x40001048;
const DWORD kSysError3 = 0xC0001110;

class SubSystemTest : public GroupMachine {};

// The three forms are a multi-string, a plain text and an empty text, which give two, one and no
// elements. Positions start at one, and those outside the list give an empty string.
TEST_F(SubSystemTest, ReadsListsInAllThreeFormsAndIndexesFromOne) {
  const std::string key = SubSystemPath("Hub");
  ASSERT_TRUE(SetMulti(key, "ShutdownCommand", {"/bin/first", "%HOME%/second"}));
  ASSERT_TRUE(SetText(key, "RecloadFiles", "base"));
  ASSERT_TRUE(SetText(key, "TaskList", ""));
  ASSERT_TRUE(SetNumber(key, "ShutdownOrder", 90));

  CVyrSubSystem subsystem("Hub");
  EXPECT_EQ(subsystem.GetShutdownCount(), 0u) << "the constructor reads no values";
  EXPECT_EQ(subsystem.ReadReg(), 1);

  EXPECT_EQ(subsystem.GetShutdownCount(), 2u);
  EXPECT_STREQ(subsystem.GetShutdownCommand(0), "");
  EXPECT_STREQ(subsystem.GetShutdownCommand(1), "/bin/first");
  EXPECT_STREQ(subsystem.GetShutdownCommand(2), "%HOME%/second") << "kept unexpanded";
  EXPECT_STREQ(subsystem.GetShutdownCommand(3), "");
  EXPECT_EQ(subsystem.GetRecloadCount(), 1u) << "a REG_SZ value is one element";
  EXPECT_STREQ(subsystem.GetRecloadName(1), "base");
  EXPECT_STREQ(subsystem.GetRecloadName(2), "");
  EXPECT_EQ(subsystem.GetTaskCount(), 0u) << "an empty REG_SZ value is no element";
  EXPECT_STREQ(subsystem.GetTaskList(1), "");
  EXPECT_EQ(subsystem.GetShutdownOrderNum(), 90u);
  // No Description value was stored. GetDescription answers with the name of the open subsystem,
  // which later tests use to see whether an entry was opened.
  EXPECT_STREQ(subsystem.GetDescription(), "Hub");
  EXPECT_STREQ(subsystem.GetErrorMessage(), "");
}

TEST_F(SubSystemTest, ReadRegAppendsSoASecondReadDoublesTheLists) {
  const std::string key = SubSystemPath("Hub");
  ASSERT_TRUE(SetMulti(key, "ShutdownCommand", {"a", "b"}));
  ASSERT_TRUE(SetMulti(key, "RecloadFiles", {"r"}));
  ASSERT_TRUE(SetMulti(key, "TaskList", {"t1", "t2", "t3"}));

  CVyrSubSystem subsystem("Hub");
  subsystem.ReadReg();
  subsystem.ReadReg();
  EXPECT_EQ(subsystem.GetShutdownCount(), 4u);
  // Two reads give a, b, a, b, so position 3 holds the first command again.
  EXPECT_STREQ(subsystem.GetShutdownCommand(3), "a");
  EXPECT_EQ(subsystem.GetRecloadCount(), 2u);
  EXPECT_EQ(subsystem.GetTaskCount(), 6u);
}

// With nothing to run, the shutdown succeeds while the validity check fails, so neither result can
// stand in for the other. The empty name is refused without a report.
TEST_F(SubSystemTest, UnnamedRecordReadsNothingIsInvalidAndShutsDownAsSuccess) {
  CVyrSubSystem subsystem;
  EXPECT_EQ(subsystem.ReadReg(), 1);
  EXPECT_EQ(subsystem.GetShutdownCount(), 0u);
  EXPECT_STREQ(subsystem.GetDescription(), "");
  EXPECT_EQ(subsystem.IsSubSystemValid(), 0);
  EXPECT_EQ(subsystem.ShutdownSubSystem(), 1);
  EXPECT_EQ(subsystem.UseSubSystemName(""), 0);
  EXPECT_TRUE(EventsWithId(kSysError3).empty());
}

TEST_F(SubSystemTest, MissingSubsystemIsReportedOnlyWithReportFlagOne) {
  ASSERT_TRUE(SetMulti(SubSystemPath("Hub"), "ShutdownCommand", {"a"}));
  CVyrSubSystem subsystem("Hub");
  ASSERT_STREQ(subsystem.GetDescription(), "Hub");

  // 0 and 2 are both silent, so the flag is compared with one and not merely tested for non-zero.
  // The call further down leaves the argument out and does report.
  EXPECT_EQ(subsystem.UseSubSystemName("Nope", 0), 0);
  EXPECT_EQ(subsystem.UseSubSystemName("Nope", 2), 0);
  EXPECT_TRUE(EventsWithId(kSysError3).empty());

  EXPECT_EQ(subsystem.UseSubSystemName("Nope"), 0);
  const std::vector<Event> reports = EventsWithId(kSysError3);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].strings,
            (std::vector<std::string>{"2", "RegOpenKeyEx", SubSystemPath("Nope")}));

  // A failed switch keeps the former subsystem and its key.
  EXPECT_STREQ(subsystem.GetDescription(), "Hub");
  // Finding Hub's single command after the failed switch shows that the old key can still be read,
  // not just that the old name was kept.
  subsystem.ReadReg();
  EXPECT_EQ(subsystem.GetShutdownCount(), 1u);
}

// Hub exists only under 18.0. The record without a version looks under 17.0, finds nothing and
// stays unnamed, hence the empty description.
TEST_F(SubSystemTest, VersionArgumentChoosesTheBranch) {
  ASSERT_TRUE(SetMulti(SubSystemPath("Hub", "18.0"), "ShutdownCommand", {"a"}));
  CVyrSubSystem other("Hub", "18.0");
  EXPECT_STREQ(other.GetDescription(), "Hub");
  CVyrSubSystem fallback("Hub");
  EXPECT_STREQ(fallback.GetDescription(), "") << "17.0 has no such subsystem";
}

// A subsystem is valid when it has at least one command and each expanded command names something
// that exists. One missing path spoils the whole list, and an undefined variable leaves no usable
// path.
TEST_F(SubSystemTest, ValidityTestsEveryExpandedCommandAsOnePath) {
  const std::string program = WriteProgram(Scratch("stop"), {});
  SetVar("SCRATCH_DIR", machine_.scratch());
  struct Case {
    std::vector<std::string> commands;
    int valid;
  } cases[] = {
      {{}, 0},
      {{program}, 1},
      {{ProgramName("%SCRATCH_DIR%/stop")}, 1},
      {{machine_.scratch()}, 1},  // a directory exists as well
      {{program, Scratch("missing.sh")}, 0},
      {{program + " --now"}, 0},  // arguments are part of the path
      {{"%NOT_DEFINED_VAR%/stop.sh"}, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "S" + std::to_string(++n);
    if (c.commands.empty()) {
      // Any value creates the key, so this row tests an existing subsystem without commands rather
      // than a missing one.
      ASSERT_TRUE(SetNumber(SubSystemPath(name), "ShutdownOrder", 1));
    } else {
      ASSERT_TRUE(SetMulti(SubSystemPath(name), "ShutdownCommand", c.commands));
    }
    CVyrSubSystem subsystem(name);
    subsystem.ReadReg();
    EXPECT_EQ(subsystem.IsSubSystemValid(), c.valid) << "case " << n;
  }
}

TEST_F(SubSystemTest, ExpansionLongerThanTheBufferIsNeitherTestedNorRun) {
  // The first 1023 characters of the expansion name a real program; the whole text does not.
  const std::string marker = Scratch("ran");
  const std::string stop = ProgramName("/stop");
  WriteProgram(Scratch("stop"), {"--touch", marker});
  std::string head = machine_.scratch();
  // Repeated slashes do not change which file a POSIX path names, so they lengthen the text
  // freely. A scratch path of 30 characters and a "/stop" of 5 need 988 slashes to reach 1023. The
  // scratch path must be shorter than that, or the unsigned subtraction wraps.
  head += std::string(1023 - head.size() - stop.size(), '/');
  head += stop;
  ASSERT_EQ(head.size(), 1023u);
  // The tail makes the full text name no file, while a copy cut at 1023 characters would name the
  // program. If the expansion were cut and used, validity would be 1 and the marker would appear.
  SetVar("LONG_STOP", head + "-and-more");
  ASSERT_TRUE(SetText(SubSystemPath("Hub"), "ShutdownCommand", "%LONG_STOP%", REG_EXPAND_SZ));

  CVyrSubSystem subsystem("Hub");
  subsystem.ReadReg();
  ASSERT_EQ(subsystem.GetShutdownCount(), 1u);
  EXPECT_EQ(subsystem.IsSubSystemValid(), 0);
  subsystem.ShutdownSubSystem();
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(EventsWithId(kShutdownFailed).empty()) << "nothing was started";
  // This is read after both the validity check and the shutdown, so the two calls together leave
  // exactly one report. It quotes the command as stored, not its expansion.
  const std::vector<Event> reports = EventsWithId(kSysError3);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].strings[1], "ExpandEnvironmentStrings");
  EXPECT_EQ(reports[0].strings[2], "%LONG_STOP%");
}

TEST_F(SubSystemTest, ExpansionThatFillsTheBufferExactlyIsTestedAndRun) {
  // 1023 characters and the terminating zero: the whole path fits.
  VYR_ONLY_ON_POSIX("a program path of 1023 characters: Win32's ANSI calls take MAX_PATH (260)");
  const std::string marker = Scratch("ran");
  const std::string stop = ProgramName("/stop");
  std::string path = machine_.scratch();
  path += std::string(1023 - path.size() - stop.size(), '/');
  path += stop;
  ASSERT_EQ(path.size(), 1023u);
  // The file is created under its short path, while the variable holds the padded spelling of the
  // same path. With its terminating zero that spelling takes 1024 bytes, one more character than
  // this would be refused as in the test above.
  WriteProgram(Scratch("stop"), {"--touch", marker});
  SetVar("LONG_STOP", path);
  ASSERT_TRUE(SetText(SubSystemPath("Hub"), "ShutdownCommand", "%LONG_STOP%", REG_EXPAND_SZ));

  CVyrSubSystem subsystem("Hub");
  subsystem.ReadReg();
  EXPECT_EQ(subsystem.IsSubSystemValid(), 1);
  EXPECT_EQ(subsystem.ShutdownSubSystem(), 1);
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_TRUE(ReadEvents().empty());
}

TEST_F(SubSystemTest, ShutdownRunsEachCommandToItsEndInOrder) {
  const std::string log = Scratch("order.log");
  SetVar("SCRATCH_DIR", machine_.scratch());
  // The sleep makes the first program the slower one. If the second were started without waiting
  // for it, "second" would come first in the log.
  WriteProgram(Scratch("first"), {"--sleep", "300", "--append-output", log, "--stdout", "first"});
  const std::string second =
      WriteProgram(Scratch("second"), {"--append-output", log, "--stdout", "second"});
  ASSERT_TRUE(SetMulti(SubSystemPath("Hub"), "ShutdownCommand",
                       {ProgramName("%SCRATCH_DIR%/first"), second}));

  CVyrSubSystem subsystem("Hub");
  subsystem.ReadReg();
  EXPECT_EQ(subsystem.IsSubSystemValid(), 1);
  EXPECT_EQ(subsystem.ShutdownSubSystem(), 1);
  EXPECT_EQ(vyrtest::ReadFileText(log), "first\nsecond\n");
  EXPECT_STREQ(subsystem.GetErrorMessage(), "");
  EXPECT_TRUE(ReadEvents().empty());
}

TEST_F(SubSystemTest, NonZeroExitSetsTheMessageButNotTheResult) {
  SetVar("SCRATCH_DIR", machine_.scratch());
  const std::string program = WriteProgram(Scratch("fail"), {"--exit", "3"});
  ASSERT_TRUE(SetText(SubSystemPath("Hub"), "ShutdownCommand", ProgramName("%SCRATCH_DIR%/fail")));

  CVyrSubSystem subsystem("Hub");
  subsystem.ReadReg();
  EXPECT_EQ(subsystem.ShutdownSubSystem(), 1);
  // The stored command holds %SCRATCH_DIR%, but the message names the expanded path. The result
  // stays 1 because the program did start; callers learn of the exit code only from the message.
  EXPECT_EQ(std::string(subsystem.GetErrorMessage()), program + " exited with error code = 3");
  EXPECT_TRUE(ReadEvents().empty()) << "an exit code is not reported";
}

// Each command overwrites the result of the one before. In the first row the denied file is
// reported, then the good program sets 1; in the reverse order the denied file comes last and
// leaves 0. A missing file is reported too but counts as success, so a result of 1 does not mean
// that the log is empty.
TEST_F(SubSystemTest, OnlyTheLastCommandRunDecidesTheResult) {
  const std::string good = VYR_TEST_CHILD;
  // A file that cannot be started: neither executable nor a program image.
  const std::string denied = ProgramName(Scratch("denied"));
  ASSERT_TRUE(WriteFileText(denied, "not a program\n"));
  const std::string missing = Scratch("missing.sh");
  struct Case {
    std::vector<std::string> commands;
    int result;
    std::vector<std::string> failed;  // commands reported as not started, in order
  } cases[] = {
      {{denied, good}, 1, {denied}},
      {{good, missing}, 1, {missing}},              // not installed: nothing to stop
      {{good, good + " now"}, 1, {good + " now"}},  // the whole text is the program path
      {{good, denied}, 0, {denied}},
      {{}, 1, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "S" + std::to_string(++n);
    // Creates the key for the row without commands as well, so that row has an entry to open.
    ASSERT_TRUE(SetNumber(SubSystemPath(name), "ShutdownOrder", 1));
    if (!c.commands.empty()) {
      ASSERT_TRUE(SetMulti(SubSystemPath(name), "ShutdownCommand", c.commands));
    }
    CVyrSubSystem subsystem(name);
    subsystem.ReadReg();
    // Reports of earlier rows stay in the log. The count taken here marks where this row's own
    // reports begin.
    const size_t before = EventsWithId(kShutdownFailed).size();
    EXPECT_EQ(subsystem.ShutdownSubSystem(), c.result) << "case " << n;
    const std::vector<Event> events = EventsWithId(kShutdownFailed);
    ASSERT_EQ(events.size() - before, c.failed.size()) << "case " << n;
    for (size_t i = 0; i < c.failed.size(); ++i) {
      EXPECT_EQ(events[before + i].type, EVENTLOG_ERROR_TYPE);
      EXPECT_EQ(events[before + i].strings, (std::vector<std::string>{"FAILED", c.failed[i]}));
    }
  }
}

TEST_F(SubSystemTest, ErrorMessageStaysUntilAnotherExitCodeReplacesIt) {
  const std::string fail = WriteProgram(Scratch("fail"), {"--exit", "7"});
  const std::string good = WriteProgram(Scratch("good"), {});
  ASSERT_TRUE(SetText(SubSystemPath("A"), "ShutdownCommand", fail));
  ASSERT_TRUE(SetText(SubSystemPath("B"), "ShutdownCommand", good));

  CVyrSubSystem subsystem("A");
  subsystem.ReadReg();
  subsystem.ShutdownSubSystem();
  const std::string message = fail + " exited with error code = 7";
  EXPECT_EQ(std::string(subsystem.GetErrorMessage()), message);

  // Switching to another name clears neither the command list nor the message, so the commands of
  // A run again under B.
  ASSERT_EQ(subsystem.UseSubSystemName("B"), 1);
  subsystem.ReadReg();  // appends: commands are now fail, good
  ASSERT_EQ(subsystem.GetShutdownCount(), 2u);
  // The first command exits with 7 and writes the same message again; the second exits with 0 and
  // leaves it alone. A message after a shutdown may therefore come from an earlier command or an
  // earlier run.
  EXPECT_EQ(subsystem.ShutdownSubSystem(), 1);
  EXPECT_EQ(std::string(subsystem.GetErrorMessage()), message);
}

TEST_F(SubSystemTest, DumpWritesRegistryLinesThenTheRecord) {
  const std::string key = SubSystemPath("Hub");
  ASSERT_TRUE(SetMulti(key, "ShutdownCommand", {"/opt/stop1", "/opt/stop2"}));
  ASSERT_TRUE(SetMulti(key, "TaskList", {"TSK_A"}));
  // The largest DWORD shows that the dump prints the order as a signed number, here -1.
  // RecloadFiles is left out on purpose of the dump: its heading still appears, with 0 elements.
  ASSERT_TRUE(SetNumber(key, "ShutdownOrder", 0xFFFFFFFFu));

  CVyrSubSystem subsystem("Hub");
  subsystem.ReadReg();
  subsystem.Dump(CollectLine);
  const std::vector<std::string> expected = {
      "\nRegistry path for Quillmar.40 Root  = " + std::string(vyr_tree::kProductKey),
      "Registry path for the current group = 17.0\\SubSystems",
      "\nEntry Type            = SubSystem",
      "Sub System Name             = Hub",
      "Sub System Shutdown Order # = -1",
      "\nShutdown list has 2 elements",
      " 1) /opt/stop1",
      " 2) /opt/stop2",
      "\nRecLoad list has 0 elements",
      "\nTask list has 1 elements",
      " 1) TSK_A",
  };
  EXPECT_EQ(DumpLines(), expected);
}

TEST_F(SubSystemTest, DumpWithoutCallbackPrints) {
  CVyrSubSystem subsystem;
  // Capturing has to start before Dump, because with a null callback the lines go to standard
  // output. The searched texts end in a newline, so each line must be terminated when printed.
  testing::internal::CaptureStdout();
  subsystem.Dump(nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\nEntry Type            = SubSystem\n"), std::string::npos);
  EXPECT_NE(out.find("\nTask list has 0 elements\n"), std::string::npos);
}

}  // namespace
