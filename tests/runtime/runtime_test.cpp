// The runtime support library: environment look-ups and bounded %NAME% expansion.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "v40.h"

namespace {

// Checks environment look-ups, %NAME% expansion and the profile call. The environment belongs to
// the whole process, so the look-up and expansion tests first set or remove the VYR_RT_ variables
// they rely on. An expansion returns zero and leaves the text in the caller's buffer, or returns
// non-zero when a named variable is undefined, the text is null or the result is too long. The
// length limit is probed with two inputs that differ by one character.
TEST(RuntimeGetenv, GivesSetValuesEmptyOnesAndNullForUnset) {
  SetEnvironmentVariableA("VYR_RT_UNSET", nullptr);
  EXPECT_EQ(nullptr, v40_getenv("VYR_RT_UNSET"));
  EXPECT_EQ(nullptr, v40_getenv(nullptr));
  ASSERT_TRUE(SetEnvironmentVariableA("VYR_RT_EMPTY", ""));
  const char* empty = v40_getenv("VYR_RT_EMPTY");
  ASSERT_NE(nullptr, empty);
  EXPECT_STREQ("", empty);

  ASSERT_TRUE(SetEnvironmentVariableA("VYR_RT_ONE", "first"));
  // 5000 characters make the second result far longer than the first, so storage shared between
  // look-ups would show as a changed "first" or a shortened long value.
  const std::string longValue(5000, 'v');
  ASSERT_TRUE(SetEnvironmentVariableA("VYR_RT_TWO", longValue.c_str()));
  const char* one = v40_getenv("vyr_rt_one");  // any case
  const char* two = v40_getenv("VYR_RT_TWO");
  ASSERT_NE(nullptr, one);
  ASSERT_NE(nullptr, two);
  EXPECT_STREQ("first", one);  // still valid after the second look-up
  EXPECT_EQ(longValue, two);
}

TEST(RuntimeExpand, ExpandsDefinedReferencesAndFailsOnUndefinedOnes) {
  ASSERT_TRUE(SetEnvironmentVariableA("VYR_RT_DIR", "/opt/vyr"));
  ASSERT_TRUE(SetEnvironmentVariableA("VYR_RT_EMPTY", ""));
  SetEnvironmentVariableA("VYR_RT_UNSET", nullptr);
  struct Case {
    const char* text;
    int ok;
    const char* expected;
  } cases[] = {
      {"%VYR_RT_DIR%/bin", 1, "/opt/vyr/bin"},
      {"%vyr_rt_dir%:%VYR_RT_DIR%", 1, "/opt/vyr:/opt/vyr"},
      {"a%VYR_RT_EMPTY%b", 1, "ab"},
      {"no references", 1, "no references"},
      {"100%", 1, "100%"},
      {"%%", 1, "%%"},
      {"", 1, ""},
      {"%VYR_RT_UNSET%/bin", 0, nullptr},
      {"%VYR_RT_DIR%/%VYR_RT_UNSET%", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char out[4096];
    const int result = v40_expand_var(c.text, out);
    // The buffer is compared only after success; a failing row promises nothing about its
    // contents.
    if (c.ok) {
      ASSERT_EQ(0, result);
      EXPECT_STREQ(c.expected, out);
    } else {
      EXPECT_NE(0, result);
    }
  }
  char out[16];
  EXPECT_NE(0, v40_expand_var(nullptr, out));
}

TEST(RuntimeExpand, NeverWritesBeyondTheSmallerCallerBuffer) {
  ASSERT_TRUE(SetEnvironmentVariableA("VYR_RT_K", std::string(1000, 'k').c_str()));
  std::vector<char> out(4096, '#');
  // 2047 characters and the zero fill the bound exactly.
  const std::string fits = "%VYR_RT_K%%VYR_RT_K%" + std::string(47, 'x');
  // 1000 + 1000 + 47 gives the 2047 characters, so the terminating zero takes byte 2048.
  ASSERT_EQ(0, v40_expand_var(fits.c_str(), out.data()));
  EXPECT_EQ(2047u, std::strlen(out.data()));

  // The fresh '#' fill separates the failing calls from the successful one. They may write below
  // V40_EXPAND_MAX, but each byte from there on must still be '#'.
  std::fill(out.begin(), out.end(), '#');
  const std::string tooLong = fits + "y";
  EXPECT_NE(0, v40_expand_var(tooLong.c_str(), out.data()));
  EXPECT_NE(0, v40_expand_var("%VYR_RT_K%%VYR_RT_K%%VYR_RT_K%", out.data()));
  for (size_t i = V40_EXPAND_MAX; i < out.size(); ++i) ASSERT_EQ('#', out[i]) << i;
}

TEST(RuntimeProfile, EveryLookupFails) {
  std::vector<unsigned char> record(V40_PROFILE_SIZE, 0);
  record[V40_PROFILE_REQUEST_OFFSET] = 1;
  EXPECT_NE(0, GetQM40Profile(record.data()));
}

}  // namespace
