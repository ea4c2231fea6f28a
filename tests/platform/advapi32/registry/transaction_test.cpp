// Registry transactions: isolation from other processes, commit, rollback, a killed owner,
// snapshots and conflicts, failed steps, threads, and the handle rules.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/advapi32/registry/child_wait.h"
#include "support/temp_machine.h"

namespace {

// prefix followed by the number n. Built by appending: GCC 12 in Release builds misreads
// "literal" + std::string as an overlapping copy (-Wrestrict).
std::string Numbered(const char* prefix, long long n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

// Runs fn in a forked child and returns its exit status (fn's result), or -signal.
int RunChild(const std::function<int()>& fn) {
  // The child leaves through _exit, so it runs neither the test program's exit handlers nor the
  // destructors of the fixture it inherited. A failed EXPECT inside fn stays in the child's
  // memory; only the returned number reaches the parent, so callbacks report each failure as a
  // distinct code from 1 to 255.
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1000;
  // Exit codes are 0 to 255, and a death by signal comes back negative, for example -9 for
  // SIGKILL, so the two cannot be confused. -1000 and -1001 lie outside both ranges.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? -WTERMSIG(status) : -1001;
}

// A timeout of 0 means the transaction does not expire; other values are milliseconds. Failure is
// INVALID_HANDLE_VALUE, not null.
HANDLE NewTransaction(DWORD timeout = 0) {
  return CreateTransaction(nullptr, nullptr, 0, 0, 0, timeout, nullptr);
}

// Returns the status instead of the handle, because several tests expect a particular error. Keys
// later created below *key with the plain functions join txn as well.
LSTATUS CreateIn(HANDLE txn, HKEY parent, const std::string& path, HKEY* key,
                 DWORD options = REG_OPTION_NON_VOLATILE) {
  return RegCreateKeyTransactedA(parent, path.c_str(), 0, nullptr, options, KEY_ALL_ACCESS, nullptr,
                                 key, nullptr, txn, nullptr);
}

// The size counts the terminating NUL, so "one" is stored as 4 bytes. ReadString and the
// EXPECT_STREQ checks read the buffer as a C string and depend on that byte.
LSTATUS SetString(HKEY key, const char* name, const std::string& text) {
  return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>(text.size() + 1));
}

// The string value name of key path below HKLM, or "<error N>".
std::string ReadString(HKEY root, const std::string& path, const char* name) {
  // Folding errors into the text lets one comparison check both the value and the failure. A
  // missing key and a missing value both give "<error 2>", the number of ERROR_FILE_NOT_FOUND. A
  // value above 256 bytes comes back as an error text as well, since it does not fit buf.
  HKEY key = nullptr;
  LSTATUS st = RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key);
  if (st != ERROR_SUCCESS) return Numbered("<error ", st) + ">";
  char buf[256];
  DWORD cb = sizeof buf;
  st = RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &cb);
  RegCloseKey(key);
  if (st != ERROR_SUCCESS) return Numbered("<error ", st) + ">";
  return std::string(buf);
}

// Whether path exists below HKLM, as another process sees it.
int ExistsInChild(const std::string& path) {
  // Gives 1 for present, 0 for absent and 2 for any other error, so a test that expects 0 is not
  // satisfied by, say, a denied access. The open names no transaction and therefore shows
  // committed state only.
  return RunChild([path] {
    HKEY key = nullptr;
    LSTATUS st = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key);
    if (st == ERROR_SUCCESS) return 1;
    return st == ERROR_FILE_NOT_FOUND ? 0 : 2;
  });
}

// gtest constructs the fixture anew for each test, so every test gets its own TempMachine and keys
// left by one are not expected by another.
class Transaction : public ::testing::Test {
 protected:
  vyrtest::TempMachine m;
};

