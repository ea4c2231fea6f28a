// Memory blocks, error texts, code pages and the clocks.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <windows.h>

#include <string>

namespace {

// Tests global memory blocks, system error texts, conversion between code pages and UTF-16, and
// the clocks. The conversion tests share two helpers that first ask for the size and then convert,
// so both uses of each call must agree; a parameter table runs them in both directions. Failure
// cases read the last error right after the call. The tests that choose the ANSI code page run in
// child processes and answer through the exit code.
TEST(Memory, GlobalAllocFixedAndZeroed) {
  BYTE* p = static_cast<BYTE*>(GlobalAlloc(GMEM_ZEROINIT, 1000));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(p[i], 0) << i;
  EXPECT_EQ(GlobalSize(p), 1000u);
  EXPECT_EQ(GlobalLock(p), p);  // fixed: the handle is the address
  EXPECT_EQ(GlobalFree(p), nullptr);
  // A block of size zero still has an address of its own and has to be freed.
  void* empty = GlobalAlloc(GMEM_FIXED, 0);
  EXPECT_NE(empty, nullptr);
  EXPECT_EQ(GlobalFree(empty), nullptr);
  EXPECT_EQ(GlobalFree(nullptr), nullptr);
  SetLastError(0);
  // The largest SIZE_T. Adding any bookkeeping bytes to it would wrap round to a small size, so
  // the request has to fail and not return a tiny block.
  EXPECT_EQ(GlobalAlloc(GMEM_FIXED, static_cast<SIZE_T>(-1)), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
}

TEST(ErrorText, EveryPlatformCodeHasAText) {
  const DWORD codes[] = {ERROR_SUCCESS,
                         ERROR_FILE_NOT_FOUND,
                         ERROR_PATH_NOT_FOUND,
                         ERROR_ACCESS_DENIED,
                         ERROR_INVALID_HANDLE,
                         ERROR_NOT_ENOUGH_MEMORY,
                         ERROR_SHARING_VIOLATION,
                         ERROR_FILE_EXISTS,
                         ERROR_INVALID_PARAMETER,
                         ERROR_INSUFFICIENT_BUFFER,
                         ERROR_MOD_NOT_FOUND,
                         ERROR_PROC_NOT_FOUND,
                         ERROR_NEGATIVE_SEEK,
                         ERROR_ALREADY_EXISTS,
                         ERROR_BAD_EXE_FORMAT,
                         ERROR_ENVVAR_NOT_FOUND,
                         ERROR_MORE_DATA,
                         ERROR_NO_MORE_ITEMS,
                         ERROR_MR_MID_NOT_FOUND,
                         ERROR_BADKEY,
                         ERROR_KEY_DELETED,
                         ERROR_PROCESS_ABORTED,
                         ERROR_NO_UNICODE_TRANSLATION,
                         ERROR_DLL_INIT_FAILED,
                         ERROR_NONE_MAPPED,
                         ERROR_INVALID_SID,
                         ERROR_TIMEOUT,
                         ERROR_EVENTLOG_FILE_CORRUPT,
                         ERROR_DISK_FULL,
                         ERROR_GEN_FAILURE,
                         ERROR_BUSY,
                         ERROR_BROKEN_PIPE,
                         ERROR_NOT_SUPPORTED,
                         ERROR_CANT_RESOLVE_FILENAME,
                         ERROR_FILENAME_EXCED_RANGE,
                         ERROR_DIR_NOT_EMPTY,
                         ERROR_LOCK_VIOLATION,
                         ERROR_NOACCESS,
                         ERROR_INVALID_FLAGS,
                         ERROR_ARITHMETIC_OVERFLOW,
                         ERROR_TOO_MANY_OPEN_FILES,
                         ERROR_INVALID_NAME};
  for (DWORD code : codes) {
    char buf[512];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, LANG_USER_DEFAULT, buf,
                             sizeof buf, nullptr);
    // More than two characters are needed before buf + n - 2 below may be formed.
    ASSERT_GT(n, 2u) << code;
    // The count leaves out the terminating zero.
    EXPECT_EQ(n, strlen(buf)) << code;
    EXPECT_EQ(std::string(buf + n - 2), "\r\n") << code;
  }
}

TEST(ErrorText, FailuresAndForms) {
  char buf[512];
  SetLastError(0);
  EXPECT_EQ(
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x12345, 0, buf, sizeof buf, nullptr),
      0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
  SetLastError(0);
  // Five bytes cannot hold the text for code 2, and the call then returns 0, not the size needed.
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 2, 0, buf, 5, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

  DWORD full = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 2, 0, buf, sizeof buf, nullptr);
  ASSERT_GT(full, 2u);
  std::string text = buf;
  // No line end with the width mask; an allocated copy with ALLOCATE_BUFFER.
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                               FORMAT_MESSAGE_MAX_WIDTH_MASK,
                           nullptr, 2, 0, buf, sizeof buf, nullptr),
            full - 2);
  EXPECT_EQ(std::string(buf) + "\r\n", text);
  char* alloc = nullptr;
  // With ALLOCATE_BUFFER the buffer argument is really the address of a pointer, hence the cast,
  // and the size is only a minimum, so 0 will do. The caller frees the block with LocalFree, which
  // returns null on success.
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, 2,
                           0, reinterpret_cast<LPSTR>(&alloc), 0, nullptr),
            full);
  ASSERT_NE(alloc, nullptr);
  EXPECT_EQ(std::string(alloc), text);
  EXPECT_EQ(LocalFree(alloc), nullptr);
  // A failed ALLOCATE_BUFFER call leaves no stale address behind.
  alloc = buf;
  SetLastError(0);
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr,
                           0x12345, 0, reinterpret_cast<LPSTR>(&alloc), 0, nullptr),
            0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
  EXPECT_EQ(alloc, nullptr);
}

