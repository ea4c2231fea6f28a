// A machine shared by several accounts, with real accounts: root owns the machine, two members
// of its group use it as ordinary Win32 users, and a stranger gets nothing.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "platform/access/accounts.h"
#include "support/event_log_reader.h"
#include "support/temp_machine.h"

namespace {

using vyrtest::RunAs;
using vyrtest::TestAccount;
using vyrtest::TestAccounts;

// Opens the key or makes it, asking for full access, so an account that may only read gets nullptr
// as well. The error code is dropped here; tests that check for a certain one call RegCreateKeyExA
// themselves. The caller closes the key.
HKEY CreateKey(HKEY parent, const char* path) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(parent, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != 0)
    return nullptr;
  return key;
}

LSTATUS SetText(HKEY key, const char* name, const std::string& text) {
  return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>(text.size() + 1));
}

// Gives a marker instead of an error code: "<no key>" when the key cannot be opened for whatever
// reason, a denial included, and "<no value>" when the read fails. A test that must tell a denial
// from an absent key opens the key itself.
std::string GetText(HKEY root, const char* path, const char* name) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(root, path, 0, KEY_READ, &k) != ERROR_SUCCESS) return "<no key>";
  char buf[256] = {0};
  DWORD size = sizeof buf - 1;
  LSTATUS st = RegQueryValueExA(k, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(k);
  return st == ERROR_SUCCESS ? std::string(buf) : "<no value>";
}

// Whether a call failed with ERROR_ACCESS_DENIED.
bool Denied(bool failed) { return failed && GetLastError() == ERROR_ACCESS_DENIED; }

// A pipe that a child and the test use to tell each other one byte.
struct Pipe {
  // -1 marks an end that is closed or was never opened, so CloseRead and CloseWrite can be called
  // again, by the destructor for one, without closing a descriptor number that has since been
  // reused.
  int fd[2] = {-1, -1};
  Pipe() {
    if (pipe(fd) != 0) fd[0] = fd[1] = -1;
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (fd[0] >= 0) close(fd[0]);
    fd[0] = -1;
  }
  void CloseWrite() {
    if (fd[1] >= 0) close(fd[1]);
    fd[1] = -1;
  }
  void Put(int byte) {
    unsigned char b = static_cast<unsigned char>(byte);
    if (write(fd[1], &b, 1) != 1) return;
  }
  // The byte told, or -1 when the other side closed or died first.
  int Get() {
    unsigned char b = 0;
    // read gives 0 only when no process holds the write end any more. A fork leaves both sides
    // with a copy of each end, so a side that waits for the other to close must first close its
    // own write end, or Get blocks for ever.
    return read(fd[0], &b, 1) == 1 ? b : -1;
  }
};

// Each test starts from a machine that root made for group_: member_ and other_ are in that group,
// stranger_ is not. The test process stays root and plays the owner, while the accounts act in
// child processes that report through a Pipe or by exit status, where a nonzero number tells the
// step that failed.
class SharedMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = TestAccounts::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    group_ = accounts_.AddGroup("g");
    ASSERT_FALSE(group_.empty());
    member_ = accounts_.AddAccount("m", group_);
    other_ = accounts_.AddAccount("n", group_);
    stranger_ = accounts_.AddAccount("s");
    // An account that could not be made has uid 0. A child started with it would still be root,
    // and the checks for denied access would be made with root's rights.
    ASSERT_NE(member_.uid, 0u);
    ASSERT_NE(other_.uid, 0u);
    ASSERT_NE(stranger_.uid, 0u);
    struct group* gr = getgrnam(group_.c_str());
    ASSERT_NE(gr, nullptr);
    gid_ = gr->gr_gid;
    // Root makes the machine, for the group named when the folder is made.
    setenv("VYRWIN32_GROUP", group_.c_str(), 1);
    HKEY k = CreateKey(HKEY_LOCAL_MACHINE, "Software\\Shared");
    ASSERT_NE(k, nullptr);
    ASSERT_EQ(SetText(k, "who", "owner"), ERROR_SUCCESS);
    RegCloseKey(k);
    unsetenv("VYRWIN32_GROUP");  // recorded in the folder: later processes agree without it
  }

  std::string Root() const { return m_.root(); }

  vyrtest::TempMachine m_;
  TestAccounts accounts_;
  std::string group_;
  gid_t gid_ = 0;
  TestAccount member_, other_, stranger_;
};