// One transaction makes three kinds of change: new keys, new values and the deletion of a
// committed value. Each is then looked at from three places, namely through the transaction's
// handles, from this process outside it, and from a child, first before and then after the commit.
TEST_F(Transaction, OtherProcessesSeeNothingBeforeCommitAndAllAfter) {
  HKEY base = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Old", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &base, nullptr),
            ERROR_SUCCESS);
  // Committed before the transaction starts, so that there is a value whose deletion can stay
  // hidden from outside readers until the commit.
  ASSERT_EQ(SetString(base, "Kept", "before"), ERROR_SUCCESS);
  RegCloseKey(base);

  HANDLE txn = NewTransaction();
  ASSERT_NE(txn, INVALID_HANDLE_VALUE);
  HKEY a = nullptr, b = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyTransactedA(HKEY_LOCAL_MACHINE, "Software\\New\\A", 0, nullptr, 0,
                                    KEY_ALL_ACCESS, nullptr, &a, &disposition, txn, nullptr),
            ERROR_SUCCESS);
  // Neither Software\New nor A existed, and the one call creates both. That is why the child's
  // check further down asks for Software\New: the intermediate key has to stay hidden too.
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  ASSERT_EQ(SetString(a, "Name", "inside"), ERROR_SUCCESS);
  // A key created below a transacted handle belongs to the transaction too.
  ASSERT_EQ(RegCreateKeyExA(a, "B", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &b, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(SetString(b, "Deep", "yes"), ERROR_SUCCESS);
  HKEY old = nullptr;
  ASSERT_EQ(RegOpenKeyTransactedA(HKEY_LOCAL_MACHINE, "Software\\Old", 0, KEY_ALL_ACCESS, &old, txn,
                                  nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteValueA(old, "Kept"), ERROR_SUCCESS);

  // The transaction sees its own changes; this process outside it and other processes do not.
  char name[64];
  DWORD len = sizeof name;
  EXPECT_EQ(RegEnumKeyExA(a, 0, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, "B");
  EXPECT_EQ(RegQueryValueExA(old, "Kept", nullptr, nullptr, nullptr, nullptr),
            ERROR_FILE_NOT_FOUND);
  // Here the key itself cannot be opened, while Software\Old on the next line still shows the
  // value that the transaction has already deleted for itself.
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, "Software\\New\\A", "Name"), "<error 2>");
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, "Software\\Old", "Kept"), "before");
  EXPECT_EQ(ExistsInChild("Software\\New"), 0);
  EXPECT_EQ(RunChild([] {
              return ReadString(HKEY_LOCAL_MACHINE, "Software\\Old", "Kept") == "before" ? 0 : 1;
            }),
            0);

  ASSERT_TRUE(CommitTransaction(txn));
  EXPECT_EQ(ExistsInChild("Software\\New\\A\\B"), 1);
  EXPECT_EQ(RunChild([] {
              // The last "<error 2>" comes from the value query and not from the open:
              // Software\Old is still there and only Kept has gone.
              return ReadString(HKEY_LOCAL_MACHINE, "Software\\New\\A", "Name") == "inside" &&
                             ReadString(HKEY_LOCAL_MACHINE, "Software\\New\\A\\B", "Deep") ==
                                 "yes" &&
                             ReadString(HKEY_LOCAL_MACHINE, "Software\\Old", "Kept") == "<error 2>"
                         ? 0
                         : 1;
            }),
            0);

  // After the end, the transaction's handles are dead and the transaction cannot end again.
  EXPECT_EQ(SetString(a, "Late", "x"), ERROR_TRANSACTION_NOT_ACTIVE);
  EXPECT_EQ(RegQueryValueExA(a, "Name", nullptr, nullptr, nullptr, nullptr),
            ERROR_TRANSACTION_NOT_ACTIVE);
  // A second end fails whichever function is used, and the error names how the transaction really
  // ended: committed here, aborted in the rollback test. GetLastError has to be read before
  // another call can replace it.
  EXPECT_FALSE(CommitTransaction(txn));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TRANSACTION_ALREADY_COMMITTED));
  EXPECT_FALSE(RollbackTransaction(txn));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TRANSACTION_ALREADY_COMMITTED));
  // Key handles outlive the transaction as handles: they refuse reads and writes, but still have
  // to be closed, and closing them succeeds.
  for (HKEY k : {a, b, old}) EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
  EXPECT_TRUE(CloseHandle(txn));
}

