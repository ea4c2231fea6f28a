// vyrreg end to end: the real program on a fresh machine, checked through the Reg* functions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/temp_machine.h"
#include "vyrreg_fixture.h"

namespace {

using namespace std::string_literals;

using vyrtest::Vyrreg;
using Result = vyrtest::VyrregResult;

TEST_F(Vyrreg, AddQueryAndDelete) {
  // In each case args[1] is the value's name, because every list begins with -v; the lookup below
  // relies on this. Data is given with an explicit length since it contains zero bytes. The
  // accented e arrives as two UTF-8 bytes and is stored as the single byte 0xE9, so Text is 5
  // characters and a terminator, 6 bytes. For Big, 4294967296 is 2 to the power 32, so in
  // little-endian order the fifth byte is 1.
  struct Case {
    std::vector<std::string> args;
    DWORD type;
    std::string data;
  } cases[] = {
      {{"-v", "Text", "-d", "h\xc3\xa9llo"}, REG_SZ, std::string("h\xe9llo", 6)},
      {{"-v", "Path", "-t", "REG_EXPAND_SZ", "-d", "%HOME%\\x"},
       REG_EXPAND_SZ,
       std::string("%HOME%\\x", 9)},
      {{"-v", "List", "-t", "REG_MULTI_SZ", "-d", "a\\0b"},
       REG_MULTI_SZ,
       std::string("a\0b\0\0", 5)},
      {{"-v", "Num", "-t", "reg_dword", "-d", "0x10"}, REG_DWORD, std::string("\x10\0\0\0", 4)},
      {{"-v", "Big", "-t", "REG_QWORD", "-d", "4294967296"},
       REG_QWORD,
       std::string("\0\0\0\0\1\0\0\0", 8)},
      {{"-v", "Bin", "-t", "REG_BINARY", "-d", "00,ff,10"},
       REG_BINARY,
       std::string("\0\xff\x10", 3)},
      {{"-v", "", "-d", "default"}, REG_SZ, std::string("default", 8)},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"add", "HKLM\\Software\\Tool"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = Run(args);
    // An ASSERT, because the lookup that follows makes no sense if the value was not written.
    ASSERT_EQ(r.status, 0) << r.err;
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Tool", 0, KEY_READ, &key), 0);
    // The longest case has 9 bytes, so 64 are plenty. On return cb holds the stored size, and
    // cutting the buffer to it makes the comparison cover the length and the final zeros as well.
    std::string data(64, '\0');
    DWORD type = 0, cb = 64;
    ASSERT_EQ(RegQueryValueExA(key, c.args[1].c_str(), nullptr, &type,
                               reinterpret_cast<BYTE*>(data.data()), &cb),
              0);
    EXPECT_EQ(type, c.type) << c.args[1];
    EXPECT_EQ(data.substr(0, cb), c.data) << c.args[1];
    RegCloseKey(key);
  }
  Result r = Run({"query", "HKEY_LOCAL_MACHINE\\Software\\Tool", "--value", "Num"});
  EXPECT_EQ(r.status, 0);
  // A DWORD is printed in hexadecimal, and a query for one value prints no key line.
  EXPECT_EQ(r.out, "    Num    REG_DWORD    0x10\n");
  // Key names are matched without regard to case. The output spells out the root but repeats the
  // rest of the path as it was typed, here in lower case.
  r = Run({"query", "hklm\\software\\tool", "--json", "-v", "List"});
  EXPECT_EQ(r.out,
            "{\"key\":\"HKEY_LOCAL_MACHINE\\\\software\\\\tool\",\"name\":\"List\",\"type\":"
            "\"REG_MULTI_SZ\",\"data\":[\"a\",\"b\"]}\n");
  r = Run({"query", "HKLM\\Software\\Tool"});
  EXPECT_NE(r.out.find("    Text    REG_SZ    h\xc3\xa9llo\n"), std::string::npos) << r.out;
  // The value with the empty name is shown under a label, since a blank column would be easy to
  // miss.
  EXPECT_NE(r.out.find("    (Default)    REG_SZ    default\n"), std::string::npos) << r.out;

  ASSERT_EQ(Run({"add", "HKLM\\Software\\Tool\\Sub\\Deeper", "--volatile"}).status, 0);
  r = Run({"query", "HKLM\\Software\\Tool", "--recursive", "--json"});
  // Three lines for three keys, Tool, Sub and Deeper, although Tool alone holds seven values: the
  // JSON form prints one line per key.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;

  // A plain delete refuses a key with subkeys. With -v it removes just that value, and with --tree
  // the key and everything below it.
  r = Run({"delete", "HKLM\\Software\\Tool"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("has subkeys"), std::string::npos) << r.err;
  EXPECT_EQ(Run({"delete", "HKLM\\Software\\Tool", "-v", "Num"}).status, 0);
  EXPECT_NE(Run({"query", "HKLM\\Software\\Tool", "-v", "Num"}).status, 0);
  EXPECT_EQ(Run({"delete", "HKLM\\Software\\Tool", "--tree"}).status, 0);
  EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE, "Software\\Tool"), "<missing>");

