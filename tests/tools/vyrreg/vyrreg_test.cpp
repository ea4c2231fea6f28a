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

namespace {

using namespace std::string_literals;

struct Result {
  int status = -1;
  std::string out, err;
};

class Vyrreg : public ::testing::Test {
 protected:
  vyrtest::TempMachine m;

  Result Run(const std::vector<std::string>& args, const std::string& input = std::string()) {
    const std::string out = m.scratch() + "/out", err = m.scratch() + "/err",
                      in = m.scratch() + "/in";
    vyrtest::WriteFileText(in, input);
    pid_t pid = fork();
    if (pid == 0) {
      int i = open(in.c_str(), O_RDONLY), o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644),
          e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(i, 0);
      dup2(o, 1);
      dup2(e, 2);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(VYRREG_PATH));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(VYRREG_PATH, argv.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Result r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = vyrtest::ReadFileText(out);
    r.err = vyrtest::ReadFileText(err);
    return r;
  }

  std::string File(const std::string& name, const std::string& bytes) {
    std::string path = m.scratch() + "/" + name;
    vyrtest::WriteFileText(path, bytes);
    return path;
  }

  // Every key below path with its values, as text that compares byte for byte.
  std::string Dump(HKEY root, const std::string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return "<missing>";
    std::string out = "[" + path + "]\n";
    for (DWORD i = 0;; ++i) {
      char name[16384];
      DWORD len = sizeof name, type = 0, cb = 0;
      if (RegEnumValueA(key, i, name, &len, nullptr, &type, nullptr, &cb) != ERROR_SUCCESS) break;
      std::string data(cb, '\0');
      len = sizeof name;
      RegEnumValueA(key, i, name, &len, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &cb);
      out += std::string(name, len) + " " + std::to_string(type) + " " + std::to_string(cb) + ":" +
             data + "\n";
    }
    std::vector<std::string> subkeys;
    for (DWORD i = 0;; ++i) {
      char name[256];
      DWORD len = sizeof name;
      if (RegEnumKeyExA(key, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
        break;
      subkeys.emplace_back(name, len);
    }
    RegCloseKey(key);
    for (const std::string& s : subkeys) out += Dump(root, path + "\\" + s);
    return out;
  }

  void SetValue(HKEY root, const std::string& path, const std::string& name, DWORD type,
                const std::string& data) {
    HKEY key = nullptr;
    ASSERT_EQ(
        RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    ASSERT_EQ(
        RegSetValueExA(key, name.empty() ? nullptr : name.c_str(), 0, type,
                       reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size())),
        ERROR_SUCCESS);
    RegCloseKey(key);
  }
};

TEST_F(Vyrreg, AddQueryAndDelete) {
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
    ASSERT_EQ(r.status, 0) << r.err;
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Tool", 0, KEY_READ, &key), 0);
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
  EXPECT_EQ(r.out, "    Num    REG_DWORD    0x10\n");
  r = Run({"query", "hklm\\software\\tool", "--json", "-v", "List"});
  EXPECT_EQ(r.out,
            "{\"key\":\"HKEY_LOCAL_MACHINE\\\\software\\\\tool\",\"name\":\"List\",\"type\":"
            "\"REG_MULTI_SZ\",\"data\":[\"a\",\"b\"]}\n");
  r = Run({"query", "HKLM\\Software\\Tool"});
  EXPECT_NE(r.out.find("    Text    REG_SZ    h\xc3\xa9llo\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    (Default)    REG_SZ    default\n"), std::string::npos) << r.out;

  ASSERT_EQ(Run({"add", "HKLM\\Software\\Tool\\Sub\\Deeper", "--volatile"}).status, 0);
  r = Run({"query", "HKLM\\Software\\Tool", "--recursive", "--json"});
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;

  r = Run({"delete", "HKLM\\Software\\Tool"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("has subkeys"), std::string::npos) << r.err;
  EXPECT_EQ(Run({"delete", "HKLM\\Software\\Tool", "-v", "Num"}).status, 0);
  EXPECT_NE(Run({"query", "HKLM\\Software\\Tool", "-v", "Num"}).status, 0);
  EXPECT_EQ(Run({"delete", "HKLM\\Software\\Tool", "--tree"}).status, 0);
  EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE, "Software\\Tool"), "<missing>");

  // Mistakes: a clear message and a non-zero status.
  struct Bad {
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
  const std::string base = "Software\\Trip";
  SetValue(HKEY_LOCAL_MACHINE, base, "", REG_SZ, std::string("default", 8));
  SetValue(HKEY_LOCAL_MACHINE, base, "Quote\"and\\slash", REG_SZ, std::string("C:\\dir \"x\"", 11));
  SetValue(HKEY_LOCAL_MACHINE, base, "Ansi \xe9\x80", REG_SZ, std::string("caf\xe9 \x80\x81", 8));
  SetValue(HKEY_LOCAL_MACHINE, base, "NoZero", REG_SZ, std::string("abc", 3));
  SetValue(HKEY_LOCAL_MACHINE, base, "TwoLines", REG_SZ, std::string("a\r\nb", 5));
  SetValue(HKEY_LOCAL_MACHINE, base, "Expand", REG_EXPAND_SZ, std::string("%X%\\\xe9", 6));
  SetValue(HKEY_LOCAL_MACHINE, base, "Multi", REG_MULTI_SZ, std::string("one\0tw\xf6\0\0", 9));
  SetValue(HKEY_LOCAL_MACHINE, base, "Dword", REG_DWORD, std::string("\x78\x56\x34\x12", 4));
  SetValue(HKEY_LOCAL_MACHINE, base, "ShortDword", REG_DWORD, std::string("\x01", 1));
  SetValue(HKEY_LOCAL_MACHINE, base, "Qword", REG_QWORD, std::string("\1\2\3\4\5\6\7\x08", 8));
  SetValue(HKEY_LOCAL_MACHINE, base, "Empty", REG_BINARY, std::string());
  SetValue(HKEY_LOCAL_MACHINE, base, "Long", REG_BINARY, std::string(300, '\x5a'));
  SetValue(HKEY_LOCAL_MACHINE, base, "Odd type", 0x20000, std::string("\0\1", 2));
  SetValue(HKEY_LOCAL_MACHINE, base, "None", REG_NONE, std::string("\x7f", 1));
  SetValue(HKEY_LOCAL_MACHINE, base + "\\Child \xc4", "v", REG_SZ, std::string("x", 2));
  SetValue(HKEY_LOCAL_MACHINE, base + "\\Child \xc4\\Grand", "", REG_DWORD, std::string(4, '\0'));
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
      EXPECT_EQ(bytes.substr(0, 10), "REGEDIT4\r\n");
    } else {
      EXPECT_EQ(bytes.substr(0, 6), std::string("\xff\xfeW\0i\0", 6)) << "UTF-16LE with BOM";
    }
    ASSERT_EQ(Run({"delete", "HKLM\\" + base, "--tree"}).status, 0);
    r = Run({"import", file});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE, base), before);
    // Exporting again gives the same file.
    ASSERT_EQ(Run(args).status, 0);
    EXPECT_EQ(vyrtest::ReadFileText(file), bytes);
  }
}

TEST_F(Vyrreg, ImportsEveryFormOfAHandWrittenFile) {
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
  EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE, "Software\\Four"), "[Software\\Four]\nA 2 3:AB\0\n"s);
}

TEST_F(Vyrreg, MalformedFilesChangeNothingAndSayWhere) {
  SetValue(HKEY_LOCAL_MACHINE, "Software\\Stay", "v", REG_SZ, std::string("old", 4));
  const std::string before = Dump(HKEY_LOCAL_MACHINE, "Software");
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
    EXPECT_NE(r.err.find(path + c.where), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.what), std::string::npos) << r.err;
    EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE, "Software"), before);
  }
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
  EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE, "Software"), before);
}

}  // namespace