TEST_F(SharedMachine, TheFolderIsTheGroupsAndItsSubfoldersKeepTheGroup) {
  for (const char* sub : {"", "/registry", "/registry/machine", "/objects", "/eventlog"}) {
    struct stat st;
    ASSERT_EQ(stat((Root() + sub).c_str(), &st), 0) << sub;
    EXPECT_EQ(st.st_gid, gid_) << sub;
    // The set-group-ID bit gives files and folders made inside the folder's group, not the group
    // of the account that makes them, so a member's event file can be expected to have gid_ below.
    EXPECT_NE(st.st_mode & S_ISGID, 0u) << sub;
    EXPECT_EQ(st.st_mode & S_IWOTH, 0u) << sub;
  }
  // A member's event file: the member's, in the machine's group, for the group to wait on.
  Pipe ready, done;
  pid_t child = vyrtest::StartAs(&member_, [&] {
    HANDLE h = CreateEventA(nullptr, TRUE, FALSE, "Global\\grouped");
    ready.Put(h != nullptr ? 0 : 1);
    // The child gives up its copy of the write end and then blocks in Get, which keeps the
    // process, and its event, alive until the test closes the other copy. The test can then look
    // at the file while the event exists.
    done.CloseWrite();
    done.Get();
    return 0;
  });
  done.CloseRead();
  ASSERT_EQ(ready.Get(), 0);
  struct stat st;
  // The event Global\grouped appears as the file Global-grouped. Mode 0640 lets its maker read and
  // write it and the group only read, which matches what members may do with each other's events:
  // wait, but not signal.
  ASSERT_EQ(stat((Root() + "/objects/Global-grouped").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, member_.uid);
  EXPECT_EQ(st.st_gid, gid_);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  done.CloseWrite();
  EXPECT_EQ(vyrtest::WaitFor(child), 0);
}

TEST_F(SharedMachine, AStrangerIsDeniedAtOnceAndCannotFreezeTheOwner) {
  HANDLE owned = CreateEventA(nullptr, TRUE, FALSE, "Global\\owned");
  ASSERT_NE(owned, nullptr);
  const std::string lock = Root() + "/objects/.lock";
  Pipe result, done;
  // The stranger tries everything, then stays alive (holding whatever it got) while the owner
  // works on.
  pid_t stranger = vyrtest::StartAs(&stranger_, [&] {
    int rc = 0;
    // A descriptor open for reading is enough to take a flock, so the stranger must not get one on
    // the lock file at all. EACCES is asked for by name because a missing file would fail too,
    // with ENOENT.
    int fd = open(lock.c_str(), O_RDONLY);
    if (fd >= 0 || errno != EACCES) rc = 1;
    HKEY k = nullptr;
    if (rc == 0 && RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Shared", 0, KEY_READ, &k) !=
                       ERROR_ACCESS_DENIED)
      rc = 2;
    if (rc == 0 && RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Mine", 0, nullptr, 0,
                                   KEY_ALL_ACCESS, nullptr, &k, nullptr) != ERROR_ACCESS_DENIED)
      rc = 3;
    for (const char* name : {"Global\\stranger", "Local\\stranger", "stranger"})
      if (rc == 0 && !Denied(CreateEventA(nullptr, TRUE, FALSE, name) == nullptr)) rc = 4;
    // The call is made inside Denied's argument, so it has finished when Denied reads GetLastError
    // and nothing runs in between that could replace the error.
    if (rc == 0 && !Denied(OpenEventA(SYNCHRONIZE, FALSE, "Global\\owned") == nullptr)) rc = 5;
    if (rc == 0 && !Denied(RegisterEventSourceA(nullptr, "Stranger") == nullptr)) rc = 6;
    if (rc == 0 && !Denied(OpenEventLogA(nullptr, "Application") == nullptr)) rc = 7;
    result.Put(rc);
    done.CloseWrite();
    done.Get();
    return 0;
  });
  done.CloseRead();
  EXPECT_EQ(result.Get(), 0);
  // The owner creates and opens events, writes and reports while the stranger lives on; in a
  // child of its own, so that a blocked call fails the test instead of stopping it.
  EXPECT_EQ(RunAs(
                nullptr,
                [] {
                  HANDLE a = CreateEventA(nullptr, TRUE, FALSE, "Global\\after");
                  HANDLE b = OpenEventA(SYNCHRONIZE, FALSE, "Global\\owned");
                  if (a == nullptr || b == nullptr) return 1;
                  HKEY k = CreateKey(HKEY_LOCAL_MACHINE, "Software\\Shared");
                  if (k == nullptr || SetText(k, "after", "yes") != ERROR_SUCCESS) return 2;
                  HANDLE source = RegisterEventSourceA(nullptr, "Owner");
                  const char* strings[] = {"after"};
                  if (source == nullptr || !ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 7101,
                                                         nullptr, 1, 0, strings, nullptr))
                    return 3;
                  return 0;
                },
                30),
            0);
  // The stranger is let go only now, after the owner's work, so whatever it holds is held all
  // through that work. WaitFor's 60 seconds start here as well.
  done.CloseWrite();
  EXPECT_EQ(vyrtest::WaitFor(stranger), 0);
  CloseHandle(owned);
}