  // Mistakes: a clear message and a non-zero status.
  struct Bad {
    // Here any non-zero status passes. The REG_DWORD case is one above the largest 32-bit number,
    // and "abc" has an odd count of hex digits.
    std::vector<std::string> args;
    const char* message;
  } bad[] = {
      {{"query", "HKXX\\Software"}, "unknown root key"},
      {{"query", "HKLM\\Software\\Nothing"}, "does not exist"},
      {{"add", "HKLM\\Software\\X", "-v", "n", "-t", "REG_DWORD", "-d", "4294967296"}, "REG_DWORD"},
      {{"add", "HKLM\\Software\\X", "-v", "n", "-t", "REG_FOO"}, "unknown type"},
      {{"add", "HKLM\\Software\\X", "-v", "n", "-t", "REG_BINARY", "-d", "abc"}, "hex"},
      {{"add", "HKCU\\Software\\X\\\\Y"}, "empty key name"},
      {{"delete", "HKLM"}, "root key"},
  };
  for (const Bad& b : bad) {
    r = Run(b.args);
    EXPECT_NE(r.status, 0) << b.args[1];
    EXPECT_NE(r.err.find(b.message), std::string::npos) << r.err;
  }
}

TEST_F(Vyrreg, ExportAndImportRoundTripInBothForms) {
  // The values below are chosen for what a text form easily loses: quotes and backslashes, bytes
  // above 0x7F, missing terminators, sizes that do not fit the type, empty data and types without
  // a name.
  const std::string base = "Software\\Trip";
  SetValue(HKEY_LOCAL_MACHINE, base, "", REG_SZ, std::string("default", 8));
  SetValue(HKEY_LOCAL_MACHINE, base, "Quote\"and\\slash", REG_SZ, std::string("C:\\dir \"x\"", 11));
  SetValue(HKEY_LOCAL_MACHINE, base, "Ansi \xe9\x80", REG_SZ, std::string("caf\xe9 \x80\x81", 8));
  // Three bytes without a terminating zero. Written as a quoted string it would come back as four,
  // so the export needs a form that keeps the exact length.
  SetValue(HKEY_LOCAL_MACHINE, base, "NoZero", REG_SZ, std::string("abc", 3));
  SetValue(HKEY_LOCAL_MACHINE, base, "TwoLines", REG_SZ, std::string("a\r\nb", 5));
  SetValue(HKEY_LOCAL_MACHINE, base, "Expand", REG_EXPAND_SZ, std::string("%X%\\\xe9", 6));
  SetValue(HKEY_LOCAL_MACHINE, base, "Multi", REG_MULTI_SZ, std::string("one\0tw\xf6\0\0", 9));
  SetValue(HKEY_LOCAL_MACHINE, base, "Dword", REG_DWORD, std::string("\x78\x56\x34\x12", 4));
  // One byte under a type that normally has four; the dword form would widen it to four on import.
  SetValue(HKEY_LOCAL_MACHINE, base, "ShortDword", REG_DWORD, std::string("\x01", 1));
  SetValue(HKEY_LOCAL_MACHINE, base, "Qword", REG_QWORD, std::string("\1\2\3\4\5\6\7\x08", 8));
  SetValue(HKEY_LOCAL_MACHINE, base, "Empty", REG_BINARY, std::string());
  SetValue(HKEY_LOCAL_MACHINE, base, "Long", REG_BINARY, std::string(300, '\x5a'));
  // A type number with no name of its own, which has to travel through the file as a number.
  SetValue(HKEY_LOCAL_MACHINE, base, "Odd type", 0x20000, std::string("\0\1", 2));
  SetValue(HKEY_LOCAL_MACHINE, base, "None", REG_NONE, std::string("\x7f", 1));
  SetValue(HKEY_LOCAL_MACHINE, base + "\\Child \xc4", "v", REG_SZ, std::string("x", 2));
  // A default value in a grandchild key: the export has to go down more than one level and also
  // carry the empty name.
  SetValue(HKEY_LOCAL_MACHINE, base + "\\Child \xc4\\Grand", "", REG_DWORD, std::string(4, '\0'));
  // The reference for both passes. The second pass starts from what the first one imported, so it
  // must match this as well.
  const std::string before = Dump(HKEY_LOCAL_MACHINE, base);

  for (bool regedit4 : {false, true}) {
    SCOPED_TRACE(regedit4 ? "REGEDIT4" : "version 5");
    const std::string file = m.scratch() + (regedit4 ? "/trip4.reg" : "/trip5.reg");
    std::vector<std::string> args = {"export", "HKLM\\" + base, file};
    if (regedit4) args.push_back("--regedit4");
    Result r = Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string bytes = vyrtest::ReadFileText(file);
    if (regedit4) {
      // This form is single-byte text: eight letters and CR LF make the ten bytes.
      EXPECT_EQ(bytes.substr(0, 10), "REGEDIT4\r\n");
    } else {
      // The mark FF FE followed by W and i at two bytes each, 6 bytes in all.
      EXPECT_EQ(bytes.substr(0, 6), std::string("\xff\xfeW\0i\0", 6)) << "UTF-16LE with BOM";
    }
    // The key has to be gone first; otherwise an import that did nothing would still match the
    // dump.
    ASSERT_EQ(Run({"delete", "HKLM\\" + base, "--tree"}).status, 0);
    r = Run({"import", file});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE, base), before);
    // Exporting again gives the same file.
    ASSERT_EQ(Run(args).status, 0);
    // Equal bytes mean that the export depends only on the content, not on the order in which the
    // keys were created.
    EXPECT_EQ(vyrtest::ReadFileText(file), bytes);
  }
}