TEST_F(Transaction, RollbackCloseAndAKilledOwnerLeaveNothing) {
  // Three ways to end without a commit: RollbackTransaction, closing the last handle, and
  // the death of the process that holds it.
  enum class End { kRollback, kClose, kKill };
  // The enum values 0, 1 and 2 give the paths Gone0, Gone1 and Gone2, so the plain write at the
  // end of one round cannot make the next round's path exist.
  for (End end : {End::kRollback, End::kClose, End::kKill}) {
    const std::string path = Numbered("Software\\Gone", static_cast<int>(end));
    // Reports by return code because the kKill round runs it in a child, where gtest failures
    // would be lost.
    auto work = [&]() -> int {
      HANDLE txn = NewTransaction();
      HKEY key = nullptr;
      if (CreateIn(txn, HKEY_LOCAL_MACHINE, path + "\\Sub", &key) != ERROR_SUCCESS) return 10;
      if (SetString(key, "V", "x") != ERROR_SUCCESS) return 11;
      // SIGKILL cannot be caught, so no handle is closed and no rollback is requested by the dying
      // process.
      if (end == End::kKill) raise(SIGKILL);
      if (end == End::kRollback) {
        if (!RollbackTransaction(txn)) return 12;
        if (SetString(key, "V", "y") != ERROR_TRANSACTION_NOT_ACTIVE) return 13;
        if (CommitTransaction(txn) || GetLastError() != ERROR_TRANSACTION_ALREADY_ABORTED)
          return 14;
        if (RollbackTransaction(txn) || GetLastError() != ERROR_TRANSACTION_ALREADY_ABORTED)
          return 15;
      }
      // In the kClose round the transaction is still active here, and closing its only handle is
      // what rolls it back. The key handle, still open, does not keep it alive: the next write
      // through it must report an inactive transaction.
      if (!CloseHandle(txn)) return 16;
      if (end == End::kClose && SetString(key, "V", "y") != ERROR_TRANSACTION_NOT_ACTIVE) return 17;
      RegCloseKey(key);
      return 0;
    };
    // Only the kKill round needs a child, since the signal would end the test program. The others
    // run in this process, where a transaction left open would make the plain write below fail
    // with a conflict.
    if (end == End::kKill) {
      EXPECT_EQ(RunChild(work), -SIGKILL);
    } else {
      EXPECT_EQ(work(), 0);
    }
    // Asks for the parent path and not for path\Sub, so an intermediate key left behind is noticed
    // as well.
    EXPECT_EQ(ExistsInChild(path), 0);
    // The store's writer is free again: a plain write goes through.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
}

TEST_F(Transaction, AKillAtAnyMomentLeavesAllOrNothing) {
  // Children write 600 keys with a value each in one transaction and commit; each is killed
  // at a different moment. Afterwards each child's keys are all there or none is.
  constexpr int kRuns = 12, kKeys = 600;
  // Run r sleeps r * r * 900 microseconds before the kill: 0 for run 0, 900 for run 1, 108900
  // (about 109 ms) for run 11. The squares put more of the runs at early moments while still
  // reaching late ones. Each run has its own key R0 to R11.
  for (int run = 0; run < kRuns; ++run) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      HANDLE txn = NewTransaction();
      HKEY base = nullptr;
      if (CreateIn(txn, HKEY_LOCAL_MACHINE, Numbered("Software\\Kill\\R", run), &base)) _exit(1);
      // Sent once the first transacted write has succeeded, so the parent's delay counts from an
      // open transaction and not from the fork.
      if (write(ready[1], "x", 1) != 1) _exit(2);
      for (int i = 0; i < kKeys; ++i) {
        HKEY key = nullptr;
        if (RegCreateKeyExA(base, Numbered("K", i).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr) != ERROR_SUCCESS ||
            SetString(key, "V", std::string(100, 'v')) != ERROR_SUCCESS)
          _exit(3);
        RegCloseKey(key);
      }
      _exit(CommitTransaction(txn) ? 0 : 4);
    }
    // The parent must drop its copy of the write end. Otherwise, if the child died before writing,
    // read would block for good instead of returning 0 and failing the assertion.
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    // From at once to after the commit.
    std::this_thread::sleep_for(std::chrono::microseconds(run * run * 900));
    // The child may have finished already. It stays a zombie until the waitpid below, so its pid
    // cannot have passed to another process and the signal does no harm.
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    HKEY base = nullptr;
    LSTATUS st = RegOpenKeyExA(HKEY_LOCAL_MACHINE, Numbered("Software\\Kill\\R", run).c_str(), 0,
                               KEY_READ, &base);
    // R was created inside the transaction, so its absence means that nothing was committed, which
    // is one of the two allowed results. If it is there, the commit took effect and all 600
    // subkeys must be there with it.
    if (st == ERROR_FILE_NOT_FOUND) continue;
    ASSERT_EQ(st, ERROR_SUCCESS);
    DWORD subkeys = 0;
    ASSERT_EQ(RegQueryInfoKeyA(base, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subkeys, static_cast<DWORD>(kKeys)) << "run " << run;
    RegCloseKey(base);
  }
  // The store's writer is free: a plain write goes through.
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\After", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

TEST_F(Transaction, DeleteKeyTransactedIsUndoneByRollback) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Del\\Leaf", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  HANDLE txn = NewTransaction();
  // The refused delete does not end the transaction: the leaf is deleted through the same handle
  // right after.
  EXPECT_EQ(RegDeleteKeyTransactedA(HKEY_LOCAL_MACHINE, "Software\\Del", 0, 0, txn, nullptr),
            ERROR_ACCESS_DENIED)
      << "a key with subkeys stays";
  ASSERT_EQ(RegDeleteKeyTransactedA(HKEY_LOCAL_MACHINE, "Software\\Del\\Leaf", 0, 0, txn, nullptr),
            ERROR_SUCCESS);
  HKEY seen = nullptr;
  EXPECT_EQ(RegOpenKeyTransactedA(HKEY_LOCAL_MACHINE, "Software\\Del\\Leaf", 0, KEY_READ, &seen,
                                  txn, nullptr),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(ExistsInChild("Software\\Del\\Leaf"), 1);
  ASSERT_TRUE(RollbackTransaction(txn));
  EXPECT_EQ(ExistsInChild("Software\\Del\\Leaf"), 1);
  CloseHandle(txn);

  // The same delete again, this time committed. It shows that the key survived the first round
  // because of the rollback and not because the delete had no effect.
  txn = NewTransaction();
  ASSERT_EQ(RegDeleteKeyTransactedA(HKEY_LOCAL_MACHINE, "Software\\Del\\Leaf", 0, 0, txn, nullptr),
            ERROR_SUCCESS);
  ASSERT_TRUE(CommitTransaction(txn));
  CloseHandle(txn);
  EXPECT_EQ(ExistsInChild("Software\\Del\\Leaf"), 0);
}

TEST_F(Transaction, ReadsSeeOneSnapshotAndALaterWriteConflicts) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Snap", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(SetString(key, "V", "one"), ERROR_SUCCESS);
  RegCloseKey(key);

  HANDLE txn = NewTransaction();
  HKEY in = nullptr;
  // The open and the first read happen before the child writes, which fixes the snapshot at "one".
  // The transaction has only read so far, so the child's write need not wait for it.
  ASSERT_EQ(RegOpenKeyTransactedA(HKEY_LOCAL_MACHINE, "Software\\Snap", 0, KEY_ALL_ACCESS, &in, txn,
                                  nullptr),
            ERROR_SUCCESS);
  char buf[16];
  DWORD cb = sizeof buf;
  ASSERT_EQ(RegQueryValueExA(in, "V", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &cb),
            ERROR_SUCCESS);
  EXPECT_STREQ(buf, "one");
  // Another process changes the value and adds a key: the snapshot shows neither.
  ASSERT_EQ(
      RunChild([] {
        HKEY k = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Snap", 0, KEY_ALL_ACCESS, &k)) return 1;
        HKEY sub = nullptr;
        if (RegCreateKeyExA(k, "Added", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr))
          return 2;
        return SetString(k, "V", "two") == ERROR_SUCCESS ? 0 : 3;
      }),
      0);
  // The first query set cb to the 4 bytes of "one" with its NUL; it has to be the buffer's size
  // again before the next call.
  cb = sizeof buf;
  ASSERT_EQ(RegQueryValueExA(in, "V", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &cb),
            ERROR_SUCCESS);
  EXPECT_STREQ(buf, "one");
  // Starts at 9 so that the 0 expected below can only come from the call.
  DWORD subkeys = 9;
  ASSERT_EQ(RegQueryInfoKeyA(in, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 0u);
  // A change based on that snapshot would overwrite what it never saw.
  EXPECT_EQ(SetString(in, "V", "three"), ERROR_TRANSACTIONAL_CONFLICT);
  // The conflict left the transaction active, so the rollback still succeeds. The other process's
  // "two" must remain.
  ASSERT_TRUE(RollbackTransaction(txn));
  CloseHandle(txn);
  RegCloseKey(in);
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, "Software\\Snap", "V"), "two");
}

