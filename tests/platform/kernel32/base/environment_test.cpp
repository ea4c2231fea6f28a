// Environment variables: case-blind names, buffer sizes, removal, and expansion of %NAME%
// references as Win32 does it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/child_report.h"
#include "support/temp_machine.h"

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

// Threads changing the environment while others create processes: every child gets an
// environment that some moment of the parent had, never a torn or freed one. The setters add
// and remove many variables so that libc keeps moving the environ array (glibc reallocates it
// on every addition): a child environment copied without the lock reads a freed array, which
// AddressSanitizer (SANITIZE=1) reports at once, and may skip or repeat entries otherwise.
TEST(Environment, ChildrenGetAConsistentEnvironmentWhileOtherThreadsChangeIt) {
  vyrtest::TempMachine machine;
  constexpr int kSetters = 3, kSpawners = 3, kChildrenEach = 12, kNames = 96;
  // The churned variables first, then one that stays: every removal before it moves it.
  for (int t = 0; t < kSetters; ++t)
    for (int k = 0; k < kNames; ++k) {
      std::string name = "VYR_RACE_" + std::to_string(t) + "_" + std::to_string(k);
      ASSERT_TRUE(SetEnvironmentVariableA(name.c_str(), ("value-of-" + name).c_str()));
    }
  ASSERT_TRUE(SetEnvironmentVariableA("VYR_RACE_FIXED", "stable"));
  std::atomic<bool> stop{false};
  std::vector<std::thread> setters;
  for (int t = 0; t < kSetters; ++t)
    setters.emplace_back([t, &stop] {
      for (int round = 0; !stop.load(); ++round)
        for (int k = 0; k < kNames && !stop.load(); ++k) {
          std::string name = "VYR_RACE_" + std::to_string(t) + "_" + std::to_string(k);
          std::string value = "value-of-" + name;
          SetEnvironmentVariableA(name.c_str(), round % 2 == 0 ? nullptr : value.c_str());
        }
    });
  std::vector<std::string> reports;
  for (int s = 0; s < kSpawners; ++s)
    for (int c = 0; c < kChildrenEach; ++c)
      reports.push_back(machine.scratch() + "/env-" + std::to_string(s) + "-" + std::to_string(c) +
                        ".txt");
  std::atomic<int> started{0};
  std::vector<std::thread> spawners;
  for (int s = 0; s < kSpawners; ++s)
    spawners.emplace_back([s, &reports, &started] {
      for (int c = 0; c < kChildrenEach; ++c) {
        std::string line = std::string("\"") + VYR_TEST_CHILD + "\" --report \"" +
                           reports[s * kChildrenEach + c] + "\"";
        STARTUPINFOA si = {};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi = {};
        if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                            &pi))
          continue;
        ++started;
        WaitForSingleObject(pi.hProcess, INFINITE);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
      }
    });
  for (auto& t : spawners) t.join();
  stop = true;
  for (auto& t : setters) t.join();

  EXPECT_EQ(started.load(), kSpawners * kChildrenEach);
  for (const std::string& path : reports) {
    vyrtest::ChildReport r = vyrtest::ParseChildReport(vyrtest::ReadFileText(path));
    ASSERT_TRUE(r.ok) << path;
    std::map<std::string, int> seen;
    for (const std::string& e : r.env) {
      size_t eq = e.find('=', 1);
      ASSERT_NE(eq, std::string::npos) << e;
      std::string name = e.substr(0, eq), value = e.substr(eq + 1);
      EXPECT_EQ(++seen[name], 1) << "twice: " << name;
      if (name.rfind("VYR_RACE_", 0) == 0 && name != "VYR_RACE_FIXED") {
        EXPECT_EQ(value, "value-of-" + name) << path;
      }
    }
    const std::string* fixed = r.Env("VYR_RACE_FIXED");
    ASSERT_NE(fixed, nullptr) << path;
    EXPECT_EQ(*fixed, "stable");
  }
}

}  // namespace