TEST_F(Vyrreg, ImportsEveryFormOfAHandWrittenFile) {
  // Old has a subkey, so the deletion line in the file has to take a whole tree, not just a single
  // key.
  SetValue(HKEY_CURRENT_USER, "Software\\Old\\Inner", "x", REG_SZ, std::string("x", 2));
  SetValue(HKEY_CURRENT_USER, "Software\\Keep", "Gone", REG_SZ, std::string("x", 2));
  // UTF-8 without byte-order mark, LF line ends, comments, continuations, deletions.
  const std::string text =
      "Windows Registry Editor Version 5.00\n"
      "\n"
      "; a comment\n"
      "[HKEY_CURRENT_USER\\Software\\Keep]\n"
      "\"Gone\"=-\n"
      "\"Text\"=\"caf\xc3\xa9 \\\"quoted\\\" C:\\\\dir\"\n"
      "@=\"the default\"\n"
      "\"Dw\"=dword:0000002a\n"
      "\"Expand\"=hex(2):25,00,41,00,25,00,\\\n"
      "  00,00\n"
      "\"Multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\n"
      "\"Bin\"=hex:de,ad,  be,ef\n"
      "\"Custom\"=hex(1f0):01\n"
      "\"NoData\"=hex:\n"
      "\n"
      "[-HKEY_CURRENT_USER\\Software\\Old]\n"
      "\"ignored\"=\"under a deleted key\"\n";
  Result r = Run({"import", File("hand.reg", text)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Dump(HKEY_CURRENT_USER, "Software\\Old"), "<missing>");
  // Each line of the dump gives the name, type number, size and data. Custom shows 496 because the
  // number in hex(1f0) is hexadecimal. In a version 5 file the hex strings are UTF-16: the eight
  // bytes of Expand, spread over a continued line, become the four ANSI bytes of %A% and its
  // terminator. Likewise the ten bytes of Multi become five.
  EXPECT_EQ(Dump(HKEY_CURRENT_USER, "Software\\Keep"),
            "[Software\\Keep]\n"
            " 1 12:the default\0\n"
            "Bin 3 4:\xde\xad\xbe\xef\n"
            "Custom 496 1:\x01\n"
            "Dw 4 4:\x2a\0\0\0\n"
            "Expand 2 4:%A%\0\n"
            "Multi 7 5:a\0b\0\0\n"
            "NoData 3 0:\n"
            "Text 1 21:caf\xe9 \"quoted\" C:\\dir\0\n"s);
  // The same through standard input, as REGEDIT4 with CR LF line ends.
  r = Run({"import", "-"}, "REGEDIT4\r\n\r\n[HKLM\\Software\\Four]\r\n\"A\"=hex(2):41,42,00\r\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // In a REGEDIT4 file the same hex(2) form holds ANSI bytes, so 41,42,00 is stored unchanged as
  // three bytes. The short root name HKLM is accepted in a file too.
  EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE, "Software\\Four"), "[Software\\Four]\nA 2 3:AB\0\n"s);
}