TEST_F(SharedMachine, MembersReadTheMachineStoreWhileTheOwnerWritesAndNeverSeeATornValue) {
  // 96 KiB is 98304 bytes, 24 pages of 4 KiB, so a value is spread over many pages and a reader
  // that mixed two versions could be noticed.
  constexpr size_t kSize = 96 * 1024;
  HKEY k = CreateKey(HKEY_LOCAL_MACHINE, "Software\\Shared");
  ASSERT_NE(k, nullptr);
  // A value is one letter repeated: seq 0 gives all a, 25 all z, 26 all a again. Neighbouring
  // versions differ, so two letters in one buffer mean a torn read.
  auto fill = [](unsigned seq) { return std::string(kSize, static_cast<char>('a' + seq % 26)); };
  std::string first = fill(0);
  ASSERT_EQ(
      RegSetValueExA(k, "big", 0, REG_BINARY, reinterpret_cast<const BYTE*>(first.data()), kSize),
      ERROR_SUCCESS);
  // The owner rewrites the value, and churns a key of many values, without pause: pages the
  // readers still read would be reused at once if they read outside LMDB's reader table.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (unsigned seq = 1; !stop.load(); ++seq) {
      std::string v = fill(seq);
      RegSetValueExA(k, "big", 0, REG_BINARY, reinterpret_cast<const BYTE*>(v.data()), kSize);
      // Eight values of 2001 bytes are written and deleted with their key in each round, which
      // frees pages that the next round's writes can take.
      HKEY churn = CreateKey(HKEY_LOCAL_MACHINE, "Software\\Shared\\Churn");
      for (int i = 0; i < 8 && churn != nullptr; ++i)
        SetText(churn, ("v" + std::to_string(i)).c_str(), std::string(2000, 'x'));
      if (churn != nullptr) RegCloseKey(churn);
      RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Shared\\Churn");
    }
  });
  auto reader = [] {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Shared", 0, KEY_READ, &key) != 0) return 1;
    std::string buf(kSize, '\0');
    for (int i = 0; i < 4000; ++i) {
      DWORD size = kSize;
      DWORD type = 0;
      LSTATUS st =
          RegQueryValueExA(key, "big", nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size);
      if (st != ERROR_SUCCESS) return 2;
      if (size != kSize || buf.find_first_not_of(buf[0]) != std::string::npos) return 3;
    }
    // Reading is all a member may do here.
    if (SetText(key, "member", "no") != ERROR_ACCESS_DENIED) return 4;
    HKEY w = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Shared", 0, KEY_WRITE, &w) !=
        ERROR_ACCESS_DENIED)
      return 5;
    // KEY_READ is asked for here, so the denial comes from making the key and not from the access
    // wanted on it.
    if (RegCreateKeyExA(key, "Sub", 0, nullptr, 0, KEY_READ, nullptr, &w, nullptr) !=
        ERROR_ACCESS_DENIED)
      return 6;
    return 0;
  };
  pid_t a = vyrtest::StartAs(&member_, reader);
  pid_t b = vyrtest::StartAs(&other_, reader);
  // The writer goes on until both readers have ended. These are EXPECT checks, so a failure still
  // reaches join: destroying a thread that was not joined would end the program. k is closed after
  // that, since the writer uses it.
  EXPECT_EQ(vyrtest::WaitFor(a), 0);
  EXPECT_EQ(vyrtest::WaitFor(b), 0);
  stop = true;
  writer.join();
  RegCloseKey(k);
}