// Length -1 makes the call count the terminating zero: "plain" measures 6, and pop_back leaves 5
// characters. The input must be convertible, because pop_back needs at least that zero to be
// there.
std::u16string Wide(const char* s, UINT cp = CP_ACP) {
  int n = MultiByteToWideChar(cp, 0, s, -1, nullptr, 0);
  std::u16string w(static_cast<size_t>(n), u'\0');
  EXPECT_EQ(MultiByteToWideChar(cp, 0, s, -1, reinterpret_cast<LPWSTR>(w.data()), n), n);
  w.pop_back();
  return w;
}

// The reverse of Wide, by the same two steps. The flag is passed to both calls, so the caller sees
// the answer of the second. It must stay null for CP_UTF8, which takes neither a default character
// nor a used flag.
std::string Narrow(const std::u16string& w, UINT cp, BOOL* used = nullptr) {
  const WCHAR* src = reinterpret_cast<const WCHAR*>(w.c_str());
  int n = WideCharToMultiByte(cp, 0, src, -1, nullptr, 0, nullptr, used);
  std::string s(static_cast<size_t>(n), '\0');
  EXPECT_EQ(WideCharToMultiByte(cp, 0, src, -1, s.data(), n, nullptr, used), n);
  s.pop_back();
  return s;
}

// The bytes end at the first zero, so a row cannot contain one inside its text.
struct CodePageCase {
  UINT cp;
  const char* bytes;
  std::u16string wide;
};

class RoundTrip : public ::testing::TestWithParam<CodePageCase> {};

TEST_P(RoundTrip, BothWays) {
  const CodePageCase& c = GetParam();
  EXPECT_EQ(Wide(c.bytes, c.cp), c.wide);
  EXPECT_EQ(Narrow(c.wide, c.cp), c.bytes);
}