TEST_F(Vyrreg, MalformedFilesChangeNothingAndSayWhere) {
  SetValue(HKEY_LOCAL_MACHINE, "Software\\Stay", "v", REG_SZ, std::string("old", 4));
  const std::string before = Dump(HKEY_LOCAL_MACHINE, "Software");
  // These five lines are valid and would change v and create Made. An unchanged registry therefore
  // shows that nothing is applied until the whole file has been read.
  const std::string head =
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Stay]\n"
      "\"v\"=\"new\"\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Made]\n";  // lines 1-5
  struct Case {
    std::string body;
    std::string where;
    std::string what;
  } cases[] = {
      {"\"a\"=hex:0g\n", ":6:", "hex data"},
      {"\"a\"=hex:123\n", ":6:", "hex data"},
      {"\"a\"=dword:123456789\n", ":6:", "dword"},
      {"\"a\"=\"open\n", ":6:", "closing quote"},
      {"\"a\"=\"bad \\n escape\"\n", ":6:", "unknown escape"},
      {"\"a\" \"b\"\n", ":6:", "'='"},
      {"\"a\"=text\n", ":6:", "unknown data form"},
      {"[HKEY_CLASSES_ROOT\\x]\n", ":6:", "unknown root key"},
      {"[HKLM\\a\\\\b]\n", ":6:", "empty key name"},
      {"[HKLM\\" + std::string(256, 'k') + "]\n", ":6:", "255"},
      {"[HKLM\\x\n", ":6:", "']'"},
      {"junk\n", ":6:", "expected a [key]"},
      {"\"a\"=hex:01,\\\n", ":6:", "end of the file"},
      {"\"a\"=hex(2):41,00,42\n", ":6:", "odd length"},
      {"\"a\"=\"\xe2\x98\x83\"\n", ":6:", "U+2603"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string path = File("bad.reg", head + c.body);
    Result r = Run({"import", path});
    EXPECT_NE(r.status, 0);
    // The message has the form file:line:, so the place can be found directly in an editor.
    EXPECT_NE(r.err.find(path + c.where), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.what), std::string::npos) << r.err;
    EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE, "Software"), before);
  }
  // The last case has a valid header; its fault is a value line that belongs to no key.
  struct Header {
    std::string text;
    std::string what;
  } headers[] = {
      {"", "empty file"},
      {"Windows Registry Editor Version 4.00\n[HKLM\\x]\n", "unknown header"},
      {"[HKLM\\x]\n", "unknown header"},
      {"Windows Registry Editor Version 5.00\n\"v\"=\"x\"\n", "before the first [key]"},
  };
  for (const Header& h : headers) {
    Result r = Run({"import", File("head.reg", h.text)});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(h.what), std::string::npos) << r.err;
  }
  Result r = Run({"import", m.scratch() + "/missing.reg"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("cannot be read"), std::string::npos);
}

TEST_F(Vyrreg, AnImportThatFailsHalfWayIsUndone) {
  SetValue(HKEY_LOCAL_MACHINE, "Software\\Stay", "v", REG_SZ, std::string("old", 4));
  // A volatile key cannot have a durable child. The import below uses this rule to fail at a step
  // that reading the text cannot foresee.
  ASSERT_EQ(Run({"add", "HKLM\\Software\\Vol", "--volatile"}).status, 0);
  SetValue(HKEY_LOCAL_MACHINE, "Software\\Tree\\Leaf", "w", REG_DWORD, std::string(4, '\1'));
  const std::string before = Dump(HKEY_LOCAL_MACHINE, "Software");
  // Sound as text, but the last key cannot be made: a durable key below a volatile one.
  const std::string text =
      "Windows Registry Editor Version 5.00\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Stay]\n"
      "\"v\"=\"new\"\n"
      "\"added\"=dword:1\n"
      "[HKEY_LOCAL_MACHINE\\Software\\New\\Deep]\n"
      "[-HKEY_LOCAL_MACHINE\\Software\\Tree]\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Vol\\Durable]\n";
  const std::string path = File("half.reg", text);
  Result r = Run({"import", path});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find(path + ":7:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("nothing was changed"), std::string::npos) << r.err;
  // The comparison covers all of Software, so it would also show a leftover New key or a Tree that
  // did not come back.
  EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE, "Software"), before);
}