// The owner's volatile keys (kept in a store of their own) are the members' to read as well:
// those there before a member's first look and those made after it.
TEST_F(SharedMachine, MembersReadTheOwnersVolatileKeysAndCannotWriteThem) {
  // The order is fixed with two pipes: the member looks and finds nothing, says so on ready, the
  // owner makes the key and says so on made, and only then does the member look again. This makes
  // its process one that knew the store as absent.
  Pipe ready, made;
  pid_t member = vyrtest::StartAs(&member_, [&] {
    // Each side closes the ends it does not use, so that a side that dies or returns early gives
    // the other -1 from Get and not an endless wait.
    ready.CloseRead();
    made.CloseWrite();
    if (GetText(HKEY_LOCAL_MACHINE, "Software\\Shared\\Running\\T1", "pid") != "<no key>") return 1;
    ready.Put(1);
    if (made.Get() != 1) return 2;
    // The member's process looks again (at most every half second) until the store is there.
    std::string pid;
    // 100 looks with 20 ms between them last at least 2 seconds, four times the half second after
    // which a new look is due.
    for (int i = 0; i < 100 && pid != "41"; ++i) {
      pid = GetText(HKEY_LOCAL_MACHINE, "Software\\Shared\\Running\\T1", "pid");
      usleep(20000);
    }
    if (pid != "41") return 3;
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Shared\\Running\\T1", 0, KEY_WRITE, &k) !=
        ERROR_ACCESS_DENIED)
      return 4;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Shared\\Running\\T2", 0, nullptr,
                        REG_OPTION_VOLATILE, KEY_READ, nullptr, &k, nullptr) != ERROR_ACCESS_DENIED)
      return 5;
    return 0;
  });
  ready.CloseWrite();
  made.CloseRead();
  ASSERT_EQ(ready.Get(), 1);
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Shared\\Running\\T1", 0, nullptr,
                            REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(SetText(k, "pid", "41"), ERROR_SUCCESS);
  RegCloseKey(k);
  made.Put(1);
  EXPECT_EQ(vyrtest::WaitFor(member), 0);
  // This process is started after the key was made, so its first look has to find it without any
  // retry.
  EXPECT_EQ(RunAs(&other_,
                  [] {
                    return GetText(HKEY_LOCAL_MACHINE, "Software\\Shared\\Running\\T1", "pid") ==
                                   "41"
                               ? 0
                               : 1;
                  }),
            0);
  EXPECT_EQ(RunAs(&stranger_,
                  [] {
                    HKEY s = nullptr;
                    return RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Shared\\Running\\T1", 0,
                                         KEY_READ, &s) == ERROR_ACCESS_DENIED
                               ? 0
                               : 1;
                  }),
            0);
}