TEST_F(Transaction, WritesOutsideItFromTheSameProcessConflictInsteadOfWaiting) {
  HANDLE txn = NewTransaction();
  HKEY in = nullptr;
  ASSERT_EQ(CreateIn(txn, HKEY_LOCAL_MACHINE, "Software\\Busy", &in), ERROR_SUCCESS);
  HKEY out = nullptr;
  // Waiting could never end here: the thread that would wait is the one that has to commit txn
  // further down. Hence an error at once, for a plain write and for a second transaction alike.
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Other", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &out, nullptr),
            ERROR_TRANSACTIONAL_CONFLICT);
  HANDLE second = NewTransaction();
  HKEY in2 = nullptr;
  EXPECT_EQ(CreateIn(second, HKEY_LOCAL_MACHINE, "Software\\Second", &in2),
            ERROR_TRANSACTIONAL_CONFLICT);
  // Reads outside the transaction go on, and see the last commit.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Busy", 0, KEY_READ, &out),
            ERROR_FILE_NOT_FOUND);
  // Another process's write waits for the commit, then goes through.
  pid_t pid = fork();
  if (pid == 0) {
    HKEY k = nullptr;
    _exit(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Waited", 0, nullptr, 0, KEY_ALL_ACCESS,
                          nullptr, &k, nullptr) == ERROR_SUCCESS
              ? 0
              : 1);
  }
  // Gives the child time to reach its write. With WNOHANG, waitpid returns 0 while the child is
  // still running and its pid once it has exited.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the other writer waits";
  ASSERT_TRUE(CommitTransaction(txn));
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The very call that conflicted above succeeds now that the commit has released the writer.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Other", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &out, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(out);
  RegCloseKey(in);
  CloseHandle(txn);
  CloseHandle(second);
}