TEST_F(Vyrreg, ExitStatusesAndMessagesAreExact) {
  SetValue(HKEY_LOCAL_MACHINE, "Software\\There", "v", REG_SZ, std::string("x", 2));
  SetValue(HKEY_LOCAL_MACHINE, "Software\\There\\Child", "v", REG_SZ, std::string("x", 2));
  const std::string bad_file = File("bad.reg", "REGEDIT4\n[HKLM\\Software\\X]\n\"a\"=nonsense\n");
  // Status 2 means that the command line itself was wrong, 1 that a well-formed command failed.
  // The split is visible in the cases: an unknown root key gives 2, a key that does not exist
  // gives 1.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;  // in standard error (0: standard output)
  } cases[] = {
      // Misuse: 2, never the option parser's own codes.
      {{}, 2, "vyrreg: A subcommand is required"},
      {{"qurey", "HKLM"}, 2, "vyrreg: unknown command 'qurey' (did you mean query?)"},
      {{"exprot", "HKLM", "-"}, 2, "did you mean export?"},
      {{"imp", "x.reg"}, 2, "did you mean import?"},
      {{"frobnicate"}, 2, "vyrreg: unknown command 'frobnicate'; see 'vyrreg --help'"},
      {{"query"}, 2, "vyrreg: KEY is required"},
      {{"query", "HKLM", "--bogus"}, 2, "vyrreg: The following argument was not expected: --bogus"},
      {{"query", "HKXX\\Software"}, 2, "vyrreg: HKXX\\Software: unknown root key"},
      {{"add", "HKLM\\Software\\X", "-t", "REG_SZ"}, 2, "vyrreg: --type requires --value"},
      {{"add", "HKLM\\Software\\X", "-v", "n", "-t", "REG_FOO"}, 2, "vyrreg: unknown type"},
      {{"add", "HKLM\\Software\\X", "-v", "n", "-t", "REG_DWORD", "-d", "-1"}, 2, "REG_DWORD"},
      {{"delete", "HKLM\\Software\\X", "--tree", "-v", "n"}, 2, "vyrreg: --value excludes --tree"},
      {{"delete", "HKLM"}, 2, "vyrreg: HKEY_LOCAL_MACHINE: a root key cannot be deleted"},
      {{"export", "HKLM\\Software"}, 2, "vyrreg: FILE is required"},
      // Failures: 1.
      {{"query", "HKLM\\Software\\Nothing"}, 1, "vyrreg: HKEY_LOCAL_MACHINE\\Software\\Nothing: "},
      {{"query", "HKLM\\Software\\There", "-v", "none"}, 1, "value \"none\": the key or value"},
      {{"delete", "HKLM\\Software\\There"},
       1,
       "vyrreg: HKEY_LOCAL_MACHINE\\Software\\There: the "
       "key has subkeys"},
      {{"import", m.scratch() + "/missing.reg"}, 1, "vyrreg: " + m.scratch() + "/missing.reg: "},
      {{"import", bad_file}, 1, "vyrreg: " + bad_file + ":3: unknown data form"},
      // Success.
      {{"--version"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"import", "--help"}, 0, ""},
  };
  for (const Case& c : cases) {
    // The argument list may be empty or hold a single word, so both sizes are checked before the
    // words are used for the trace.
    SCOPED_TRACE(c.args.empty() ? "(none)"
                                : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    Result r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    // A failure has to print exactly one line that begins with the program's name, so scripts can
    // rely on it. For successful cases just the status is compared.
    if (c.status != 0) {
      EXPECT_EQ(r.err.rfind("vyrreg: ", 0), 0u) << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
  }
  // A machine folder that cannot be one is named.
  const std::string not_a_folder = File("plain-file", "x");
  Result r = Run({"add", "HKLM\\Software\\X"}, "", {"VYRWIN32_ROOT=" + not_a_folder});
  EXPECT_EQ(r.status, 1);
  // Either the platform (which refuses the folder with ERROR_ACCESS_DENIED) or vyrreg names it.
  EXPECT_NE(r.err.find("the machine folder " + not_a_folder), std::string::npos) << r.err;
  r = Run({"--version"});
  EXPECT_EQ(r.out.rfind("vyrreg ", 0), 0u) << r.out;
  // The name and its blank are 7 characters and the line break makes 8, so more than 8 means that
  // something is printed as the version.
  EXPECT_GT(r.out.size(), 8u);
  // Several refused commands, and the faulty file, named this key. None of them may have created
  // it.
  EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE, "Software\\X"), "<missing>");
}