TEST_F(SharedMachine, EachAccountsHKCUIsItsOwnAndNoneCanTakeAnothersOver) {
  const std::string root = Root();
  // The file holds 32 hex digits and a newline; the newline must not get into the folder name
  // built from it below.
  const std::string id = vyrtest::ReadFileText(root + "/machine-id").substr(0, 32);
  const std::string other_users = root + "/registry/users/" + std::to_string(other_.uid);
  const std::string other_home = other_.home;
  // StartAs sets HOME and removes XDG_STATE_HOME, so the member's store is expected under
  // .local/state in its home, in a folder named after the machine's id. Stores for different
  // machines thus stay apart.
  const std::string member_store = member_.home + "/.local/state/vyrwin32-hkcu/" + id;
  EXPECT_EQ(RunAs(&member_,
                  [&] {
                    // No folder another account's store could be made in or taken from.
                    if (mkdir(other_users.c_str(), 0700) == 0 || errno != EACCES) return 1;
                    if (mkdir((root + "/registry/planted").c_str(), 0700) == 0) return 2;
                    if (mkdir((other_home + "/.local").c_str(), 0777) == 0) return 3;
                    HKEY k = CreateKey(HKEY_CURRENT_USER, "Software\\Mine");
                    if (k == nullptr || SetText(k, "who", "member") != ERROR_SUCCESS) return 4;
                    RegCloseKey(k);
                    struct stat st;
                    if (stat((member_store + "/data.mdb").c_str(), &st) != 0) return 5;
                    return 0;
                  }),
            0);
  EXPECT_EQ(RunAs(&other_,
                  [] {
                    if (GetText(HKEY_CURRENT_USER, "Software\\Mine", "who") != "<no key>") return 1;
                    HKEY k = CreateKey(HKEY_CURRENT_USER, "Software\\Mine");
                    if (k == nullptr || SetText(k, "who", "other") != ERROR_SUCCESS) return 2;
                    return 0;
                  }),
            0);
  EXPECT_EQ(
      RunAs(&member_,
            [] { return GetText(HKEY_CURRENT_USER, "Software\\Mine", "who") == "member" ? 0 : 1; }),
      0);
  struct stat st;
  ASSERT_EQ(stat(member_store.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, member_.uid);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(stat(other_users.c_str(), &st), 0) << "nobody made a store folder for another";
  // The owner's own stays in the machine folder.
  HKEY k = CreateKey(HKEY_CURRENT_USER, "Software\\Mine");
  ASSERT_NE(k, nullptr);
  RegCloseKey(k);
  EXPECT_EQ(stat((root + "/registry/users/0").c_str(), &st), 0);
}

TEST_F(SharedMachine, AnHKCUStoreAMemberHadInTheMachineFolderStaysItsOwn) {
  // Before the folder of user stores was closed, members made their stores there.
  const std::string legacy = Root() + "/registry/users/" + std::to_string(member_.uid);
  // Members cannot make folders here any longer, so root makes it and hands it over. It is there
  // before the member first uses HKCU, so that the member's process can find it and choose it over
  // a store in its home.
  ASSERT_EQ(mkdir(legacy.c_str(), 0700), 0);
  ASSERT_EQ(chown(legacy.c_str(), member_.uid, member_.gid), 0);
  EXPECT_EQ(RunAs(&member_,
                  [] {
                    HKEY k = CreateKey(HKEY_CURRENT_USER, "Software\\Old");
                    return k != nullptr && SetText(k, "v", "kept") == ERROR_SUCCESS ? 0 : 1;
                  }),
            0);
  struct stat st;
  EXPECT_EQ(stat((legacy + "/data.mdb").c_str(), &st), 0);
}

TEST_F(SharedMachine, MembersMakeTheirOwnEventsAndWaitOnOthersButCannotSignalOrTakeThem) {
  HANDLE owned = CreateEventA(nullptr, TRUE, FALSE, "Global\\owned");
  ASSERT_NE(owned, nullptr);
  Pipe ready, done;
  pid_t member = vyrtest::StartAs(&member_, [&] {
    int rc = 0;
    HANDLE mine[3] = {};
    const char* names[] = {"Local\\mine", "Global\\mine", "plain"};
    for (int i = 0; i < 3 && rc == 0; ++i) {
      mine[i] = CreateEventA(nullptr, TRUE, FALSE, names[i]);
      // CreateEventA also gives a handle when the name exists already, with ERROR_ALREADY_EXISTS
      // as the last error; ERROR_SUCCESS shows that the event is new and this account's own.
      if (mine[i] == nullptr || GetLastError() != ERROR_SUCCESS) rc = 1;
      if (rc == 0 && (!SetEvent(mine[i]) || !ResetEvent(mine[i]))) rc = 2;
    }
    HANDLE wait = OpenEventA(SYNCHRONIZE, FALSE, "Global\\owned");
    if (rc == 0 && wait == nullptr) rc = 3;
    // A timeout of 0 only looks at the state: the event was made unsignalled, so WAIT_TIMEOUT
    // shows a wait that is allowed and not an error such as WAIT_FAILED.
    if (rc == 0 && WaitForSingleObject(wait, 0) != WAIT_TIMEOUT) rc = 4;
    if (rc == 0 && !Denied(OpenEventA(EVENT_MODIFY_STATE, FALSE, "Global\\owned") == nullptr))
      rc = 5;
    if (rc == 0 && !Denied(OpenEventA(EVENT_ALL_ACCESS, FALSE, "Global\\owned") == nullptr)) rc = 6;
    // CreateEventA on an existing name opens it with full access, so it is denied like
    // EVENT_ALL_ACCESS, although a SYNCHRONIZE open works.
    if (rc == 0 && !Denied(CreateEventA(nullptr, TRUE, FALSE, "Global\\owned") == nullptr)) rc = 7;
    if (rc == 0 && !Denied(!SetEvent(wait))) rc = 8;
    // The byte goes out before the long wait. The test signals owned only after it has received
    // it, so a wait placed first would end by its 30 second timeout.
    ready.Put(rc);
    // The owner signals its event: the member's wait ends.
    if (rc == 0 && WaitForSingleObject(wait, 30000) != WAIT_OBJECT_0) rc = 9;
    done.CloseWrite();
    done.Get();
    return rc;
  });
  done.CloseRead();
  ASSERT_EQ(ready.Get(), 0);
  // Another member may wait on the first one's event, but neither signal nor take it.
  EXPECT_EQ(RunAs(
                &other_,
                [] {
                  HANDLE h = OpenEventA(SYNCHRONIZE, FALSE, "Global\\mine");
                  if (h == nullptr || WaitForSingleObject(h, 0) != WAIT_TIMEOUT) return 1;
                  if (!Denied(OpenEventA(EVENT_MODIFY_STATE, FALSE, "Global\\mine") == nullptr))
                    return 2;
                  if (!Denied(CreateEventA(nullptr, TRUE, FALSE, "Global\\mine") == nullptr))
                    return 3;
                  HANDLE own = CreateEventA(nullptr, FALSE, FALSE, "Global\\other");
                  return own != nullptr && GetLastError() == ERROR_SUCCESS ? 0 : 4;
                },
                30),
            0);
  // Root may open any object: creating over the member's gives 183.
  HANDLE over = CreateEventA(nullptr, TRUE, FALSE, "Global\\mine");
  EXPECT_NE(over, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  if (over != nullptr) CloseHandle(over);
  // The event is manual-reset and stays signalled, so the member's wait ends even if it begins
  // only after this call.
  EXPECT_TRUE(SetEvent(owned));
  done.CloseWrite();
  EXPECT_EQ(vyrtest::WaitFor(member), 0);
  CloseHandle(owned);
}

TEST_F(SharedMachine, MembersReportToTheApplicationLogAndReadIt) {
  HANDLE source = RegisterEventSourceA(nullptr, "Owner");
  ASSERT_NE(source, nullptr);
  const char* strings[] = {"from the owner"};
  ASSERT_TRUE(
      ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 7201, nullptr, 1, 0, strings, nullptr));
  DeregisterEventSource(source);
  EXPECT_EQ(
      RunAs(&member_,
            [] {
              HANDLE s = RegisterEventSourceA(nullptr, "Member");
              if (s == nullptr) return 1;
              const char* text[] = {"from a member"};
              if (!ReportEventA(s, EVENTLOG_WARNING_TYPE, 0, 7202, nullptr, 1, 0, text, nullptr))
                return 2;
              DeregisterEventSource(s);
              if (vyrtest::ReadEventsWithId(7201).size() != 1) return 3;
              if (vyrtest::ReadEventsWithId(7202).size() != 1) return 4;
              // Clearing the log is the owner's, as on Win32 for an ordinary user.
              HANDLE log = OpenEventLogA(nullptr, "Application");
              // With no backup file named, a clear that went through would lose the events for
              // good. The count of 7201 after it shows that the refused call removed nothing.
              if (log == nullptr || !Denied(!ClearEventLogA(log, nullptr))) return 5;
              CloseEventLog(log);
              return vyrtest::ReadEventsWithId(7201).size() == 1 ? 0 : 6;
            }),
      0);
  EXPECT_EQ(RunAs(&other_,
                  [] {
                    auto events = vyrtest::ReadEventsWithId(7202);
                    return events.size() == 1 && events[0].source == "Member" ? 0 : 1;
                  }),
            0);
  auto events = vyrtest::ReadEventsWithId(7202);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].strings.at(0), "from a member");
}