TEST_F(Transaction, AFailedStepIsUndoneAndTheRestCommits) {
  // A small map: the transaction fills it. The step that does not fit changes nothing, the
  // transaction goes on, and its commit keeps the steps before.
  vyrtest::SetEnv("VYRWIN32_REGISTRY_MAP_LIMIT", "1048576");
  HANDLE txn = NewTransaction();
  HKEY key = nullptr;
  ASSERT_EQ(CreateIn(txn, HKEY_LOCAL_MACHINE, "Software\\Fill", &key), ERROR_SUCCESS);
  const std::string chunk(64 * 1024, 'x');
  int stored = 0;
  LSTATUS st = ERROR_SUCCESS;
  for (; stored < 100; ++stored) {
    st = RegSetValueExA(key, (Numbered("V", stored)).c_str(), 0, REG_BINARY,
                        reinterpret_cast<const BYTE*>(chunk.data()),
                        static_cast<DWORD>(chunk.size()));
    if (st != ERROR_SUCCESS) break;
  }
  EXPECT_EQ(st, ERROR_DISK_FULL);
  ASSERT_GT(stored, 0);
  EXPECT_EQ(
      RegQueryValueExA(key, (Numbered("V", stored)).c_str(), nullptr, nullptr, nullptr, nullptr),
      ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(RegDeleteValueA(key, "V0"), ERROR_SUCCESS);
  ASSERT_TRUE(CommitTransaction(txn)) << GetLastError();
  CloseHandle(txn);
  RegCloseKey(key);
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Fill", 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD values = 0;
  ASSERT_EQ(RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                             nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(values, static_cast<DWORD>(stored - 1));
  RegCloseKey(key);
  vyrtest::UnsetEnv("VYRWIN32_REGISTRY_MAP_LIMIT");
}

TEST_F(Transaction, AnyThreadMayUseAndEndIt) {
  HANDLE txn = NewTransaction();
  HKEY key = nullptr;
  // The creating thread has ended before the handles are used again, so neither the transaction
  // nor the key may depend on it. The join also makes key visible to the threads started next.
  std::thread([&] {
    EXPECT_EQ(CreateIn(txn, HKEY_LOCAL_MACHINE, "Software\\Th", &key), 0);
  }).join();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i)
        EXPECT_EQ(SetString(key, (Numbered("T", t) + Numbered("_", i)).c_str(), "v"),
                  ERROR_SUCCESS);
    });
  // All writers must be done before the commit, since a later write would get
  // ERROR_TRANSACTION_NOT_ACTIVE. Their names do not overlap (T0_0 to T3_49), which gives 4 * 50 =
  // 200 values.
  for (auto& th : threads) th.join();
  std::thread([&] { EXPECT_TRUE(CommitTransaction(txn)); }).join();
  DWORD values = 0;
  HKEY seen = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Th", 0, KEY_READ, &seen), ERROR_SUCCESS);
  ASSERT_EQ(RegQueryInfoKeyA(seen, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                             nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(values, 200u);
  RegCloseKey(seen);
  RegCloseKey(key);
  CloseHandle(txn);
}

// Volatile keys are kept apart from the others, yet one transaction holds changes of both
// kinds: all of them are seen at commit, none after a rollback.
TEST_F(Transaction, VolatileAndDurableKeysCommitAndRollBackTogether) {
  HKEY base = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Both", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &base, nullptr),
            ERROR_SUCCESS);
  // The rollback round has to come first: the commit round leaves both keys in place, and a
  // rollback after it would find them present where 0 is expected.
  for (const bool commit : {false, true}) {
    HANDLE txn = NewTransaction();
    HKEY durable = nullptr, running = nullptr;
    ASSERT_EQ(CreateIn(txn, base, "Durable", &durable), ERROR_SUCCESS);
    ASSERT_EQ(CreateIn(txn, base, "Running\\T1", &running, REG_OPTION_VOLATILE), ERROR_SUCCESS);
    ASSERT_EQ(SetString(durable, "v", "durable"), ERROR_SUCCESS);
    ASSERT_EQ(SetString(running, "v", "volatile"), ERROR_SUCCESS);
    EXPECT_EQ(ExistsInChild("Software\\Both\\Running\\T1"), 0) << "seen before the commit";
    EXPECT_EQ(commit ? CommitTransaction(txn) : RollbackTransaction(txn), TRUE);
    CloseHandle(txn);
    RegCloseKey(durable);
    RegCloseKey(running);
    const int expected = commit ? 1 : 0;
    EXPECT_EQ(ExistsInChild("Software\\Both\\Durable"), expected);
    EXPECT_EQ(ExistsInChild("Software\\Both\\Running\\T1"), expected);
  }
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, "Software\\Both\\Running\\T1", "v"), "volatile");
  // A tree of both kinds goes in one transaction too.
  HANDLE txn = NewTransaction();
  // Children come before their parents, because a key that still has subkeys is refused. Each
  // delete must therefore see the earlier ones of the same transaction, across both kinds of key.
  for (const char* path : {"Software\\Both\\Running\\T1", "Software\\Both\\Running",
                           "Software\\Both\\Durable", "Software\\Both"})
    ASSERT_EQ(RegDeleteKeyTransactedA(HKEY_LOCAL_MACHINE, path, 0, 0, txn, nullptr), ERROR_SUCCESS)
        << path;
  EXPECT_EQ(ExistsInChild("Software\\Both\\Running"), 1);
  ASSERT_EQ(CommitTransaction(txn), TRUE);
  CloseHandle(txn);
  EXPECT_EQ(ExistsInChild("Software\\Both"), 0);
  RegCloseKey(base);
}

