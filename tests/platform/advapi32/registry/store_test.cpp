// The registry store across processes: concurrent writers, killed writers, restarts, forked
// children, other users, a full map.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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
pid_t Spawn(const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1000;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? -WTERMSIG(status) : -1001;
}

int RunChild(const std::function<int()>& fn) { return Wait(Spawn(fn)); }

HKEY CreateKey(HKEY parent, const std::string& path, DWORD options = REG_OPTION_NON_VOLATILE) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(parent, path.c_str(), 0, nullptr, options, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return nullptr;
  return key;
}

// A value whose every byte tells whether it was written whole: a 4-byte length, then bytes
// that all equal the low byte of the writer's sequence number.
std::string Pattern(uint32_t seq, size_t size) {
  std::string data(size, static_cast<char>(seq & 0xff));
  memcpy(data.data(), &seq, sizeof seq);
  return data;
}

bool IsWhole(const std::string& data, size_t size) {
  if (data.size() != size || size < 4) return false;
  uint32_t seq;
  memcpy(&seq, data.data(), sizeof seq);
  for (size_t i = 4; i < size; ++i)
    if (data[i] != static_cast<char>(seq & 0xff)) return false;
  return true;
}

LSTATUS Query(HKEY key, const std::string& name, std::string* data) {
  DWORD cb = 0;
  LSTATUS st = RegQueryValueExA(key, name.c_str(), nullptr, nullptr, nullptr, &cb);
  if (st != ERROR_SUCCESS) return st;
  data->assign(cb, '\0');
  return RegQueryValueExA(key, name.c_str(), nullptr, nullptr,
                          reinterpret_cast<BYTE*>(data->data()), &cb);
}

LSTATUS SetBinary(HKEY key, const std::string& name, const std::string& data) {
  return RegSetValueExA(key, name.c_str(), 0, REG_BINARY,
                        reinterpret_cast<const BYTE*>(data.data()),
                        static_cast<DWORD>(data.size()));
}

class Store : public ::testing::Test {
 protected:
  vyrtest::TempMachine m;
};

TEST_F(Store, ChildProcessesWriteAndReadOneMachineAtOnce) {
  // The parent uses the store first, so the children inherit an open environment.
  HKEY key = CreateKey(HKEY_LOCAL_MACHINE, "Software\\Shared");
  ASSERT_NE(key, nullptr);
  constexpr int kChildren = 6, kEach = 150;
  std::vector<pid_t> pids;
  for (int c = 0; c < kChildren; ++c) {
    pids.push_back(Spawn([c] {
      HKEY k = nullptr;
      if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Shared", 0, KEY_ALL_ACCESS, &k) != 0)
        return 10;
      for (int i = 0; i < kEach; ++i) {
        std::string name = Numbered("C", c) + Numbered("_", i);
        if (SetBinary(k, name, Pattern(static_cast<uint32_t>(i), 100 + i)) != 0) return 11;
        HKEY sub = CreateKey(k, name);
        if (sub == nullptr) return 12;
        RegCloseKey(sub);
        // Read what another child may have written by now: whole or absent.
        std::string other = Numbered("C", (c + 1) % kChildren) + Numbered("_", i);
        std::string data;
        LSTATUS st = Query(k, other, &data);
        if (st == ERROR_SUCCESS && !IsWhole(data, 100 + i)) return 13;
        if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND) return 14;
      }
      return 0;
    }));
  }
  for (pid_t pid : pids) EXPECT_EQ(Wait(pid), 0);
  for (int c = 0; c < kChildren; ++c) {
    for (int i = 0; i < kEach; ++i) {
      std::string data;
      std::string name = Numbered("C", c) + Numbered("_", i);
      ASSERT_EQ(Query(key, name, &data), ERROR_SUCCESS) << name;
      EXPECT_TRUE(IsWhole(data, 100 + i)) << name;
    }
  }
  DWORD subkeys = 0, values = 0;
  ASSERT_EQ(RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                             nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys, static_cast<DWORD>(kChildren * kEach));
  EXPECT_EQ(values, static_cast<DWORD>(kChildren * kEach));
  RegCloseKey(key);
}