// The second CP_ACP row expects byte 0x80 to be the euro sign, which holds when the ANSI code page
// is 1252, the default without VYRWIN32_ACP. U+1F600 is four bytes in UTF-8 and a surrogate pair
// in UTF-16.
INSTANTIATE_TEST_SUITE_P(
    Cases, RoundTrip,
    ::testing::Values(CodePageCase{CP_ACP, "plain", u"plain"},
                      CodePageCase{CP_ACP, "caf\xe9 \x80", u"caf\u00e9 \u20ac"},
                      CodePageCase{1252, "\x93q\x94 \x9f", u"\u201cq\u201d \u0178"},
                      // The five unassigned bytes of 1252 stand for the C1 controls.
                      CodePageCase{1252, "\x81\x8d\x8f\x90\x9d", u"\u0081\u008d\u008f\u0090\u009d"},
                      CodePageCase{CP_UTF8, "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                                   u"caf\u00e9 \u20ac \U0001F600"},
                      CodePageCase{CP_UTF8, "", u""}));

TEST(CodePage, MissingCharactersBecomeTheDefault) {
  BOOL used = FALSE;
  // No look-alikes: U+0100 is not turned into 'A', nor the fullwidth solidus into '/'.
  EXPECT_EQ(Narrow(u"a\u0100b\uff0f\U0001F600", 1252, &used), "a?b???");
  EXPECT_TRUE(used);
  // Set to TRUE beforehand to show that a clean conversion clears it.
  used = TRUE;
  EXPECT_EQ(Narrow(u"abc", 1252, &used), "abc");
  EXPECT_FALSE(used);
  const WCHAR w[] = {u'x', 0x0100, 0};
  char out[8];
  // The caller's own default replaces '?'. The 3 is 'x', '#' and the terminating zero.
  EXPECT_EQ(WideCharToMultiByte(1252, 0, w, -1, out, sizeof out, "#", nullptr), 3);
  EXPECT_STREQ(out, "x#");
  // UTF-8 has every character; an unpaired surrogate becomes U+FFFD.
  const WCHAR lone[] = {u'a', 0xD800, u'b', 0};
  // One byte for a, three for U+FFFD, one for b and the terminating zero make 6.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, lone, -1, out, sizeof out, nullptr, nullptr), 6);
  EXPECT_STREQ(out,
               "a\xef\xbf\xbd"
               "b");
  SetLastError(0);
  // With WC_ERR_INVALID_CHARS the same text fails instead of being patched.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, -1, out, sizeof out, nullptr,
                                nullptr),
            0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
}

TEST(CodePage, InvalidUtf8) {
  WCHAR w[8];
  // 0xFF can start no sequence, so it becomes one U+FFFD: a, U+FFFD, b and the zero make 4.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0,
                                "a\xff"
                                "b",
                                -1, w, 8),
            4);
  EXPECT_EQ(w[1], 0xFFFD);
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS,
                                "a\xff"
                                "b",
                                -1, w, 8),
            0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
}

// Without MB_ERR_INVALID_CHARS each bad sequence becomes one U+FFFD: a sequence cut off by
// the end or by a byte that cannot continue it is one, a byte that starts none is one.
TEST(CodePage, InvalidUtf8SequencesBecomeOneReplacementEach) {
  struct Case {
    const char* in;
    std::u16string out;
  } cases[] = {
      {"a\xff"
       "b",
       u"a\uFFFD"
       "b"},
      {"\xe2\x82", u"\uFFFD"},  // three-byte sequence cut off by the end
      {"\xe2\x82z",
       u"\uFFFD"
       "z"},  // ... and by a byte that cannot continue it
      {"\xf0\x9f\x98z",
       u"\uFFFD"
       "z"},  // four-byte sequence cut off
      {"\xf0\x9f", u"\uFFFD"},
      {"\xc3z",
       u"\uFFFD"
       "z"},
      {"\xe1\x80\x41",
       u"\uFFFD"
       "A"},
      {"\x80\x80", u"\uFFFD\uFFFD"},  // stray continuation bytes, one each
      {"\xc1\xbf", u"\uFFFD\uFFFD"},  // no lead byte of an overlong form
      {"\xed\xa0\x80z",
       u"\uFFFD\uFFFD\uFFFD"
       "z"},  // an encoded surrogate starts nothing
      {"\xf1\x80\x80\xe1\x80\xc2\xdf\x80", u"\uFFFD\uFFFD\uFFFD\u07C0"},
      {"ok\xf0\x9f\x98\x80", u"ok\U0001F600"},
  };
  // Take the longest row: F1 80 80 is cut off by E1, E1 80 by C2, and C2 by DF, which gives three
  // replacements; DF 80 is whole and gives U+07C0. The byte that cuts a sequence off is not
  // swallowed but read again as a possible start.
  for (const Case& c : cases) {
    // An explicit length means no terminating zero is counted, so the results equal the size of
    // the expected text.
    int len = static_cast<int>(strlen(c.in));
    WCHAR w[16] = {};
    // Measuring must count replacements exactly as converting does, or a caller would allocate the
    // wrong size. The row with "ok" gives 4 both times, two letters and a surrogate pair.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, c.in, len, nullptr, 0),
              static_cast<int>(c.out.size()))
        << c.in;
    ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, c.in, len, w, 16), static_cast<int>(c.out.size()))
        << c.in;
    EXPECT_EQ(std::u16string(w, c.out.size()), c.out) << c.in;
  }
}

