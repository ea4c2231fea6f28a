// Files written through CreateFileA (a launched task's redirect files among them) never follow
// a symbolic link that another account planted; the caller's and root's links still work.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include <string>

#include "platform/access/accounts.h"
#include "support/temp_machine.h"

namespace {

using vyrtest::ReadFileText;
using vyrtest::TestAccount;
using vyrtest::TestAccounts;

// Opens with CreateFileA; ERROR_SUCCESS when it opened (and closed it again), else the error.
DWORD Open(const std::string& path, DWORD access, DWORD disposition) {
  HANDLE h = CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  const char text[] = "written\n";
  DWORD done = 0;
  // CREATE_ALWAYS can be asked for with GENERIC_READ alone, and such a handle cannot be written,
  // so the text goes out only when the access includes writing or appending. The length leaves out
  // the terminating NUL: 8 bytes.
  if ((access & (GENERIC_WRITE | FILE_APPEND_DATA)) != 0)
    WriteFile(h, text, sizeof text - 1, &done, nullptr);
  CloseHandle(h);
  return ERROR_SUCCESS;
}

// The test process is root, and other_ is an ordinary account that owns group_ and the links in
// it. The tests open those links as one or the other and then look at the targets, so a write that
// went through shows up in secret_ or secret_dir_.
class OwnLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = TestAccounts::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    other_ = accounts_.AddAccount("l");
    ASSERT_NE(other_.uid, 0u);
    // A root-only file and folder, and a group folder that the other account controls.
    secret_ = m_.scratch() + "/secret";
    secret_dir_ = m_.scratch() + "/secret.d";
    ASSERT_TRUE(vyrtest::WriteFileText(secret_, "root only\n"));
    ASSERT_EQ(chmod(secret_.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(secret_dir_.c_str(), 0700), 0);
    group_ = "/tmp/vyr-group-folder-" + std::to_string(getpid());
    const std::string group = group_, secret = secret_, dir = secret_dir_;
    const std::string absent = m_.scratch() + "/absent";
    ASSERT_EQ(vyrtest::RunAs(&other_,
                             [=] {
                               if (mkdir(group.c_str(), 0755) != 0) return 1;
                               // symlink does not look at its target, so the account can name
                               // files it may not read. TSK.OUT leads to the secret file, NEW.OUT
                               // to a file that does not exist, sub to the root-only folder,
                               // REL.OUT to the secret through a second link, and own.link to the
                               // account's own file.
                               if (symlink(secret.c_str(), (group + "/TSK.OUT").c_str()) != 0 ||
                                   symlink(absent.c_str(), (group + "/NEW.OUT").c_str()) != 0 ||
                                   symlink(dir.c_str(), (group + "/sub").c_str()) != 0 ||
                                   symlink("TSK.OUT", (group + "/REL.OUT").c_str()) != 0 ||
                                   !vyrtest::WriteFileText(group + "/own.txt", "") ||
                                   symlink("own.txt", (group + "/own.link").c_str()) != 0)
                                 return 2;
                               return 0;
                             }),
              0);
  }
  void TearDown() override {
    // TearDown runs after a skipped SetUp too, and group_ is still empty then.
    if (!group_.empty()) vyrtest::RemoveTree(group_);
  }

  vyrtest::TempMachine m_;
  TestAccounts accounts_;
  TestAccount other_;
  std::string secret_, secret_dir_, group_;
};

struct Case {
  const char* path;  // below the group folder; '\' separates as well as '/'
  DWORD access;
  DWORD disposition;
};