TEST_F(Store, WritersKilledAtAnyMomentLeaveOnlyWholeWrites) {
  constexpr size_t kSize = 48 * 1024;
  std::vector<pid_t> pids;
  for (int c = 0; c < 4; ++c) {
    pids.push_back(Spawn([c] {
      HKEY k = CreateKey(HKEY_LOCAL_MACHINE, "Software\\Crash");
      if (k == nullptr) return 10;
      for (uint32_t i = 0;; ++i) {
        // Each writer rewrites a few values over and over, and adds keys.
        std::string name = Numbered("W", c) + Numbered("_", i % 7);
        if (SetBinary(k, name, Pattern(i, kSize)) != 0) return 11;
        HKEY sub = CreateKey(k, Numbered("K", c) + Numbered("_", i));
        if (sub != nullptr) RegCloseKey(sub);
        // Readers too, so that killed readers leave slots behind.
        std::string data;
        Query(k, Numbered("W", (c + 1) % 4) + "_0", &data);
      }
    }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  for (pid_t pid : pids) kill(pid, SIGKILL);
  for (pid_t pid : pids) EXPECT_EQ(Wait(pid), -SIGKILL);

  // A fresh process opens the store and finds every value whole, and can write again.
  EXPECT_EQ(RunChild([] {
              HKEY k = nullptr;
              if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Crash", 0, KEY_ALL_ACCESS, &k) != 0)
                return 20;
              int found = 0;
              for (int c = 0; c < 4; ++c) {
                for (int i = 0; i < 7; ++i) {
                  std::string data;
                  LSTATUS st = Query(k, Numbered("W", c) + Numbered("_", i), &data);
                  if (st == ERROR_FILE_NOT_FOUND) continue;
                  if (st != ERROR_SUCCESS) return 21;
                  if (!IsWhole(data, kSize)) return 22;
                  ++found;
                }
              }
              if (found == 0) return 23;
              if (SetBinary(k, "after", Pattern(1, 64)) != 0) return 24;
              return 0;
            }),
            0);
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Crash", 0, KEY_READ, &k), ERROR_SUCCESS);
  std::string data;
  EXPECT_EQ(Query(k, "after", &data), ERROR_SUCCESS);
  RegCloseKey(k);
}

TEST_F(Store, RestartRemovesVolatileKeysForEveryProcess) {
  vyrtest::SetEnv("VYRWIN32_BOOT_ID", "boot-1");
  HKEY base = CreateKey(HKEY_LOCAL_MACHINE, "Software\\Product");
  ASSERT_NE(base, nullptr);
  HKEY running = CreateKey(base, "RunningTasks\\Task1", REG_OPTION_VOLATILE);
  ASSERT_NE(running, nullptr);
  ASSERT_EQ(SetBinary(running, "Pid", Pattern(7, 8)), ERROR_SUCCESS);
  ASSERT_EQ(SetBinary(base, "Kept", Pattern(8, 8)), ERROR_SUCCESS);
  // Another process on the same boot sees the volatile key.
  EXPECT_EQ(RunChild([] {
              HKEY k = nullptr;
              return RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Product\\RunningTasks\\Task1", 0,
                                   KEY_READ, &k) == ERROR_SUCCESS
                         ? 0
                         : 1;
            }),
            0);
  // The machine restarts: a process of the new boot no longer finds it.
  EXPECT_EQ(RunChild([] {
              vyrtest::SetEnv("VYRWIN32_BOOT_ID", "boot-2");
              HKEY k = nullptr;
              if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Product\\RunningTasks", 0, KEY_READ,
                                &k) != ERROR_FILE_NOT_FOUND)
                return 1;
              if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Product", 0, KEY_READ, &k) != 0)
                return 2;
              std::string data;
              return Query(k, "Kept", &data) == ERROR_SUCCESS ? 0 : 3;
            }),
            0);
  // Neither does this process's old handle, once the process is of the new boot too.
  vyrtest::SetEnv("VYRWIN32_BOOT_ID", "boot-2");
  std::string data;
  EXPECT_EQ(Query(running, "Pid", &data), ERROR_KEY_DELETED);
  RegCloseKey(running);
  RegCloseKey(base);
}