TEST_F(SharedMachine, AnAccountOtherThanRootOwnsAMachineForAGroupItIsIn) {
  const std::string folder = "/tmp/vyr-owned-" + std::to_string(getpid());
  const std::string group = group_;
  // Called in the children only, so the test process keeps its own VYRWIN32_ROOT. VYRWIN32_GROUP
  // is set just by the maker; the others find the group in the folder.
  auto use = [folder] { setenv("VYRWIN32_ROOT", folder.c_str(), 1); };
  // The member makes a machine for the group (one of its supplementary groups).
  EXPECT_EQ(RunAs(&member_,
                  [&] {
                    use();
                    setenv("VYRWIN32_GROUP", group.c_str(), 1);
                    HKEY k = CreateKey(HKEY_LOCAL_MACHINE, "Software\\Theirs");
                    if (k == nullptr || SetText(k, "who", "member") != ERROR_SUCCESS) return 1;
                    return CreateEventA(nullptr, TRUE, FALSE, "Global\\theirs") != nullptr ? 0 : 2;
                  }),
            0);
  struct stat st;
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, member_.uid);
  EXPECT_EQ(st.st_gid, gid_);
  // The other member reads it and makes its own event; a stranger gets nothing.
  EXPECT_EQ(RunAs(&other_,
                  [&] {
                    use();
                    if (GetText(HKEY_LOCAL_MACHINE, "Software\\Theirs", "who") != "member")
                      return 1;
                    HKEY k = nullptr;
                    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Theirs", 0, KEY_WRITE, &k) !=
                        ERROR_ACCESS_DENIED)
                      return 2;
                    return CreateEventA(nullptr, TRUE, FALSE, "Global\\other") != nullptr ? 0 : 3;
                  }),
            0);
  EXPECT_EQ(RunAs(&stranger_,
                  [&] {
                    use();
                    HKEY k = nullptr;
                    return RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &k) ==
                                   ERROR_ACCESS_DENIED
                               ? 0
                               : 1;
                  }),
            0);
  // A group the account is not in cannot be given to a new machine.
  const std::string second = folder + "-2";
  // StartAs opens the stderr file before it changes account, so root opens it and the stranger
  // needs no rights in the scratch folder. The message is read from there afterwards.
  EXPECT_EQ(RunAs(
                &stranger_,
                [&] {
                  setenv("VYRWIN32_ROOT", second.c_str(), 1);
                  setenv("VYRWIN32_GROUP", group.c_str(), 1);
                  return CreateKey(HKEY_LOCAL_MACHINE, "Software\\X") == nullptr ? 0 : 1;
                },
                60, m_.scratch() + "/stranger.err"),
            0);
  EXPECT_NE(vyrtest::ReadFileText(m_.scratch() + "/stranger.err").find("no member of the group"),
            std::string::npos);
  vyrtest::RemoveTree(folder);
  vyrtest::RemoveTree(second);
}