TEST_F(Vyrreg, ANulInAKeyOrValueNameIsRefusedWithItsLine) {
  SetValue(HKEY_LOCAL_MACHINE, "Software\\RT\\Deep", "v", REG_SZ, std::string("keep", 5));
  SetValue(HKEY_LOCAL_MACHINE, "Software\\RT\\Target", "v", REG_SZ, std::string("keep", 5));
  const std::string before = Dump(HKEY_LOCAL_MACHINE, "Software");
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {"[-HKEY_LOCAL_MACHINE\\Software\\RT\\Deep\0junk]\n"s, ":3: a key name holds a NUL"},
      {"[HKEY_LOCAL_MACHINE\\Software\\RT\\Target\0Decoy]\n\"na\0me\"=\"x\"\n"s, ":3: a key name"},
      {"[HKEY_LOCAL_MACHINE\\Software\\RT\\Target]\n\"na\0me\"=\"x\"\n"s, ":4: a value name holds"},
      {"[HKEY_LOCAL_MACHINE\\Software\\RT\\Target]\n\"v\"=\"da\0ta\"\n"s,
       ":4: a string holds a NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The same text is tried as single bytes and as UTF-16, since the two are decoded differently
    // before the names are looked at.
    for (bool utf16 : {false, true}) {
      std::string text = "Windows Registry Editor Version 5.00\n\n" + c.body;
      if (utf16) {
        std::string wide = "\xff\xfe";
        // Adding a zero byte after each character gives valid UTF-16LE here because the text is
        // plain ASCII.
        for (char ch : text) wide += std::string{ch, '\0'};
        text = wide;
      }
      const std::string path = File("nul.reg", text);
      Result r = Run({"import", path});
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(path + c.message), std::string::npos) << r.err;
      EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE, "Software"), before);
    }
  }
}

TEST_F(Vyrreg, PathsDeeperThan512LevelsAreRefusedAndDeepOnesCostLittle) {
  auto nested = [](int depth) {
    std::string text = "REGEDIT4\n", path = "HKEY_LOCAL_MACHINE\\Software\\N";
    for (int i = 1; i < depth; ++i) {
      path += "\\k";
      text += "[" + path + "]\n\"v\"=dword:" + std::to_string(i % 10) + "\n";
    }
    return text;
  };
  // 512 levels below the root: Software, N and 510 more. Each key is one step down from the
  // last, which the import reaches without opening the path again.
  Result r = Run({"import", File("deep.reg", nested(511))});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string deepest = "Software\\N";
  // Follows the same count as the file: 510 steps below N, which is the deepest key that is
  // allowed.
  for (int i = 1; i < 511; ++i) deepest += "\\k";
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, deepest.c_str(), 0, KEY_READ, &key), 0);
  RegCloseKey(key);
  ASSERT_EQ(Run({"delete", "HKLM\\Software\\N", "--tree"}).status, 0);

  for (int depth : {512, 2000}) {
    const std::string path = File("deeper.reg", nested(depth));
    r = Run({"import", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(path + ":1022: the key path is deeper than 512 levels"), std::string::npos)
        << r.err;
    // The 510 keys before that line were acceptable, yet none of them is made.
    EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE, "Software\\N"), "<missing>");
  }
  std::string too_deep = "HKLM\\Software";
  // Software and 512 more steps make 513 levels. Given as an argument this is misuse, status 2,
  // while the same fault in a file gives 1.
  for (int i = 0; i < 512; ++i) too_deep += "\\k";
  r = Run({"add", too_deep});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("deeper than 512 levels"), std::string::npos) << r.err;
}

