// Accounts and security: the user name, Samba-style SIDs of Unix accounts, SID texts and
// security descriptors.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>
#include <windows.h>

#include <string>

namespace {

// Checks account lookup, SID texts and security descriptors, taking the expected account values
// from the running process instead of fixed names. The account tests ask the Unix databases for
// the effective user or group, look that name up through the Win32 call and compare the resulting
// SID as text. SidText makes that text and frees the buffer the conversion allocated. A failed
// conversion is recorded as a test failure and yields an empty string, so the test goes on.
std::string SidText(PSID sid) {
  LPSTR text = nullptr;
  EXPECT_TRUE(ConvertSidToStringSidA(sid, &text));
  std::string s = text != nullptr ? text : "";
  LocalFree(text);
  return s;
}

// Falls back to the decimal uid when the passwd database has no entry for the effective user; the
// tests then expect that number as the account name.
std::string MyName() {
  struct passwd* pw = getpwuid(geteuid());
  return pw != nullptr ? pw->pw_name : std::to_string(geteuid());
}

TEST(Accounts, UserNameAndItsSize) {
  std::string me = MyName();
  char buf[256];
  DWORD size = sizeof buf;
  ASSERT_TRUE(GetUserNameA(buf, &size));
  EXPECT_EQ(std::string(buf), me);
  EXPECT_EQ(size, me.size() + 1);  // the terminating zero counts
  // One byte has no room for a name and its zero, so the call must fail and replace size with the
  // count it needs, for example 5 for "root".
  size = 1;
  SetLastError(0);
  EXPECT_FALSE(GetUserNameA(buf, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(size, me.size() + 1);
}

TEST(Accounts, UserSidIsUnixUserUid) {
  std::string me = MyName();
  BYTE sid[128];
  char domain[128];
  DWORD cb = sizeof sid, cch = sizeof domain;
  SID_NAME_USE use = SidTypeInvalid;
  ASSERT_TRUE(LookupAccountNameA(nullptr, me.c_str(), sid, &cb, domain, &cch, &use));
  EXPECT_EQ(SidText(sid), "S-1-22-1-" + std::to_string(geteuid()));
  // 8 fixed bytes plus 4 for each of the two sub-authorities, here 1 and the uid.
  EXPECT_EQ(cb, 16u);
  EXPECT_EQ(cb, GetLengthSid(sid));
  EXPECT_STREQ(domain, "Unix User");
  EXPECT_EQ(cch, 9u);  // without the terminating zero on success
  EXPECT_EQ(use, SidTypeUser);
  // The domain-qualified name is the same account.
  BYTE again[128];
  // The first lookup overwrote both counts. Left at 9, cch would be one short of the 10 characters
  // that "Unix User" needs with its zero.
  cb = sizeof again;
  cch = sizeof domain;
  ASSERT_TRUE(LookupAccountNameA("", ("Unix User\\" + me).c_str(), again, &cb, domain, &cch, &use));
  EXPECT_TRUE(EqualSid(sid, again));
}

TEST(Accounts, GroupSidIsUnixGroupGid) {
  struct group* gr = getgrgid(getegid());
  if (gr == nullptr) GTEST_SKIP() << "the process's group has no name";
  // The qualifier makes the lookup ask for a group; a bare name could equally belong to a user.
  std::string name = std::string("Unix Group\\") + gr->gr_name;
  BYTE sid[128];
  char domain[128];
  DWORD cb = sizeof sid, cch = sizeof domain;
  SID_NAME_USE use = SidTypeInvalid;
  ASSERT_TRUE(LookupAccountNameA(nullptr, name.c_str(), sid, &cb, domain, &cch, &use));
  EXPECT_EQ(SidText(sid), "S-1-22-2-" + std::to_string(getegid()));
  EXPECT_STREQ(domain, "Unix Group");
  EXPECT_EQ(use, SidTypeGroup);
}

TEST(Accounts, LookupBuffersAndFailures) {
  std::string me = MyName();
  BYTE sid[128];
  char domain[128];
  // Too small: both sizes come back, with the terminating zero counted.
  DWORD cb = 4, cch = sizeof domain;
  SetLastError(0);
  EXPECT_FALSE(LookupAccountNameA(nullptr, me.c_str(), sid, &cb, domain, &cch, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(cb, 16u);
  EXPECT_EQ(cch, 10u);
  // Null buffers with zero counts are a plain size query and must report the same sizes.
  cb = 0;
  cch = 0;
  EXPECT_FALSE(LookupAccountNameA(nullptr, me.c_str(), nullptr, &cb, nullptr, &cch, nullptr));
  EXPECT_EQ(cb, 16u);
  EXPECT_EQ(cch, 10u);

  cb = sizeof sid;
  cch = sizeof domain;
  SetLastError(0);
  EXPECT_FALSE(LookupAccountNameA(nullptr, "vyr-no-such-account", sid, &cb, domain, &cch, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NONE_MAPPED));
  SetLastError(0);
  EXPECT_FALSE(
      LookupAccountNameA("\\\\elsewhere-host", me.c_str(), sid, &cb, domain, &cch, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE));
}

TEST(Sids, TextFormsBothWays) {
  struct Case {
    const char* text;
    // 8 bytes plus 4 per sub-authority: "S-1-5-21-1-2-3-4294967295" has five, so 8 + 20 = 28, and
    // "S-1-0" has none.
    DWORD length;
  } cases[] = {{"S-1-5-18", 12},
               {"S-1-22-1-1000", 16},
               {"S-1-5-21-1-2-3-4294967295", 28},
               {"S-1-0x123456789ABC-7", 12},
               {"S-1-0", 8}};
  for (const Case& c : cases) {
    PSID sid = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidA(c.text, &sid)) << c.text;
    EXPECT_TRUE(IsValidSid(sid));
    EXPECT_EQ(GetLengthSid(sid), c.length) << c.text;
    EXPECT_EQ(SidText(sid), c.text);
    LocalFree(sid);
  }
  // The last two texts sit just past a limit: 4294967296 does not fit in 32 bits, and 16
  // sub-authorities are one more than a SID can hold.
  for (const char* bad : {"", "S-", "S-2-5", "S-1", "X-1-5", "S-1-5-", "S-1-5-4294967296",
                          "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16"}) {
    PSID sid = nullptr;
    SetLastError(0);
    EXPECT_FALSE(ConvertStringSidToSidA(bad, &sid)) << bad;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SID)) << bad;
  }
}

TEST(SecurityDescriptor, InitializeAndDacl) {
  SECURITY_DESCRIPTOR sd;
  SetLastError(0);
  EXPECT_FALSE(InitializeSecurityDescriptor(&sd, 2));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_UNKNOWN_REVISION));
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  EXPECT_TRUE(IsValidSecurityDescriptor(&sd));
  // The outputs start with values the call must replace, so an untouched output cannot pass.
  BOOL present = TRUE, defaulted = TRUE;
  PACL dacl = reinterpret_cast<PACL>(1);
  ASSERT_TRUE(GetSecurityDescriptorDacl(&sd, &present, &dacl, &defaulted));
  EXPECT_FALSE(present);
  EXPECT_EQ(dacl, nullptr);
  // A present null DACL: no restriction on Win32.
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE));
  ASSERT_TRUE(GetSecurityDescriptorDacl(&sd, &present, &dacl, &defaulted));
  EXPECT_TRUE(present);
  EXPECT_EQ(dacl, nullptr);
  EXPECT_FALSE(defaulted);
  EXPECT_EQ(sd.Control & SE_DACL_PRESENT, SE_DACL_PRESENT);
  // With present FALSE the defaulted argument must not be recorded either, so both bits end up
  // clear.
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, FALSE, nullptr, TRUE));
  EXPECT_EQ(sd.Control & (SE_DACL_PRESENT | SE_DACL_DEFAULTED), 0);
}

}  // namespace