// A machine folder of the version that kept volatile keys in the one store (a fixture it wrote:
// Software\\Old with Kept = 7 and the volatile RunningTasks\\T1 with PID = 42, boot
// "format-one-boot") opens with its keys, takes new volatile keys beside its old ones, and
// loses both kinds at the next boot.
TEST_F(Store, AStoreOfTheFormerFormatOpensWithItsVolatileKeys) {
  const std::string root = m.scratch() + "/former";
  // The machine folder set up by a first process, before the old store is put in place.
  ASSERT_EQ(RunChild([root] {
              vyrtest::SetEnv("VYRWIN32_ROOT", root.c_str());
              HKEY k = CreateKey(HKEY_CURRENT_USER, "Software\\Setup");
              return k != nullptr ? 0 : 1;
            }),
            0);
  const std::filesystem::path fixture =
      std::filesystem::path(__FILE__).parent_path() / "fixtures/format1/data.mdb";
  std::filesystem::create_directories(root + "/registry/machine");
  std::filesystem::copy_file(fixture, root + "/registry/machine/data.mdb",
                             std::filesystem::copy_options::overwrite_existing);
  auto dword = [](const char* path, const char* name) -> long long {
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &k) != ERROR_SUCCESS) return -1;
    DWORD v = 0, cb = sizeof v;
    LSTATUS st = RegQueryValueExA(k, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &cb);
    RegCloseKey(k);
    return st == ERROR_SUCCESS ? v : -2;
  };
  auto subkeys = [](const char* path) {
    std::string names;
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &k) != ERROR_SUCCESS) return names;
    char name[64];
    for (DWORD i = 0;; ++i) {
      DWORD len = sizeof name;
      if (RegEnumKeyExA(k, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
        break;
      names += std::string(name) + ";";
    }
    RegCloseKey(k);
    return names;
  };
  EXPECT_EQ(RunChild([&] {
              vyrtest::SetEnv("VYRWIN32_ROOT", root.c_str());
              vyrtest::SetEnv("VYRWIN32_BOOT_ID", "format-one-boot");
              if (dword("Software\\Old", "Kept") != 7) return 1;
              if (dword("Software\\Old\\RunningTasks\\T1", "PID") != 42) return 2;
              HKEY t2 = CreateKey(HKEY_LOCAL_MACHINE, "Software\\Old\\RunningTasks\\T2",
                                  REG_OPTION_VOLATILE);
              if (t2 == nullptr) return 3;
              RegCloseKey(t2);
              return subkeys("Software\\Old\\RunningTasks") == "T1;T2;" ? 0 : 4;
            }),
            0);
  // Another process of the same boot, then one of the next boot.
  EXPECT_EQ(RunChild([&] {
              vyrtest::SetEnv("VYRWIN32_ROOT", root.c_str());
              vyrtest::SetEnv("VYRWIN32_BOOT_ID", "format-one-boot");
              return subkeys("Software\\Old\\RunningTasks") == "T1;T2;" ? 0 : 1;
            }),
            0);
  EXPECT_EQ(RunChild([&] {
              vyrtest::SetEnv("VYRWIN32_ROOT", root.c_str());
              vyrtest::SetEnv("VYRWIN32_BOOT_ID", "the-next-boot");
              if (!subkeys("Software\\Old\\RunningTasks").empty()) return 1;
              return dword("Software\\Old", "Kept") == 7 ? 0 : 2;
            }),
            0);
}