TEST_F(Vyrreg, LineBreaksInKeyAndValueNamesComeBack) {
  const std::string base = "Software\\Breaks";
  SetValue(HKEY_LOCAL_MACHINE, base, "line\nfeed", REG_SZ, std::string("a", 2));
  SetValue(HKEY_LOCAL_MACHINE, base, "carriage\rreturn", REG_SZ, std::string("b", 2));
  SetValue(HKEY_LOCAL_MACHINE, base, "both\r\n", REG_DWORD, std::string("\1\0\0\0", 4));
  SetValue(HKEY_LOCAL_MACHINE, base, "\n", REG_BINARY, std::string("\n\r", 2));
  // This name holds a real backslash followed by the letter r. It must not come back as a carriage
  // return, unlike the name above that contains one.
  SetValue(HKEY_LOCAL_MACHINE, base, "esc\\r \"q\"", REG_SZ, std::string("c", 2));
  SetValue(HKEY_LOCAL_MACHINE, base, "data", REG_SZ, std::string("one\r\ntwo\n\0", 10));
  SetValue(HKEY_LOCAL_MACHINE, base, "expand", REG_EXPAND_SZ, std::string("%A%\n", 5));
  SetValue(HKEY_LOCAL_MACHINE, base, "multi", REG_MULTI_SZ, std::string("a\rb\0c\n\0\0", 8));
  SetValue(HKEY_LOCAL_MACHINE, base + "\\Sub", "x\ny", REG_SZ, std::string("z\r", 3));
  // Key names with line breaks anywhere in them, also before and after a separator and
  // beside the letters of the escapes.
  for (const char* key :
       {"Bad\nKey", "\rlead", "trail\n", "r\n\nn", "a\n\\\nb", "\r\n\\n\r", "Sub\\\r"}) {
    // A single backslash in these names separates keys, so some entries make two levels:
    // "a\n\\\nb" is a key ending in a line feed with a child that begins with one.
    SetValue(HKEY_LOCAL_MACHINE, base + "\\" + key, "v", REG_SZ, std::string("x", 2));
  }
  const std::string before = Dump(HKEY_LOCAL_MACHINE, base);
  for (bool regedit4 : {false, true}) {
    SCOPED_TRACE(regedit4 ? "REGEDIT4" : "version 5");
    const std::string file = m.scratch() + "/breaks.reg";
    std::vector<std::string> args = {"export", "HKLM\\" + base, file};
    if (regedit4) args.push_back("--regedit4");
    Result r = Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(Run({"delete", "HKLM\\" + base, "--tree"}).status, 0);
    const std::string bytes = vyrtest::ReadFileText(file);
    if (regedit4) {
      // In a key path a line feed is written as two backslashes and n, while a separator stays a
      // single backslash. So the name a, LF, separator, LF, b becomes a\\n\\\nb. The plain search
      // works for this form because its text is single-byte.
      EXPECT_NE(bytes.find("\r\n[HKEY_LOCAL_MACHINE\\Software\\Breaks\\a\\\\n\\\\\\nb]\r\n"),
                std::string::npos)
          << bytes;
    }
    r = Run({"import", file});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE, base), before);
    // Exporting again gives the same file.
    ASSERT_EQ(Run(args).status, 0);
    EXPECT_EQ(vyrtest::ReadFileText(file), bytes);
  }

  // A doubled backslash followed by anything else is still an empty key name.
  const std::string file = m.scratch() + "/empty.reg";
  // Two backslashes followed by n or r stand for a line break. Here x follows, so they can only be
  // two separators with nothing between them.
  vyrtest::WriteFileText(file, "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\\\x]\r\n");
  Result r = Run({"import", file});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("empty key name"), std::string::npos) << r.err;
}