TEST(CodePage, SizesAndBuffers) {
  WCHAR w[8];
  char s[8];
  SetLastError(0);
  int small = MultiByteToWideChar(CP_ACP, 0, "abc", -1, w, 3);
  // Saved before the assertions, which might change it. The call needed 4 units, three letters and
  // the zero, and had room for 3.
  DWORD small_err = GetLastError();
  EXPECT_EQ(small, 0);
  EXPECT_EQ(small_err, static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, nullptr, 0), 4);
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", 3, w, 8), 3);  // no zero without -1
  // With an explicit length a zero inside the text is converted like any other character.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "a\0b", 3, w, 8), 3);
  EXPECT_EQ(w[1], 0);
  const WCHAR abc[] = {u'a', u'b', u'c', 0};
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, abc, -1, nullptr, 0, nullptr, nullptr), 4);
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, abc, -1, s, 2, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

  // Bad arguments.
  for (int r : {MultiByteToWideChar(CP_ACP, 0, "abc", 0, w, 8),
                MultiByteToWideChar(CP_ACP, 0, nullptr, -1, w, 8),
                MultiByteToWideChar(CP_ACP, 0, "abc", -1, nullptr, 8),
                MultiByteToWideChar(12345, 0, "abc", -1, w, 8),
                WideCharToMultiByte(CP_UTF8, 0, abc, -1, s, 8, "?", nullptr)}) {
    // Refused in turn: a length of zero, a null source, a null target with a nonzero size, an
    // unknown code page, and a default character with CP_UTF8.
    EXPECT_EQ(r, 0);
  }
  SetLastError(0);
  // MB_PRECOMPOSED has no meaning for UTF-8 and is refused, not ignored.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "abc", -1, w, 8), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS));
}

TEST(CodePage, AnsiCodePageComesFromTheEnvironment) {
  // Fixed at first use, so each choice is made in a process of its own, started afresh.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A failed EXPECT in the child would not count in the parent, so the whole check is folded into
  // the exit code. In code page 1251 byte 0xC0 is U+0410, and n is 2 with the terminating zero.
  EXPECT_EXIT(
      {
        setenv("VYRWIN32_ACP", "1251", 1);
        WCHAR w[4];
        int n = MultiByteToWideChar(CP_ACP, 0, "\xc0", -1, w, 4);
        _exit(GetACP() == 1251 && n == 2 && w[0] == 0x0410 ? 0 : 1);  // CYRILLIC A
      },
      testing::ExitedWithCode(0), "");
  // Removed explicitly, as the child would otherwise inherit any value set where the tests are
  // run.
  EXPECT_EXIT(
      {
        unsetenv("VYRWIN32_ACP");
        _exit(GetACP() == 1252 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  // An unusable value falls back to 1252, and the child must also name the setting on stderr,
  // which the last argument matches.
  EXPECT_EXIT(
      {
        setenv("VYRWIN32_ACP", "bogus", 1);
        _exit(GetACP() == 1252 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "VYRWIN32_ACP=bogus");
}

TEST(Time, ClocksAndSleep) {
  LARGE_INTEGER f, a, b;
  ASSERT_TRUE(QueryPerformanceFrequency(&f));
  EXPECT_GT(f.QuadPart, 0);
  ASSERT_TRUE(QueryPerformanceCounter(&a));
  ULONGLONG t0 = GetTickCount64();
  Sleep(30);
  ASSERT_TRUE(QueryPerformanceCounter(&b));
  // Sleep waits at least as long as asked.
  EXPECT_GE((b.QuadPart - a.QuadPart) * 1000 / f.QuadPart, 30);
  // One millisecond of slack, since this clock counts whole milliseconds and need not step
  // together with the performance counter.
  EXPECT_GE(GetTickCount64() - t0, 29u);
  DWORD tick = GetTickCount();
  // The 64-bit clock is read after tick, so the difference is not negative, and unsigned
  // subtraction keeps it right even if the 32-bit count wraps in between.
  EXPECT_LE(static_cast<DWORD>(GetTickCount64()) - tick, 10u);  // the low part of the same clock
  Sleep(0);
  // The Win32 process id must be the system's own, so that either can be used to name the process.
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
}

}  // namespace