TEST_F(Store, ForkedChildUsesInheritedHandlesThroughItsOwnEnvironment) {
  HKEY key = CreateKey(HKEY_LOCAL_MACHINE, "Software\\Forked");
  ASSERT_NE(key, nullptr);
  ASSERT_EQ(SetBinary(key, "parent", Pattern(1, 16)), ERROR_SUCCESS);
  // A thread of the parent keeps writing while the child forks off.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (uint32_t i = 0; !stop; ++i) SetBinary(key, "busy", Pattern(i, 256));
  });
  std::vector<pid_t> pids;
  for (int c = 0; c < 3; ++c) {
    pids.push_back(Spawn([key, c] {
      std::string data;
      if (Query(key, "parent", &data) != ERROR_SUCCESS || !IsWhole(data, 16)) return 1;
      if (SetBinary(key, Numbered("child", c), Pattern(2, 32)) != ERROR_SUCCESS) return 2;
      return RegCloseKey(key) == ERROR_SUCCESS ? 0 : 3;
    }));
  }
  for (pid_t pid : pids) EXPECT_EQ(Wait(pid), 0);
  stop = true;
  writer.join();
  for (int c = 0; c < 3; ++c) {
    std::string data;
    EXPECT_EQ(Query(key, Numbered("child", c), &data), ERROR_SUCCESS);
  }
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS) << "the child's close left the parent's handle";
}

