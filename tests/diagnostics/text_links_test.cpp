// Text conversion between the ANSI code page and UTF-16, and shortcut files, read back.
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "VyrWin32Functions.h"
#include "platform/com/lnk_reader.h"
#include "support/temp_machine.h"

namespace {

// UTF-16 texts as the Win32 type holds them: WCHAR is char16_t on the platform and wchar_t (of
// 16 bits) on Windows.
using WideText = std::basic_string<WCHAR>;
WideText Wide(std::u16string_view text) { return WideText(text.begin(), text.end()); }

class TextLinks : public ::testing::Test {
 protected:
  void SetUp() override { vyrtest::SetEnv("VYRWIN32_ACP", "1252"); }
  vyrtest::TempMachine machine_;
};

TEST_F(TextLinks, ConvertsBetweenTheAnsiCodePageAndUtf16) {
  struct Case {
    const char* ansi;
    std::u16string wide;
  } cases[] = {
      {"", u""},
      {"server.exe", u"server.exe"},
      {"caf\xe9 \x80", u"caf\u00e9 \u20ac"},  // 1252: e acute and the euro sign
  };
  for (const Case& c : cases) {
    WCHAR* wide = VyrMultiByteToWideChar(c.ansi);
    ASSERT_NE(wide, nullptr) << c.ansi;
    EXPECT_EQ(WideText(wide), Wide(c.wide)) << c.ansi;
    // Two bytes for each ANSI byte and the terminator.
    EXPECT_EQ(GlobalSize(wide), (std::strlen(c.ansi) + 1) * 2) << c.ansi;
    EXPECT_EQ(GlobalFree(wide), nullptr);

    char* ansi = VyrWideCharToMultiByte(Wide(c.wide).c_str());
    ASSERT_NE(ansi, nullptr) << c.ansi;
    EXPECT_STREQ(ansi, c.ansi);
    // The converted text with its terminator, and one zero byte more.
    ASSERT_EQ(GlobalSize(ansi), std::strlen(c.ansi) + 2) << c.ansi;
    EXPECT_EQ(ansi[std::strlen(c.ansi) + 1], '\0');
    EXPECT_EQ(GlobalFree(ansi), nullptr);
  }
}

TEST_F(TextLinks, UnmappableCharactersBecomeTheDefaultCharacter) {
  char* ansi = VyrWideCharToMultiByte(Wide(u"a\u4e2db\U0001F600").c_str());
  ASSERT_NE(ansi, nullptr);
  const std::string text(ansi);
  GlobalFree(ansi);
  EXPECT_EQ(text.substr(0, 3), "a?b");
  EXPECT_EQ(text.find_first_not_of("ab?"), std::string::npos) << text;
}

TEST_F(TextLinks, NullTextsGiveNull) {
  EXPECT_EQ(VyrMultiByteToWideChar(nullptr), nullptr);
  EXPECT_EQ(VyrWideCharToMultiByte(nullptr), nullptr);
}

TEST_F(TextLinks, CreatesALinkToTheTarget) {
  const std::string target = machine_.scratch() + "/server";
  ASSERT_TRUE(vyrtest::WriteFileText(target, "#!/bin/sh\n"));
  // The library composes folder paths with backslashes.
  const std::string lnk = machine_.scratch() + "\\server.lnk";
  ASSERT_EQ(VyrCreateLink(target.c_str(), lnk.c_str()), S_OK);

  const std::string written = machine_.scratch() + "/server.lnk";
  const vyrtest::ParsedLink p = vyrtest::ParseLink(vyrtest::ReadFileText(written));
  ASSERT_TRUE(p.ok) << p.error;
#ifdef _WIN32
  // The shell keeps the target as a full path in its own spelling.
  EXPECT_EQ(p.local_base_path, vyrtest::FullPath(target));
#else
  EXPECT_EQ(p.local_base_path, target);
#endif
  if (!vyrtest::UnderWine()) {  // Wine's shell link leaves the target's size 0
    EXPECT_EQ(p.file_size, 10u);
  }
  if (vyrtest::HaveLnkinfo()) {
    int status = -1;
    const std::string report = vyrtest::RunLnkinfo(written, &status);
    EXPECT_EQ(status, 0) << report;
    EXPECT_NE(report.find("Local path"), std::string::npos) << report;
    EXPECT_NE(report.find(target), std::string::npos) << report;
  }
}

TEST_F(TextLinks, LeavesTheThreadsComStateAsItFoundIt) {
  const std::string lnk = machine_.scratch() + "/a.lnk";
  // Not initialised before: not initialised after.
  ASSERT_EQ(VyrCreateLink("/bin/sh", lnk.c_str()), S_OK);
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  // Initialised before: still initialised after.
  ASSERT_EQ(VyrCreateLink("/bin/sh", lnk.c_str()), S_OK);
  EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
  CoUninitialize();
  CoUninitialize();

  // A thread in the other concurrency model gets CoInitialize's refusal.
  HRESULT hr = S_OK;
  std::thread([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    hr = VyrCreateLink("/bin/sh", (machine_.scratch() + "/mta.lnk").c_str());
    CoUninitialize();
  }).join();
  EXPECT_EQ(hr, RPC_E_CHANGED_MODE);
  EXPECT_FALSE(std::filesystem::exists(machine_.scratch() + "/mta.lnk"));
}

TEST_F(TextLinks, FailuresCreateNothing) {
  const std::string missing = machine_.scratch() + "/no/such/folder/a.lnk";
  EXPECT_EQ(VyrCreateLink("/bin/sh", missing.c_str()), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  // A link without a target is refused rather than saved pointing nowhere.
  EXPECT_EQ(VyrCreateLink(nullptr, (machine_.scratch() + "/null.lnk").c_str()), E_INVALIDARG);
  EXPECT_EQ(VyrCreateLink("/bin/sh", nullptr), E_INVALIDARG);
  EXPECT_TRUE(std::filesystem::is_empty(machine_.scratch()));
}

TEST_F(TextLinks, LinkFileNamesUpTo1039Characters) {
  // A folder path of nested 200-character names, then a file name that makes the whole
  // name exactly 1039 or 1040 characters.
  std::string dir = machine_.scratch();
  while (dir.size() < 800) {
    dir += "/" + std::string(200, 'd');
    ASSERT_TRUE(std::filesystem::create_directory(dir));
  }
  const auto name_of_length = [&](size_t total) {
    return dir + "/" + std::string(total - dir.size() - 1 - 4, 'n') + ".lnk";
  };
  const std::string fits = name_of_length(1039);
  ASSERT_EQ(fits.size(), 1039u);
  EXPECT_EQ(VyrCreateLink("/bin/sh", fits.c_str()), S_OK);
  EXPECT_TRUE(vyrtest::ParseLink(vyrtest::ReadFileText(fits)).ok);

  const std::string too_long = name_of_length(1040);
  EXPECT_EQ(VyrCreateLink("/bin/sh", too_long.c_str()),
            HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_FALSE(std::filesystem::exists(too_long));
  EXPECT_EQ(VyrCreateLink("/bin/sh", (too_long + std::string(5000, 'x')).c_str()),
            HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
}

}  // namespace
