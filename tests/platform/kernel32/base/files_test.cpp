// Files: creation dispositions, errors as Win32 codes, reading and writing, size and file
// pointer, attributes, inheritance and the modes new files get.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>

#include <string>

#include "support/temp_machine.h"

namespace {

// Runs the Win32 file calls on real files in a scratch folder and checks the results from outside
// as well, with stat, plain reads of the file text or /proc. The fixture owns the temporary
// machine, builds paths in it with either separator, and opens them with a fixed share mode and no
// security attributes; tests that need such attributes call CreateFileA themselves. Error checks
// mostly set the last error to a known value just before the call, so that a code left by an
// earlier call cannot satisfy them.
class Files : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return m_.scratch() + "/" + name; }
  // The same path written with Win32 separators.
  std::string WinPath(const std::string& name) const {
    std::string p = Path(name);
    for (char& c : p)
      if (c == '/') c = '\\';
    return p;
  }
  // The security attributes are null, so the handle is not inheritable. The caller owns the handle
  // and must close it.
  HANDLE Open(const std::string& path, DWORD access, DWORD disposition, DWORD flags = 0) {
    return CreateFileA(path.c_str(), access, FILE_SHARE_READ, nullptr, disposition,
                       flags | FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  // gtest builds a new fixture for each test, so each test works with a TempMachine object of its
  // own.
  vyrtest::TempMachine m_;
};

// One row of the disposition table. The content is compared after refused calls too, so a row with
// opens false and "old" says that the refusal left the file untouched.
struct DispositionCase {
  DWORD disposition;
  bool exists;          // the file is there before the call
  bool opens;           // the call gives a handle
  DWORD last_error;     // GetLastError afterwards
  const char* content;  // what the file holds afterwards ("" for none or empty)
};

// Files already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class Disposition : public Files, public ::testing::WithParamInterface<DispositionCase> {};

TEST_P(Disposition, OpensCreatesOrTruncatesAsWin32) {
  const DispositionCase& c = GetParam();
  std::string p = Path("f.txt");
  if (c.exists) {
    ASSERT_TRUE(vyrtest::WriteFileText(p, "old"));
  }
  // No row expects 12345, so the rows with ERROR_SUCCESS prove that a plain successful open sets
  // the last error to 0 and does not just leave it alone.
  SetLastError(12345);
  HANDLE h = Open(WinPath("f.txt"), GENERIC_READ | GENERIC_WRITE, c.disposition);
  EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
  // Checked before CloseHandle and the file helpers run, since those could set the last error
  // anew.
  EXPECT_EQ(GetLastError(), c.last_error);
  if (h != INVALID_HANDLE_VALUE) {
    EXPECT_TRUE(CloseHandle(h));
  }
  EXPECT_EQ(vyrtest::ReadFileText(p), c.content);
  struct stat st;
  // The file must be there if it was before or if the call opened it. OPEN_EXISTING on a missing
  // file gives false || false, so stat has to fail: a refused call creates nothing.
  EXPECT_EQ(stat(p.c_str(), &st) == 0, c.exists || c.opens);
}

// Each of the five dispositions runs with the file absent and present; 0 and 6 lie just outside
// their range. CREATE_ALWAYS and OPEN_ALWAYS succeed on a present file and still report
// ERROR_ALREADY_EXISTS, so callers cannot take a nonzero last error for failure.
INSTANTIATE_TEST_SUITE_P(
    Cases, Disposition,
    ::testing::Values(DispositionCase{CREATE_NEW, false, true, ERROR_SUCCESS, ""},
                      DispositionCase{CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
                      DispositionCase{CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
                      DispositionCase{CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
                      DispositionCase{OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, ""},
                      DispositionCase{OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
                      DispositionCase{OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
                      DispositionCase{OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
                      DispositionCase{TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, ""},
                      DispositionCase{TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
                      DispositionCase{0, false, false, ERROR_INVALID_PARAMETER, ""},
                      DispositionCase{6, true, false, ERROR_INVALID_PARAMETER, "old"}));

// ERROR_FILE_NOT_FOUND is for a missing last part of the path, ERROR_PATH_NOT_FOUND for a missing
// or unusable folder before it. A trailing separator on a plain file has a code of its own.
TEST_F(Files, OpenErrorsAreWin32Codes) {
  ASSERT_TRUE(vyrtest::WriteFileText(Path("plain"), "x"));
  struct Case {
    std::string path;
    DWORD access;
    DWORD error;
  } cases[] = {
      {Path("missing.txt"), GENERIC_READ, ERROR_FILE_NOT_FOUND},
      {WinPath("nofolder\\x.txt"), GENERIC_READ, ERROR_PATH_NOT_FOUND},
      {Path("plain/below"), GENERIC_READ, ERROR_PATH_NOT_FOUND},  // a file used as a folder
      {m_.scratch(), GENERIC_READ, ERROR_ACCESS_DENIED},          // a folder
      {"", GENERIC_READ, ERROR_PATH_NOT_FOUND},
      {Path("plain/"), GENERIC_READ, ERROR_INVALID_NAME},  // a file named as a folder
      {WinPath("plain\\"), GENERIC_READ | GENERIC_WRITE, ERROR_INVALID_NAME},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(Open(c.path, c.access, OPEN_EXISTING), INVALID_HANDLE_VALUE) << c.path;
    EXPECT_EQ(GetLastError(), c.error) << c.path;
  }
  // The same name with the other dispositions: an invalid name, or for an exclusive create a
  // file that is already there.
  struct DispositionError {
    DWORD disposition;
    DWORD error;
  } trailing[] = {{CREATE_ALWAYS, ERROR_INVALID_NAME},
                  {OPEN_ALWAYS, ERROR_INVALID_NAME},
                  {TRUNCATE_EXISTING, ERROR_INVALID_NAME},
                  {CREATE_NEW, ERROR_FILE_EXISTS}};
  for (const DispositionError& d : trailing) {
    SetLastError(0);
    EXPECT_EQ(Open(Path("plain/"), GENERIC_READ | GENERIC_WRITE, d.disposition),
              INVALID_HANDLE_VALUE)
        << d.disposition;
    EXPECT_EQ(GetLastError(), d.error) << d.disposition;
  }
  // CREATE_ALWAYS and TRUNCATE_EXISTING were among the refused calls, so the name must be rejected
  // before anything is truncated. The "x" still being there shows it.
  EXPECT_EQ(vyrtest::ReadFileText(Path("plain")), "x");
  // Root may write whatever the mode bits say, so the refusal can only be seen as another user.
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(Path("plain").c_str(), 0444), 0);
    SetLastError(0);
    EXPECT_EQ(Open(Path("plain"), GENERIC_WRITE, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
}

TEST_F(Files, FolderOpensWithBackupSemantics) {
  // The same folder without this flag fails with ERROR_ACCESS_DENIED in OpenErrorsAreWin32Codes.
  HANDLE h = Open(m_.scratch(), GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(h));
}

TEST_F(Files, WriteReadSizeAndPointer) {
  HANDLE h = Open(WinPath("data.bin"), GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS,
                  FILE_FLAG_WRITE_THROUGH);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "hello world", 11, &n, nullptr));
  EXPECT_EQ(n, 11u);
  // Starts at 99 so that the zero afterwards must have been written by the call.
  DWORD high = 99;
  EXPECT_EQ(GetFileSize(h, &high), 11u);
  EXPECT_EQ(high, 0u);

  // The write left the pointer at 11. From 6 only "world" remains, so the 32-byte read below
  // returns 5, and the zeroed buffer ends the text.
  EXPECT_EQ(SetFilePointer(h, 6, nullptr, FILE_BEGIN), 6u);
  char buf[32] = {};
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(n, 5u);
  EXPECT_STREQ(buf, "world");
  // At the end a read succeeds with nothing.
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(n, 0u);

  // The result is the new position from the start of the file: 11 - 5 = 6, then 6 - 1 = 5.
  EXPECT_EQ(SetFilePointer(h, -5, nullptr, FILE_END), 6u);
  EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_CURRENT), 5u);
  // Appending, as the redirect files do: move to the size, then write.
  EXPECT_EQ(SetFilePointer(h, GetFileSize(h, nullptr), nullptr, FILE_BEGIN), 11u);
  ASSERT_TRUE(WriteFile(h, "!", 1, &n, nullptr));
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(vyrtest::ReadFileText(Path("data.bin")), "hello world!");
}

TEST_F(Files, PointerErrors) {
  HANDLE h = Open(Path("p"), GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  SetLastError(0);
  EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
  SetLastError(0);
  // The move method 7 is none of FILE_BEGIN, FILE_CURRENT and FILE_END.
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, 7), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // Beyond the end is allowed; a 64-bit position needs the high part.
  EXPECT_EQ(SetFilePointer(h, 100, nullptr, FILE_BEGIN), 100u);
  // High part 1 and low part 8 make position 4294967304, that is 2^32 + 8.
  LONG hi = 1;
  EXPECT_EQ(SetFilePointer(h, 8, &hi, FILE_BEGIN), 8u);
  EXPECT_EQ(hi, 1);
  // With no place for a high part, a position above 32 bits is an error; returning just the low 8
  // would mislead the caller.
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_TRUE(CloseHandle(h));
}

TEST_F(Files, AccessIsCheckedPerHandle) {
  ASSERT_TRUE(vyrtest::WriteFileText(Path("ro"), "abc"));
  HANDLE r = Open(Path("ro"), GENERIC_READ, OPEN_EXISTING);
  ASSERT_NE(r, INVALID_HANDLE_VALUE);
  // Starts at 7 to show that a refused write sets the count to 0.
  DWORD n = 7;
  SetLastError(0);
  EXPECT_FALSE(WriteFile(r, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(n, 0u);
  CloseHandle(r);
  // This open succeeds, so the refused write above came from the access the handle was opened with
  // and not from the file's mode.
  HANDLE w = Open(Path("ro"), GENERIC_WRITE, OPEN_EXISTING);
  ASSERT_NE(w, INVALID_HANDLE_VALUE);
  char c;
  SetLastError(0);
  EXPECT_FALSE(ReadFile(w, &c, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(w);
}

TEST_F(Files, ClosedOrForeignHandlesAreInvalid) {
  HANDLE h = Open(Path("c"), GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Nothing is opened between here and the last use of h, as a new handle might get the same value
  // and make the old one valid again.
  ASSERT_TRUE(CloseHandle(h));
  DWORD n;
  char c;
  // A closed handle, the value a failed open returns, and null must all be refused alike.
  for (HANDLE bad : {h, INVALID_HANDLE_VALUE, static_cast<HANDLE>(nullptr)}) {
    SetLastError(0);
    EXPECT_FALSE(ReadFile(bad, &c, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(WriteFile(bad, "x", 1, &n, nullptr));
    EXPECT_EQ(GetFileSize(bad, nullptr), INVALID_FILE_SIZE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(SetFilePointer(bad, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  }
  EXPECT_FALSE(CloseHandle(h));
}

TEST_F(Files, OverlappedOffsetOnSynchronousHandle) {
  ASSERT_TRUE(vyrtest::WriteFileText(Path("o"), "0123456789"));
  HANDLE h = Open(Path("o"), GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  OVERLAPPED ov = {};
  // The offset replaces the file pointer for this call, and the pointer then moves on from it:
  // reading 2 bytes at 4 gives "45" and leaves the pointer at 6.
  ov.u.s.Offset = 4;
  char buf[3] = {};
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(h, buf, 2, &n, &ov));
  EXPECT_EQ(std::string(buf, n), "45");
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 6u);
  // Without the offset the write would land at 6; with it the first two bytes change.
  ov.u.s.Offset = 0;
  ASSERT_TRUE(WriteFile(h, "ab", 2, &n, &ov));
  CloseHandle(h);
  EXPECT_EQ(vyrtest::ReadFileText(Path("o")), "ab23456789");
}

TEST_F(Files, AttributesTellFilesFromFolders) {
  ASSERT_TRUE(vyrtest::WriteFileText(Path("a.txt"), "x"));
  EXPECT_EQ(GetFileAttributesA(WinPath("a.txt").c_str()),
            static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_EQ(GetFileAttributesA(m_.scratch().c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  // Mode 0444 has no write bit, which shows up as the read-only attribute.
  ASSERT_EQ(chmod(Path("a.txt").c_str(), 0444), 0);
  EXPECT_EQ(GetFileAttributesA(Path("a.txt").c_str()) & FILE_ATTRIBUTE_READONLY,
            static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  SetLastError(0);
  EXPECT_EQ(GetFileAttributesA(Path("none").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  SetLastError(0);
  EXPECT_EQ(GetFileAttributesA(WinPath("none\\x").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST_F(Files, NullDaclStillGivesTheUmaskDefault) {
  SECURITY_DESCRIPTOR sd;
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  // A DACL that is present but null grants everyone full access in Win32. The file must still get
  // its mode from the umask: 0666 without 022 is 0644.
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE));
  SECURITY_ATTRIBUTES sa = {sizeof sa, &sd, FALSE};
  // The umask belongs to the whole process. It is put back before the first assertion that could
  // leave the test early.
  mode_t old = umask(022);
  HANDLE h = CreateFileA(Path("open.txt").c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  umask(old);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  struct stat st;
  ASSERT_EQ(stat(Path("open.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// The descriptor open on a path, found through /proc (-1 when none).
int DescriptorOf(const std::string& path) {
  // Looks at descriptors 0 to 1023 only; a file open on a higher one would be reported as not
  // open.
  for (int fd = 0; fd < 1024; ++fd) {
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    // readlink writes no terminating zero, so the text is built from the returned length.
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) return fd;
  }
  return -1;
}

TEST_F(Files, OnlyInheritableHandlesSurviveExec) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  char real[4096];
  // The links in /proc show resolved paths. If the scratch folder were reached through a symbolic
  // link, the unresolved path would never match.
  ASSERT_NE(realpath(m_.scratch().c_str(), real), nullptr);
  std::string dir = real;
  HANDLE plain = Open(Path("i1"), GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE passed = CreateFileA(Path("i2").c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(plain, INVALID_HANDLE_VALUE);
  ASSERT_NE(passed, INVALID_HANDLE_VALUE);
  int plain_fd = DescriptorOf(dir + "/i1");
  int passed_fd = DescriptorOf(dir + "/i2");
  ASSERT_GE(plain_fd, 0);
  ASSERT_GE(passed_fd, 0);
  // FD_CLOEXEC makes exec close the descriptor, so it must be set on the plain handle and clear on
  // the inheritable one.
  EXPECT_NE(fcntl(plain_fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(fcntl(passed_fd, F_GETFD) & FD_CLOEXEC, 0);
  // Closing the handle closes the descriptor.
  CloseHandle(plain);
  CloseHandle(passed);
  EXPECT_EQ(DescriptorOf(dir + "/i1"), -1);
  EXPECT_EQ(DescriptorOf(dir + "/i2"), -1);
}

}  // namespace