// An entry (a volatile key below a durable one, and a value) in one transaction, committed or
// rolled back; the transaction's status, or the first call's that failed.
LSTATUS WriteEntry(HKEY parent, const std::string& name, bool commit) {
  HANDLE txn = NewTransaction();
  HKEY key = nullptr;
  LSTATUS st = CreateIn(txn, parent, name, &key, REG_OPTION_VOLATILE);
  if (st == ERROR_SUCCESS) st = SetString(key, "PID", name);
  if (key != nullptr) RegCloseKey(key);
  if (st == ERROR_SUCCESS && !(commit ? CommitTransaction(txn) : RollbackTransaction(txn)))
    st = static_cast<LSTATUS>(GetLastError());
  CloseHandle(txn);
  return st;
}

TEST_F(Transaction, ManyInTurnFromThreadsAndFromAForkedChild) {
  HKEY base = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Turns", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &base, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(WriteEntry(base, "First", true), ERROR_SUCCESS);
  // Threads at once: one transaction of the process holds the writer at a time, the others
  // are refused; each committed entry is there whole, no rolled-back one is.
  constexpr int kThreads = 6, kEach = 40;
  std::vector<std::vector<int>> outcome(kThreads, std::vector<int>(kEach, -1));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const LSTATUS st = WriteEntry(base, Numbered("T", t * 1000 + i), i % 3 != 0);
        if (st == ERROR_SUCCESS) outcome[t][i] = i % 3 != 0 ? 1 : 0;
        EXPECT_TRUE(st == ERROR_SUCCESS || st == ERROR_TRANSACTIONAL_CONFLICT) << st;
      }
    });
  for (auto& th : threads) th.join();
  int committed = 0;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) {
      if (outcome[t][i] < 0) continue;
      const std::string path = "Software\\Turns\\" + Numbered("T", t * 1000 + i);
      EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, path, "PID"),
                outcome[t][i] == 1 ? Numbered("T", t * 1000 + i) : "<error 2>")
          << path;
      committed += outcome[t][i];
    }
  EXPECT_GT(committed, 0);
  // A child forked after the parent's transactions writes its own (the parent's threads are not
  // the child's).
  EXPECT_EQ(RunChild([&] { return WriteEntry(base, "Child", true) == ERROR_SUCCESS ? 0 : 1; }), 0);
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, "Software\\Turns\\Child", "PID"), "Child");
  EXPECT_EQ(WriteEntry(base, "Last", true), ERROR_SUCCESS);
  RegCloseKey(base);
}

