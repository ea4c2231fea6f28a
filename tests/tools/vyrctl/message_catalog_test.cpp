// Message catalogs: the file format, rendering, and the catalog shipped for the library's ids.
#include <gtest/gtest.h>

#include <set>

#include "advapi32/eventlog/message_catalog.h"
#include "support/temp_machine.h"

using vyrwin32::eventlog::MessageCatalog;
using vyrwin32::eventlog::RenderMessage;

namespace {

// These tests check catalogs that map event ids to message texts. Parse reads "id = text" lines,
// Load does the same for a file, Find gives a pointer to the text or null, and RenderMessage puts
// an event's strings into the text. The shipped catalog is held against a table of ids, so that
// catalog and table have to change together.
TEST(MessageCatalog, ReadsTheLineFormat) {
  MessageCatalog c = MessageCatalog::Parse(
      "# comment\n"
      "; another comment\n"
      "\n"
      "0xC0001110 = first %1\r\n"
      "  1000=decimal id  \n"
      "0xC0001110 = a second line for the same id is ignored\n"
      "0x10 = continued \\\n"
      "      on the next line\n"
      "not an id = skipped\n"
      "0x = skipped\n"
      "0x100000000 = too large, skipped\n"
      "no equals sign\n"
      "0x20 =\n"
      "0x30 = last line, no line end");
  ASSERT_NE(c.Find(0xC0001110), nullptr);
  // The first line for an id wins, and the carriage return before the line end is not part of the
  // text.
  EXPECT_EQ(*c.Find(0xC0001110), "first %1");
  EXPECT_EQ(*c.Find(1000), "decimal id");
  // A backslash at the end joins the next line, whose leading blanks are dropped.
  EXPECT_EQ(*c.Find(0x10), "continued on the next line");
  EXPECT_EQ(*c.Find(0x20), "");
  EXPECT_EQ(*c.Find(0x30), "last line, no line end");
  EXPECT_EQ(c.Find(0x11), nullptr);
  // The ids kept are 0xC0001110, 1000, 0x10, 0x20 and 0x30; an empty text still counts as an
  // entry.
  EXPECT_EQ(c.size(), 5u);
}

TEST(MessageCatalog, RendersInsertionStrings) {
  // Eleven strings are needed to tell "%10" and "%11" from "%1" followed by a digit.
  std::vector<std::string> s = {"one", "two", "three", "4", "5", "6", "7", "8", "9", "ten", "11"};
  struct Case {
    const char* text;
    std::vector<std::string> strings;
    const char* want;
  } cases[] = {
      {"%1 and %2", s, "one and two"},
      {"%10-%11-%1", s, "ten-11-one"},
      {"%2%1", s, "twoone"},
      {"line%nnext%ttab 100%%", s, "line\nnext\ttab 100%"},
      {"%1!s! done", s, "one done"},
      {"%3 of %1", {"x"}, "%3 of x"},      // no such string: kept
      {"%0 %a %", s, "%0 %a %"},           // not placeholders
      {"%1", {"%2 inside"}, "%2 inside"},  // strings are not rendered again
      {"%100", s, "ten0"},                 // at most two digits
  };
  for (const Case& c : cases) EXPECT_EQ(RenderMessage(c.text, c.strings), c.want) << c.text;
}

TEST(MessageCatalog, ShippedCatalogCoversTheLibraryIds) {
  auto cat = MessageCatalog::Load(VYR_MESSAGE_CATALOG);
  ASSERT_NE(cat, nullptr);
  // Each id with the number of insertion strings its events carry.
  const std::pair<DWORD, int> ids[] = {{0xC0001107, 1},  {0xC0001109, 1}, {0xC000110F, 2},
                                       {0xC0001110, 3},  {0x40001048, 2}, {0x40001070, 8},
                                       {0x40001071, 15}, {0x40001080, 5}, {0x80001081, 4},
                                       {0xC0001082, 4},  {0x40001083, 4}};
  for (auto [id, count] : ids) {
    const std::string* text = cat->Find(id);
    ASSERT_NE(text, nullptr) << std::hex << id;
    std::vector<std::string> strings;
    // The closing bracket keeps the markers apart: "<1>" is not found inside "<11>".
    for (int i = 1; i <= count; ++i) strings.push_back("<" + std::to_string(i) + ">");
    std::string out = RenderMessage(*text, strings);
    // Every string appears, and no placeholder is left over.
    for (const std::string& s : strings) EXPECT_NE(out.find(s), std::string::npos) << *text;
    EXPECT_EQ(out.find('%'), std::string::npos) << out;
  }
  // With each id found above, an equal size means the catalog has no id that the table lacks.
  EXPECT_EQ(cat->size(), std::size(ids));
  EXPECT_EQ(RenderMessage(*cat->Find(0xC0001110), {"5", "RegOpenKeyEx", "Software\\OrvekSoft"}),
            "The system call RegOpenKeyEx failed with error 5 on \"Software\\OrvekSoft\".");
}

TEST(MessageCatalog, MissingFileIsNoCatalog) {
  vyrtest::TempMachine m;
  EXPECT_EQ(MessageCatalog::Load(m.scratch() + "/none.msg"), nullptr);
}

}  // namespace