TEST_F(OwnLinks, RootDoesNotWriteThroughALinkAnotherAccountPlanted) {
  // TRUNCATE_EXISTING and CREATE_ALWAYS empty a file as part of opening it, so a denial is
  // expected even for CREATE_ALWAYS with GENERIC_READ alone. The rows for sub have the link as a
  // folder in the middle of the path, not as its last part.
  const Case cases[] = {
      {"/TSK.OUT", GENERIC_WRITE, OPEN_ALWAYS},
      {"\\TSK.OUT", GENERIC_WRITE, OPEN_ALWAYS},
      {"/TSK.OUT", FILE_APPEND_DATA, OPEN_ALWAYS},
      {"/TSK.OUT", GENERIC_WRITE, CREATE_ALWAYS},
      {"/TSK.OUT", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING},
      {"/TSK.OUT", GENERIC_WRITE, TRUNCATE_EXISTING},
      {"/TSK.OUT", GENERIC_READ, CREATE_ALWAYS},
      {"/REL.OUT", GENERIC_WRITE, OPEN_ALWAYS},
      {"/NEW.OUT", GENERIC_WRITE, CREATE_ALWAYS},
      {"/NEW.OUT", GENERIC_WRITE, OPEN_ALWAYS},
      {"/sub/x.out", GENERIC_WRITE, CREATE_ALWAYS},
      {"/sub/../sub/x.out", GENERIC_WRITE, OPEN_ALWAYS},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Open(group_ + c.path, c.access, c.disposition),
              static_cast<DWORD>(ERROR_ACCESS_DENIED))
        << c.path << " access " << std::hex << c.access << " disposition " << c.disposition;
  }
  // The error code alone would not show a file emptied before the refusal, so the content is
  // compared as well; nor may NEW.OUT's target or a file in secret.d have come into being.
  EXPECT_EQ(ReadFileText(secret_), "root only\n");
  struct stat st;
  EXPECT_NE(stat((m_.scratch() + "/absent").c_str(), &st), 0);
  EXPECT_NE(stat((secret_dir_ + "/x.out").c_str(), &st), 0);
  // Reading through the link is no write: it opens.
  EXPECT_EQ(Open(group_ + "/TSK.OUT", GENERIC_READ, OPEN_EXISTING),
            static_cast<DWORD>(ERROR_SUCCESS));
}

TEST_F(OwnLinks, RootsOwnLinksAndPlainPathsStillWork) {
  const std::string mine = m_.scratch() + "/mine.link";
  ASSERT_EQ(symlink(secret_.c_str(), mine.c_str()), 0);
  EXPECT_EQ(Open(mine, FILE_APPEND_DATA, OPEN_ALWAYS), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(ReadFileText(secret_), "root only\nwritten\n");
  // A root-owned link into the other account's folder, and a plain new file there.
  const std::string into = m_.scratch() + "/group.link";
  ASSERT_EQ(symlink(group_.c_str(), into.c_str()), 0);
  // The only link on this path is root's, and plain.out is no link, so the owner of the folder it
  // lies in does not matter.
  EXPECT_EQ(Open(into + "/plain.out", GENERIC_WRITE, CREATE_ALWAYS),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(ReadFileText(group_ + "/plain.out"), "written\n");
  EXPECT_EQ(Open(m_.scratch() + "/new.out", GENERIC_WRITE, CREATE_NEW),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(Open(m_.scratch() + "/new.out", GENERIC_WRITE, CREATE_NEW),
            static_cast<DWORD>(ERROR_FILE_EXISTS));
}

TEST_F(OwnLinks, AnAccountWritesThroughItsOwnLinks) {
  const std::string link = group_ + "/own.link";
  const std::string target = group_ + "/own.txt";
  // The child's result becomes an exit status, which keeps just 8 bits, so the lambda turns the
  // error code into 0 or 1.
  EXPECT_EQ(
      vyrtest::RunAs(
          &other_, [&] { return Open(link, GENERIC_WRITE, OPEN_ALWAYS) == ERROR_SUCCESS ? 0 : 1; }),
      0);
  EXPECT_EQ(ReadFileText(target), "written\n");
  // ... but root does not follow it.
  EXPECT_EQ(Open(link, GENERIC_WRITE, OPEN_ALWAYS), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(OwnLinks, AStartedTasksOutputDoesNotGoThroughALinkInAGroupFolderAnotherAccountControls) {
  // The other account's group folder holds the task's default output file: a link to a file
  // only root may write. Root starts the group.
  ASSERT_EQ(
      vyrtest::RunAs(&other_,
                     [&] { return symlink(secret_.c_str(), (group_ + "/TSK_HUB.OUT").c_str()); }),
      0);
  const std::string vyrctl = VYRCTL_PATH;
  const std::string quiet = " >/dev/null 2>&1";
  ASSERT_EQ(
      system((vyrctl + " task add DEMO TSK_HUB --exe /bin/echo --params hello" + quiet).c_str()),
      0);
  // system gives a wait status, not the exit status: WIFEXITED must hold before WEXITSTATUS means
  // anything. The group folder is passed with --folder, so the output file TSK_HUB.OUT is looked
  // for where the link was planted.
  int status = system((vyrctl + " start DEMO --folder " + group_ + quiet).c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "the task's start fails";
  EXPECT_EQ(ReadFileText(secret_), "root only\n");
}

}  // namespace