// The registry's own threads take no signal: a program that takes its signals in one thread
// (a supervisor's signalfd of SIGCHLD) blocks them only in the threads it makes itself, after
// its first registry call may have made the writer thread and the ender of kept snapshots.
TEST_F(Transaction, TheRegistrysThreadsTakeNoSignal) {
  const int status = RunChild([] {
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    HANDLE txn = NewTransaction();
    HKEY key = nullptr;
    if (CreateIn(txn, HKEY_LOCAL_MACHINE, "Software\\Quiet", &key, REG_OPTION_VOLATILE) !=
            ERROR_SUCCESS ||
        !CommitTransaction(txn))
      return 10;
    RegCloseKey(key);
    CloseHandle(txn);
    (void)ReadString(HKEY_LOCAL_MACHINE, "Software\\Quiet", "none");  // a read, kept
    // Every thread but this one blocks SIGCHLD, SIGTERM and SIGINT (bit n-1 of SigBlk).
    const unsigned long long wanted =
        (1ull << (SIGCHLD - 1)) | (1ull << (SIGTERM - 1)) | (1ull << (SIGINT - 1));
    int others = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      if (task.path().filename() == std::to_string(gettid())) continue;
      std::ifstream in(task.path() / "status");
      for (std::string line; std::getline(in, line);)
        if (line.rfind("SigBlk:", 0) == 0) {
          ++others;
          if ((std::stoull(line.substr(7), nullptr, 16) & wanted) != wanted) return 12;
        }
    }
    return others > 0 ? 0 : 13;
  });
  EXPECT_EQ(0, status) << "10: the registry failed; 12: a thread takes signals; 13: no thread";
}

