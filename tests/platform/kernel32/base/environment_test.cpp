// Environment variables: case-blind names, buffer sizes, removal, and expansion of %NAME%
// references as Win32 does it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <windows.h>

#include <string>

namespace {

TEST(Environment, GetGivesValueOrSizeNeeded) {
  ASSERT_TRUE(SetEnvironmentVariableA("VYR_T_NAME", "value"));
  char buf[16];
  EXPECT_EQ(GetEnvironmentVariableA("VYR_T_NAME", buf, sizeof buf), 5u);
  EXPECT_STREQ(buf, "value");
  // Exactly the length is one too few: the terminating zero counts.
  EXPECT_EQ(GetEnvironmentVariableA("VYR_T_NAME", buf, 5), 6u);
  EXPECT_EQ(GetEnvironmentVariableA("VYR_T_NAME", buf, 6), 5u);
  EXPECT_EQ(GetEnvironmentVariableA("VYR_T_NAME", nullptr, 0), 6u);
  // Names are matched without regard to case.
  EXPECT_EQ(GetEnvironmentVariableA("vyr_t_Name", buf, sizeof buf), 5u);
  EXPECT_STREQ(buf, "value");
}

TEST(Environment, MissingVariableIsNotFound) {
  char buf[8] = "x";
  SetLastError(0);
  EXPECT_EQ(GetEnvironmentVariableA("VYR_T_SURELY_UNSET", buf, sizeof buf), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
}

TEST(Environment, EmptyValueIsFoundWithLengthZero) {
  ASSERT_TRUE(SetEnvironmentVariableA("VYR_T_EMPTY", ""));
  char buf[8] = "x";
  SetLastError(77);
  EXPECT_EQ(GetEnvironmentVariableA("VYR_T_EMPTY", buf, sizeof buf), 0u);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(GetLastError(), 77u);  // not ERROR_ENVVAR_NOT_FOUND
}

#ifndef _WIN32
// The platform's environment is the C library's, where names of other cases are other
// variables; on Windows names have no case and the C runtime keeps a copy of its own.
TEST(Environment, SetReachesLibcAndReplacesOtherSpellings) {
  setenv("Vyr_T_Mixed", "old", 1);
  ASSERT_TRUE(SetEnvironmentVariableA("VYR_T_MIXED", "new"));
  EXPECT_EQ(getenv("Vyr_T_Mixed"), nullptr);
  ASSERT_NE(getenv("VYR_T_MIXED"), nullptr);
  EXPECT_STREQ(getenv("VYR_T_MIXED"), "new");
}

TEST(Environment, NullValueRemovesEverySpelling) {
  setenv("vyr_t_gone", "a", 1);
  setenv("VYR_T_GONE", "b", 1);
  ASSERT_TRUE(SetEnvironmentVariableA("Vyr_T_Gone", nullptr));
  EXPECT_EQ(getenv("vyr_t_gone"), nullptr);
  EXPECT_EQ(getenv("VYR_T_GONE"), nullptr);
  // Removing what is not there is no failure.
  EXPECT_TRUE(SetEnvironmentVariableA("Vyr_T_Gone", nullptr));
}

TEST(Environment, ExactSpellingWinsOverAnotherCase) {
  setenv("VYR_T_TWO", "upper", 1);
  setenv("vyr_t_two", "lower", 1);
  char buf[16];
  ASSERT_EQ(GetEnvironmentVariableA("vyr_t_two", buf, sizeof buf), 5u);
  EXPECT_STREQ(buf, "lower");
  ASSERT_EQ(GetEnvironmentVariableA("VYR_T_TWO", buf, sizeof buf), 5u);
  EXPECT_STREQ(buf, "upper");
}

#endif

TEST(Environment, BadNamesAreRefused) {
  for (const char* name : {"", "A=B", static_cast<const char*>(nullptr)}) {
    SetLastError(0);
    EXPECT_FALSE(SetEnvironmentVariableA(name, "x")) << (name ? name : "(null)");
#ifndef _WIN32
    // Win32 documents the failure, not its code (Windows under Wine gives 203).
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
#endif
  }
}

struct ExpandCase {
  const char* src;
  const char* expected;
};

class Expand : public ::testing::TestWithParam<ExpandCase> {
 protected:
  void SetUp() override {
    SetEnvironmentVariableA("VYR_X", "bar");
    SetEnvironmentVariableA("VYR_X_EMPTY", "");
    SetEnvironmentVariableA("VYR_X_UNDEF", nullptr);
  }
};

TEST_P(Expand, GivesTextAndSizeWithZero) {
  const ExpandCase& c = GetParam();
  char buf[256];
  DWORD n = ExpandEnvironmentStringsA(c.src, buf, sizeof buf);
  EXPECT_STREQ(buf, c.expected);
  EXPECT_EQ(n, strlen(c.expected) + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Expand,
    ::testing::Values(ExpandCase{"%VYR_X%", "bar"}, ExpandCase{"<%vyr_x%>", "<bar>"},
                      ExpandCase{"%VYR_X%%VYR_X%", "barbar"},
                      ExpandCase{"%VYR_X_UNDEF%", "%VYR_X_UNDEF%"},
                      // An undefined reference stays whole; its closing '%' opens nothing.
                      ExpandCase{"%VYR_X_UNDEF%VYR_X%", "%VYR_X_UNDEF%VYR_X%"},
                      ExpandCase{"%VYR_X_UNDEF%%VYR_X%", "%VYR_X_UNDEF%bar"},
                      ExpandCase{"a%%b", "a%%b"}, ExpandCase{"%%VYR_X%%", "%%VYR_X%%"},
                      ExpandCase{"%", "%"}, ExpandCase{"50% off", "50% off"},
                      ExpandCase{"%VYR_X", "%VYR_X"}, ExpandCase{"%VYR_X_EMPTY%z", "z"},
                      ExpandCase{"", ""}, ExpandCase{"no refs", "no refs"}));

TEST(Environment, ExpandIntoSmallBufferGivesSizeAndNoCutText) {
  SetEnvironmentVariableA("VYR_X", "bar");
  char buf[8] = "xxxxxxx";
  SetLastError(0);
  EXPECT_EQ(ExpandEnvironmentStringsA("%VYR_X%!", buf, 4), 5u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
#ifndef _WIN32
  // What a too small buffer holds afterwards is not documented (Wine leaves the cut text).
  EXPECT_STREQ(buf, "");
#endif
  EXPECT_EQ(ExpandEnvironmentStringsA("%VYR_X%!", nullptr, 0), 5u);
  EXPECT_EQ(ExpandEnvironmentStringsA("%VYR_X%!", buf, 5), 5u);
  EXPECT_STREQ(buf, "bar!");
}

}  // namespace
