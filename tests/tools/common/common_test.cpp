// The tools' common part: the nearest command, JSON text, and ANSI text to and from the
// terminal's encoding (the test runs in the C locale, which counts as UTF-8).
#include <windows.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json.h"
#include "nearest_word.h"
#include "support/temp_machine.h"
#include "terminal_text.h"

namespace {

TEST(NearestWord, SuggestsOnlyCommandsCloseEnough) {
  const std::vector<std::string> commands = {"start",    "status", "stop",  "task",  "subsystems",
                                             "shutdown", "groups", "group", "events"};
  const struct {
    const char* typed;
    const char* nearest;
  } cases[] = {
      {"statu", "status"},
      {"stauts", "status"},
      {"strat", "start"},
      {"STOP", "stop"},
      {"evnets", "events"},
      {"grups", "groups"},
      {"subsys", "subsystems"},
      {"shut", "shutdown"},
      {"xyz", ""},
      {"", ""},
      {"st", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vyrtools::NearestWord(c.typed, commands), c.nearest) << c.typed;
}

TEST(Json, EscapesEveryControlCharacterAndNests) {
  EXPECT_EQ(vyrtools::JsonString("a\"b\\c\n\t\x01\x7f\xC3\xBC"),
            "\"a\\\"b\\\\c\\n\\t\\u0001\\u007f\xC3\xBC\"");
  vyrtools::JsonWriter w;
  w.BeginObject().Key("a").BeginArray().Number(1).Bool(false).Null().EndArray();
  w.Key("b").BeginObject().Key("c").String("d").EndObject().EndObject();
  EXPECT_EQ(w.text(), "{\"a\":[1,false,null],\"b\":{\"c\":\"d\"}}");
}

TEST(TerminalText, AnsiTextRoundTripsThroughTheTerminalsEncoding) {
  vyrtest::TempMachine machine;
  vyrtest::UnsetEnv("VYRWIN32_ACP");
  EXPECT_EQ(vyrtools::TerminalCodePage(), static_cast<UINT>(CP_UTF8));
  std::string ansi;
  ASSERT_TRUE(vyrtools::TerminalToAnsi("\xC3\xBCn\xC3\xAF", &ansi));
  EXPECT_EQ(ansi, "\xFCn\xEF");
  EXPECT_EQ(vyrtools::AnsiToTerminal(ansi), "\xC3\xBCn\xC3\xAF");
  EXPECT_EQ(vyrtools::AnsiToUtf8("\x80"), "\xE2\x82\xAC");  // the euro sign of 1252
  // Not in 1252, and not UTF-8 at all.
  EXPECT_FALSE(vyrtools::TerminalToAnsi("\xD0\x96", &ansi));
  EXPECT_FALSE(vyrtools::TerminalToAnsi("\xFF\xFE", &ansi));
  // Control characters never reach the terminal as they are.
  EXPECT_EQ(vyrtools::AnsiToTerminal("a\x1b[2Jb\n"), "a\\x1B[2Jb\n");
  EXPECT_EQ(vyrtools::PadToWidth("\xC3\xBC", 3), "\xC3\xBC  ");

  // Another code page is a process of its own (CP_ACP is fixed for a process): see
  // vyrctl_exits_test.
}

}  // namespace