// Members are trusted not to damage the machine store's lock file, which they must be able to
// write (LMDB keeps their reader slots there). One who overwrites it while the owner's
// processes have the store open stops every write of those processes (ERROR_REGISTRY_CORRUPT)
// until all of them have ended; the next process rebuilds the lock table and writes again
// (the README's Security section).
TEST_F(SharedMachine, AMemberWhoOverwritesTheLockFileStopsTheOwnersWritesUntilTheyAllEnd) {
  const std::string folder = "/tmp/vyr-lockdos-" + std::to_string(getpid());
  const std::string group = group_;
  auto use = [folder, group] {
    setenv("VYRWIN32_ROOT", folder.c_str(), 1);
    setenv("VYRWIN32_GROUP", group.c_str(), 1);
  };
  Pipe told, go;
  pid_t owner = vyrtest::StartAs(&other_, [&] {
    use();
    HKEY k = CreateKey(HKEY_LOCAL_MACHINE, "Software\\Owned");
    if (k == nullptr || SetText(k, "v", "before") != ERROR_SUCCESS) return 1;
    told.Put(0);
    if (go.Get() != 1) return 2;
    const LSTATUS after = SetText(k, "v", "after");
    told.Put(static_cast<int>(after & 0xff));
    told.Put(static_cast<int>(after >> 8));
    return go.Get() == 1 ? 0 : 3;
  });
  ASSERT_EQ(told.Get(), 0);
  EXPECT_EQ(RunAs(&member_,
                  [&] {
                    FILE* f = fopen((folder + "/registry/machine/lock.mdb").c_str(), "r+");
                    if (f == nullptr) return 1;
                    std::string junk(8192, '\x5a');
                    const bool wrote = fwrite(junk.data(), 1, junk.size(), f) == junk.size();
                    return fclose(f) == 0 && wrote ? 0 : 2;
                  }),
            0);
  // The owner's running process cannot write any more, nor can a new one while it runs.
  const auto write_fails = [&] {
    use();
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Owned", 0, KEY_WRITE, &k) != ERROR_SUCCESS)
      return 0;
    return SetText(k, "v", "meanwhile") != ERROR_SUCCESS ? 0 : 1;
  };
  go.Put(1);
  const int low = told.Get(), high = told.Get();
  EXPECT_NE(high << 8 | low, ERROR_SUCCESS);
  EXPECT_EQ(RunAs(&other_, write_fails), 0);
  go.Put(1);
  EXPECT_EQ(vyrtest::WaitFor(owner), 0);
  // Every process of the store has ended: the next one writes again.
  EXPECT_EQ(RunAs(&other_,
                  [&] {
                    use();
                    HKEY k = CreateKey(HKEY_LOCAL_MACHINE, "Software\\Owned");
                    if (k == nullptr || SetText(k, "v", "recovered") != ERROR_SUCCESS) return 1;
                    return GetText(HKEY_LOCAL_MACHINE, "Software\\Owned", "v") == "recovered" ? 0
                                                                                              : 2;
                  }),
            0);
  vyrtest::RemoveTree(folder);
}

// How a machine folder can be unsound, and the folder the refusal must name.
struct Unsound {
  // Both the label of a failure and the key by which the loop picks how to spoil the folder, so
  // the strings there must match these exactly.
  const char* what;
  const char* refused;  // below the machine folder ("" for the folder itself)
};