TEST_F(Store, OnlyTheOwnerWritesTheMachineStore) {
  HKEY key = CreateKey(HKEY_LOCAL_MACHINE, "Software\\Owned");
  ASSERT_NE(key, nullptr);
  ASSERT_EQ(SetBinary(key, "v", Pattern(3, 8)), ERROR_SUCCESS);
  RegCloseKey(key);
  struct stat st;
  const std::string data_file = m.root() + "/registry/machine/data.mdb";
  ASSERT_EQ(stat(data_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 022, 0u) << "no one but the owner may write the store";
  // The lock file holds the reader table that the machine's group uses to read.
  const std::string lock_file = m.root() + "/registry/machine/lock.mdb";
  ASSERT_EQ(stat(lock_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 002, 0u);
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";

  // User 65534 as a member of the machine's group, with a state folder of its own.
  struct stat machine;
  ASSERT_EQ(stat(m.root().c_str(), &machine), 0);
  const gid_t group = machine.st_gid;
  const std::string state = m.root() + "/state-65534";
  ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
  ASSERT_EQ(chown(state.c_str(), 65534, 65534), 0);
  setenv("XDG_STATE_HOME", state.c_str(), 1);
  EXPECT_EQ(RunChild([group] {
              if (setgroups(1, &group) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 1;
              HKEY k = nullptr;
              if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Owned", 0, KEY_WRITE, &k) !=
                  ERROR_ACCESS_DENIED)
                return 2;
              if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Owned", 0, KEY_READ, &k) != 0)
                return 3;
              std::string data;
              if (Query(k, "v", &data) != ERROR_SUCCESS || !IsWhole(data, 8)) return 4;
              if (SetBinary(k, "v", "x") != ERROR_ACCESS_DENIED) return 5;
              HKEY sub = nullptr;
              if (RegCreateKeyExA(k, "New", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr) !=
                  ERROR_ACCESS_DENIED)
                return 6;
              if (RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Owned") != ERROR_ACCESS_DENIED)
                return 7;
              if (RegSetValueExA(HKEY_LOCAL_MACHINE, "x", 0, REG_SZ,
                                 reinterpret_cast<const BYTE*>("a"), 2) != ERROR_ACCESS_DENIED)
                return 8;
              // The user's own store is writable.
              HKEY mine = CreateKey(HKEY_CURRENT_USER, "Software\\Mine");
              if (mine == nullptr) return 9;
              return SetBinary(mine, "v", "y") == ERROR_SUCCESS ? 0 : 10;
            }),
            0);
}

TEST_F(Store, AUserStoreFolderPlantedByAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // The folder of user stores is open to all (sticky): user 65533 plants an open folder of
  // its own where user 65534's store would go.
  HKEY key = CreateKey(HKEY_CURRENT_USER, "Software\\Root");
  ASSERT_NE(key, nullptr);
  RegCloseKey(key);
  chmod(m.root().c_str(), 0755);
  const std::string planted = m.root() + "/registry/users/65534";
  ASSERT_EQ(mkdir(planted.c_str(), 0777), 0);
  ASSERT_EQ(chmod(planted.c_str(), 0777), 0);
  ASSERT_EQ(chown(planted.c_str(), 65533, 65533), 0);
  EXPECT_EQ(RunChild([] {
              if (setgid(65534) != 0 || setuid(65534) != 0) return 1;
              HKEY k = nullptr;
              LSTATUS st = RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Mine", 0, nullptr, 0,
                                           KEY_ALL_ACCESS, nullptr, &k, nullptr);
              return st == ERROR_ACCESS_DENIED ? 0 : 2;
            }),
            0);
}

TEST_F(Store, MapGrowsAcrossProcessesAndAFullOneGivesDiskFull) {
  vyrtest::SetEnv("VYRWIN32_REGISTRY_MAP_LIMIT", std::to_string(12 << 20));
  HKEY key = CreateKey(HKEY_LOCAL_MACHINE, "Software\\Big");
  ASSERT_NE(key, nullptr);
  ASSERT_EQ(SetBinary(key, "first", Pattern(1, 1000)), ERROR_SUCCESS);
  // A child grows the map well past its first size; the parent then reads what it wrote.
  EXPECT_EQ(RunChild([] {
              HKEY k = CreateKey(HKEY_LOCAL_MACHINE, "Software\\Big");
              for (int i = 0; i < 16; ++i)
                if (SetBinary(k, Numbered("grown", i), Pattern(i, 256 * 1024)) != 0) return 1;
              return 0;
            }),
            0);
  std::string data;
  ASSERT_EQ(Query(key, "grown15", &data), ERROR_SUCCESS);
  EXPECT_TRUE(IsWhole(data, 256 * 1024));
  // Filling the map: ERROR_DISK_FULL, and what was there stays readable and writable in place.
  LSTATUS st = ERROR_SUCCESS;
  int i = 0;
  for (; i < 200 && st == ERROR_SUCCESS; ++i)
    st = SetBinary(key, Numbered("fill", i), Pattern(i, 512 * 1024));
  EXPECT_EQ(st, ERROR_DISK_FULL);
  ASSERT_EQ(Query(key, "first", &data), ERROR_SUCCESS);
  EXPECT_TRUE(IsWhole(data, 1000));
  EXPECT_EQ(Query(key, Numbered("fill", i - 1), &data), ERROR_FILE_NOT_FOUND)
      << "the failed write left nothing";
  EXPECT_EQ(RegDeleteValueA(key, "fill0"), ERROR_SUCCESS);
  EXPECT_EQ(SetBinary(key, "small", Pattern(5, 100)), ERROR_SUCCESS);
  RegCloseKey(key);
}

TEST_F(Store, AFullStoreStillAcceptsDeletes) {
  vyrtest::SetEnv("VYRWIN32_REGISTRY_MAP_LIMIT", "1048576");
  HKEY key = CreateKey(HKEY_LOCAL_MACHINE, "Software\\Full");
  ASSERT_NE(key, nullptr);
  // Many small values fill many pages: deleting them rewrites pages, which needs room.
  LSTATUS st = ERROR_SUCCESS;
  int n = 0;
  for (; n < 100000 && st == ERROR_SUCCESS; ++n)
    st = SetBinary(key, Numbered("value", n), Pattern(n, 200));
  ASSERT_EQ(st, ERROR_DISK_FULL);
  for (int i = 0; i < n - 1; ++i)
    ASSERT_EQ(RegDeleteValueA(key, (Numbered("value", i)).c_str()), ERROR_SUCCESS) << i;
  RegCloseKey(key);
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Full"), ERROR_SUCCESS);
  // The room freed is there for writes again; the reserve past the limit is not.
  key = CreateKey(HKEY_LOCAL_MACHINE, "Software\\Again");
  ASSERT_NE(key, nullptr);
  int again = 0;
  for (st = ERROR_SUCCESS; again < 100000 && st == ERROR_SUCCESS; ++again)
    st = SetBinary(key, Numbered("v", again), Pattern(again, 200));
  EXPECT_EQ(st, ERROR_DISK_FULL);
  EXPECT_GT(again, n / 2);
  EXPECT_LT(again, n * 3 / 2);
  RegCloseKey(key);
}

TEST_F(Store, AStoreCreatedOnAFullFileSystemFailsWithoutACrash) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  const std::string dir = m.scratch() + "/small";
  ASSERT_EQ(mkdir(m.scratch().c_str(), 0755) == 0 || errno == EEXIST, true);
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  // In a child with a mount namespace of its own, so the mount ends with it.
  EXPECT_EQ(RunChild([dir] {
              if (unshare(CLONE_NEWNS) != 0) return 20;
              if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 21;
              if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k") != 0) return 22;
              // Fill it.
              FILE* f = fopen((dir + "/filler").c_str(), "w");
              if (f == nullptr) return 23;
              std::string block(4096, 'f');
              while (fwrite(block.data(), 1, block.size(), f) == block.size() && fflush(f) == 0) {
              }
              fclose(f);
              vyrtest::SetEnv("VYRWIN32_ROOT", (dir + "/machine").c_str());
              // Folders take no blocks on tmpfs; the store's files do.
              HKEY k = nullptr;
              LSTATUS st = RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\X", 0, nullptr, 0,
                                           KEY_ALL_ACCESS, nullptr, &k, nullptr);
              return st == ERROR_DISK_FULL ? 0 : 30;
            }),
            0);
}