TEST_F(Vyrreg, NonAsciiTextFollowsTheTerminalAndTheMachinesCodePage) {
  // The locale sets how arguments and output are encoded, and the other variable sets the code
  // page in which the machine stores its text. Here they differ, so each text has to be converted
  // on the way in and on the way out.
  const std::vector<std::string> cyrillic = {"LC_ALL=C.UTF-8", "VYRWIN32_ACP=1251"};
  // Zhe (U+0416) is 0xC6 in code page 1251, and not in 1252.
  Result r =
      Run({"add", "HKLM\\Software\\\xd0\x96", "-v", "\xd0\x96", "-d", "\xd0\x96\xd1\x83\xd0\xba"},
          "", cyrillic);
  ASSERT_EQ(r.status, 0) << r.err;
  HKEY key = nullptr;
  // Opened with the raw byte 0xC6, which shows what was really stored, without passing through the
  // tool's own conversion.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\\xc6", 0, KEY_READ, &key), 0);
  char data[16];
  DWORD cb = sizeof data, type = 0;
  ASSERT_EQ(RegQueryValueExA(key, "\xc6", nullptr, &type, reinterpret_cast<BYTE*>(data), &cb), 0);
  RegCloseKey(key);
  // Three characters of two UTF-8 bytes each become three single bytes, and the terminator makes
  // 4.
  EXPECT_EQ(std::string(data, cb), std::string("\xc6\xf3\xea\0", 4));
  r = Run({"query", "HKLM\\Software\\\xd0\x96"}, "", cyrillic);
  EXPECT_EQ(r.out,
            "HKEY_LOCAL_MACHINE\\Software\\\xd0\x96\n    \xd0\x96    REG_SZ    "
            "\xd0\x96\xd1\x83\xd0\xba\n");
  r = Run({"query", "HKLM\\Software\\\xd0\x96", "--json"}, "", cyrillic);
  EXPECT_NE(r.out.find("\"name\":\"\xd0\x96\""), std::string::npos) << r.out;

  // Version 5 files are UTF-16: the same character whatever the code page.
  r = Run({"export", "HKLM\\Software\\\xd0\x96", "-"}, "", cyrillic);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("[\0H"s), std::string::npos);
  EXPECT_NE(r.out.find("\\\0\x16\x04]\0"s), std::string::npos) << "U+0416 as UTF-16LE";
  // The exported bytes are kept as a file, to be imported below under both code pages.
  const std::string v5 = File("zhe5.reg", r.out);
  r = Run({"export", "HKLM\\Software\\\xd0\x96", "-", "--regedit4"}, "", cyrillic);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\\\xc6]\r\n"), std::string::npos) << "ANSI in code page 1251";
  const std::string v4 = File("zhe4.reg", r.out);
  const std::string before = Dump(HKEY_LOCAL_MACHINE, "Software\\\xc6");
  // Under the code page they were written with, the Unicode file and the ANSI file have to restore
  // the same bytes.
  for (const std::string& file : {v5, v4}) {
    ASSERT_EQ(Run({"delete", "HKLM\\Software\\\xd0\x96", "--tree"}, "", cyrillic).status, 0);
    r = Run({"import", file}, "", cyrillic);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE, "Software\\\xc6"), before);
  }

  // Under code page 1252 the character has no form: refused, by the tool and in a file.
  const std::vector<std::string> western = {"LC_ALL=C.UTF-8", "VYRWIN32_ACP=1252"};
  // The character comes from the command line, so the refusal is misuse with status 2. The same
  // character in a file, below, gives status 1 and the line it stands on.
  r = Run({"add", "HKLM\\Software\\\xd0\x96"}, "", western);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("character U+0416 has no form in code page 1252"), std::string::npos)
      << r.err;
  // The version 5 file is used because it names the character itself. In the ANSI file the byte
  // 0xC6 would simply be read as another letter that code page 1252 does have.
  r = Run({"import", v5}, "", western);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(v5 + ":3: character U+0416 has no form in code page 1252"),
            std::string::npos)
      << r.err;
  // And 0xC6 of a 1252 machine is Æ: shown as such in a UTF-8 terminal.
  r = Run({"query", "HKLM\\Software\\\xc3\x86"}, "", western);
  // The key made under code page 1251 is still there, since the last import restored it and the
  // refused one changed nothing. Its stored byte is the same; only the character it stands for
  // depends on the code page.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\xc3\x86    REG_SZ"), std::string::npos) << r.out;
}

TEST_F(Vyrreg, EachFileEncodingIsReadAsWritten) {
  // In the UTF-16 REGEDIT4 case, \0004 is a zero byte followed by the digit 4; written as \04 it
  // would be a single byte. The last case has a mark of 2 bytes, three characters of 2 bytes and
  // one lone byte, 9 in all, so the last character is incomplete.
  struct Case {
    std::string bytes;
    int status;
    std::string expect;  // the dump, or a part of the message
  } cases[] = {
      // A version 5 file that is not UTF-8 is ANSI (here 0xE9, e with an acute accent).
      {"Windows Registry Editor Version 5.00\r\n[HKLM\\Software\\E]\r\n\"caf\xe9\"=\"\xe9\"\r\n", 0,
       "[Software\\E]\ncaf\xe9 1 2:\xe9\0\n"s},
      // UTF-8 with a byte-order mark.
      {"\xef\xbb\xbfWindows Registry Editor Version "
       "5.00\n[HKLM\\Software\\E]\n\"caf\xc3\xa9\"=\"\xc3\xa9\"\n",
       0, "[Software\\E]\ncaf\xe9 1 2:\xe9\0\n"s},
      // ... which must then be UTF-8 throughout.
      {"\xef\xbb\xbfWindows Registry Editor Version 5.00\n[HKLM\\Software\\E]\n\"caf\xe9\"=\"x\"\n",
       1, ":3: not UTF-8 text"},
      // REGEDIT4 is ANSI: a byte-order mark says it is not.
      {"\xef\xbb\xbfREGEDIT4\n[HKLM\\Software\\E]\n", 1, ":1: a REGEDIT4 file is ANSI text"},
      {"\xff\xfeR\0E\0G\0E\0D\0I\0T\0004\0"s, 1, ":1: a REGEDIT4 file is ANSI text"},
      {"\xff\xfeW\0i\0n\0"s + "\n", 1, "a UTF-16LE file of odd length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expect);
    // Clears what the previous case imported, so that a dump cannot match through leftovers. The
    // result is ignored because the key does not exist before the first case or after a refused
    // import.
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\E");
    Result r = Run({"import", File("enc.reg", c.bytes)});
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0)
      EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE, "Software\\E"), c.expect);
    else
      EXPECT_NE(r.err.find(c.expect), std::string::npos) << r.err;
  }
}

}  // namespace