TEST_F(SharedMachine, AMachineFolderAnotherAccountOwnsOrOthersCanWriteIsRefused) {
  const Unsound cases[] = {
      {"made by another account", ""},
      {"objects/ of another account", "/objects"},
      {"eventlog/ open to everyone", "/eventlog"},
      {"the folder open to everyone", ""},
      {"registry/ a link", "/registry"},
  };
  // Counts the cases so that each gets a folder of its own. It is raised as the folder is named,
  // so the first case has a folder ending in -0 and the error file stderr-1.
  int n = 0;
  for (const Unsound& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string what = c.what;
    // Somewhere the member could make a folder of its own.
    const std::string folder =
        "/tmp/vyr-planted-" + std::to_string(getpid()) + "-" + std::to_string(n++);
    if (what == "made by another account") {
      // The member prepares a machine with a task of its own choosing.
      ASSERT_EQ(RunAs(&member_,
                      [&] {
                        setenv("VYRWIN32_ROOT", folder.c_str(), 1);
                        HKEY k = CreateKey(HKEY_LOCAL_MACHINE, "Software\\Planted");
                        return k != nullptr && SetText(k, "EXE", "/tmp/not-roots") == 0 ? 0 : 1;
                      }),
                0);
    } else {
      // A child makes the sound folder first, using registry, event log and events once so that
      // the subfolders are there to be spoiled. Changing VYRWIN32_ROOT in a child leaves the
      // test's own setting alone.
      ASSERT_EQ(RunAs(nullptr,
                      [&] {
                        setenv("VYRWIN32_ROOT", folder.c_str(), 1);
                        HKEY k = CreateKey(HKEY_LOCAL_MACHINE, "Software\\Mine");
                        HANDLE source = RegisterEventSourceA(nullptr, "Setup");
                        HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, "Global\\setup");
                        return k != nullptr && source != nullptr && ev != nullptr ? 0 : 1;
                      }),
                0);
      if (what == "objects/ of another account") {
        ASSERT_EQ(chown((folder + "/objects").c_str(), member_.uid, member_.gid), 0);
      }
      if (what == "eventlog/ open to everyone") {
        ASSERT_EQ(chmod((folder + "/eventlog").c_str(), 02777), 0);
      }
      if (what == "the folder open to everyone") {
        ASSERT_EQ(chmod(folder.c_str(), 02757), 0);
      }
      if (what == "registry/ a link") {
        // The link is root's own and leads to the real, unchanged folder next to it, so being a
        // link is the only thing wrong here.
        ASSERT_EQ(rename((folder + "/registry").c_str(), (folder + "/registry.real").c_str()), 0);
        ASSERT_EQ(symlink("registry.real", (folder + "/registry").c_str()), 0);
      }
    }
    // Root, in a process of its own, gets nothing from the folder, and is told which it is.
    const std::string err = m_.scratch() + "/stderr-" + std::to_string(n);
    EXPECT_EQ(RunAs(
                  nullptr,
                  [&] {
                    setenv("VYRWIN32_ROOT", folder.c_str(), 1);
                    HKEY k = nullptr;
                    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &k) !=
                        ERROR_ACCESS_DENIED)
                      return 1;
                    if (!Denied(CreateEventA(nullptr, TRUE, FALSE, "Global\\root") == nullptr))
                      return 2;
                    if (!Denied(RegisterEventSourceA(nullptr, "Root") == nullptr)) return 3;
                    return 0;
                  },
                  30, err),
              0);
    const std::string message = vyrtest::ReadFileText(err);
    // For the second case the text looked for ends in "-1/objects is refused": the message has to
    // name the subfolder, not the machine folder above it.
    EXPECT_NE(message.find(folder + c.refused + " is refused"), std::string::npos) << message;
    // A member does not use a folder others can write either.
    if (what == "the folder open to everyone" || what == "eventlog/ open to everyone") {
      // The folder was made with no VYRWIN32_GROUP set and has root's primary group; giving it
      // gid_ puts member_ in the place of an ordinary group member.
      ASSERT_EQ(chown(folder.c_str(), 0, gid_), 0);
      EXPECT_EQ(RunAs(
                    &member_,
                    [&] {
                      setenv("VYRWIN32_ROOT", folder.c_str(), 1);
                      HKEY k = nullptr;
                      return RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &k) ==
                                     ERROR_ACCESS_DENIED
                                 ? 0
                                 : 1;
                    },
                    30, err + ".member"),
                0);
    }
    vyrtest::RemoveTree(folder);
  }
}

}  // namespace