// The size of the companion's data file (the volatile keys of this boot).
long long CompanionFileSize(const std::string& root) {
  for (const auto& e : std::filesystem::directory_iterator(root + "/registry/machine"))
    if (e.path().filename().string().rfind("volatile.", 0) == 0)
      return static_cast<long long>(std::filesystem::file_size(e.path() / "data.mdb"));
  return -1;
}

TEST_F(Store, AReadSnapshotKeptBetweenCallsNeitherHidesCommitsNorKeepsPages) {
  HKEY durable = CreateKey(HKEY_LOCAL_MACHINE, "Software\\Kept");
  HKEY fleeting = CreateKey(durable, "Entry", REG_OPTION_VOLATILE);
  ASSERT_NE(fleeting, nullptr);
  // A thread that stops reading keeps its snapshot a few milliseconds at most: writes made
  // after that reuse the pages they free. Were it kept, each of these writes would leave its
  // pages unused, megabytes in all.
  DWORD v = 0, cb = sizeof v;
  ASSERT_EQ(RegSetValueExA(fleeting, "N", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4),
            ERROR_SUCCESS);
  ASSERT_EQ(RegQueryValueExA(fleeting, "N", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &cb),
            ERROR_SUCCESS);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const long long before = CompanionFileSize(m.root());
  ASSERT_GT(before, 0);
  std::thread churn([&] {
    const std::string data(2000, 'x');
    for (int i = 0; i < 1500; ++i)
      ASSERT_EQ(RegSetValueExA(fleeting, Numbered("V", i % 4).c_str(), 0, REG_BINARY,
                               reinterpret_cast<const BYTE*>(data.data()),
                               static_cast<DWORD>(data.size())),
                ERROR_SUCCESS);
  });
  churn.join();
  EXPECT_LT(CompanionFileSize(m.root()), before + (256 << 10));
  // The next read takes the snapshot up again only while nothing was committed since: another
  // process's write is seen by the very next read.
  for (HKEY key : {durable, fleeting}) {
    const bool is_durable = key == durable;
    for (DWORD round = 1; round <= 3; ++round) {
      DWORD got = 0;
      cb = sizeof got;
      (void)RegQueryValueExA(key, "N", nullptr, nullptr, reinterpret_cast<BYTE*>(&got), &cb);
      ASSERT_EQ(RunChild([&] {
                  HKEY k = CreateKey(HKEY_LOCAL_MACHINE, "Software\\Kept");
                  if (!is_durable) k = CreateKey(k, "Entry", REG_OPTION_VOLATILE);
                  return RegSetValueExA(k, "N", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&round),
                                        4) == 0
                             ? 0
                             : 1;
                }),
                0);
      cb = sizeof got;
      ASSERT_EQ(RegQueryValueExA(key, "N", nullptr, nullptr, reinterpret_cast<BYTE*>(&got), &cb),
                ERROR_SUCCESS);
      EXPECT_EQ(got, round) << (is_durable ? "durable" : "volatile");
    }
  }
  RegCloseKey(fleeting);
  RegCloseKey(durable);
}

}  // namespace