TEST_F(Transaction, ArgumentsTimeoutAndStores) {
  EXPECT_EQ(CreateTransaction(nullptr, nullptr, 0x80, 0, 0, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  GUID uow{};
  // A unit-of-work GUID is refused even when it is all zeros; the pointer has to be null.
  EXPECT_EQ(CreateTransaction(nullptr, &uow, 0, 0, 0, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_FALSE(CommitTransaction(nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  HKEY key = nullptr;
  EXPECT_EQ(CreateIn(reinterpret_cast<HANDLE>(0x7ffc), HKEY_LOCAL_MACHINE, "Software\\X", &key),
            ERROR_INVALID_HANDLE);

  HANDLE txn = NewTransaction();
  // Keys and transactions share the one handle table, each closed by its own function.
  EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(txn)), ERROR_INVALID_HANDLE);
  int dummy = 0;
  // The last parameter must be null. The transaction is still usable after this error and after
  // the wrong close above, as the create below shows.
  EXPECT_EQ(RegOpenKeyTransactedA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &key, txn, &dummy),
            ERROR_INVALID_PARAMETER);
  // One store per transaction.
  ASSERT_EQ(CreateIn(txn, HKEY_LOCAL_MACHINE, "Software\\M", &key), ERROR_SUCCESS);
  HKEY user = nullptr;
  // The first create tied the transaction to the store behind HKEY_LOCAL_MACHINE, and the current
  // user's keys are in another one.
  EXPECT_EQ(CreateIn(txn, HKEY_CURRENT_USER, "Software\\U", &user), ERROR_NOT_SUPPORTED);
  RegCloseKey(key);
  CloseHandle(txn);

  // Past its timeout a transaction is rolled back when next used.
  txn = NewTransaction(50);
  // This must succeed within the 50 ms timeout, so that there is a change to lose. The sleep of
  // 120 ms then goes well past it.
  ASSERT_EQ(CreateIn(txn, HKEY_LOCAL_MACHINE, "Software\\Late", &key), ERROR_SUCCESS);
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_EQ(SetString(key, "V", "x"), ERROR_TRANSACTION_NOT_ACTIVE);
  // The write above already found the transaction expired, so the commit has nothing left to
  // commit and fails, and the child must not find the key.
  EXPECT_FALSE(CommitTransaction(txn));
  EXPECT_EQ(ExistsInChild("Software\\Late"), 0);
  RegCloseKey(key);
  CloseHandle(txn);
}

// A transaction whose first change is to a volatile key, then one to a durable key, beside
// another process that creates a volatile key (which holds the durable store's writer while it
// waits for the companion's): the transaction takes the writers in the same order, so both end.
TEST_F(Transaction, AVolatileChangeFirstTakesTheWritersInTheStoresOrder) {
  HKEY base = nullptr, run = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Order", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &base, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegCreateKeyExA(base, "Run", 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr,
                            &run, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(run);
  RegCloseKey(base);
  int told[2], go[2];
  ASSERT_EQ(pipe(told), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t in_txn = fork();
  if (in_txn == 0) {
    HANDLE txn = NewTransaction();
    HKEY key = nullptr;
    if (RegOpenKeyTransactedA(HKEY_LOCAL_MACHINE, "Software\\Order\\Run", 0, KEY_ALL_ACCESS, &key,
                              txn, nullptr) != ERROR_SUCCESS ||
        SetString(key, "step", "volatile") != ERROR_SUCCESS)
      _exit(1);
    char c;
    if (write(told[1], "x", 1) != 1 || read(go[0], &c, 1) != 1) _exit(2);
    HKEY durable = nullptr;
    if (CreateIn(txn, HKEY_LOCAL_MACHINE, "Software\\Order\\Durable", &durable) != ERROR_SUCCESS)
      _exit(3);
    _exit(CommitTransaction(txn) ? 0 : 4);
  }
  pollfd p{told[0], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 30000), 1);
  pid_t creator = fork();
  if (creator == 0) {
    HKEY key = nullptr;
    _exit(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Order\\Run2", 0, nullptr,
                          REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr));
  }
  usleep(200 * 1000);  // the creator is waiting for a writer by now
  ASSERT_EQ(write(go[1], "x", 1), 1);
  EXPECT_EQ(vyrtest::WaitAtMost(in_txn, std::chrono::seconds(60)), 0);
  EXPECT_EQ(vyrtest::WaitAtMost(creator, std::chrono::seconds(60)), 0);
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, "Software\\Order\\Run", "step"), "volatile");
  for (int fd : {told[0], told[1], go[0], go[1]}) close(fd);
}

}  // namespace
