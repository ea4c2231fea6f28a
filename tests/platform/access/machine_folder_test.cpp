// A machine folder's owner, group and modes: a new folder, one made before the access model,
// and a group that does not exist. Runs as any account.
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>

#include <string>

#include "platform/access/accounts.h"
#include "support/event_log_reader.h"
#include "support/temp_machine.h"

namespace {

using vyrtest::TempMachine;

struct Expected {
  const char* path;  // below the machine folder
  mode_t mode;
};

// The layout of a machine folder in use: folders and files with their modes.
const Expected kLayout[] = {
    {"", 02750},
    {"/registry", 02750},
    {"/registry/machine", 02750},
    {"/registry/users", 02750},
    {"/objects", 03770},
    {"/eventlog", 03770},
    {"/machine-id", 0640},
    {"/registry/machine/data.mdb", 0640},
    {"/registry/machine/lock.mdb", 0660},
    {"/objects/.lock", 0660},
    {"/eventlog/state", 0640},
    {"/eventlog/u0", 02750},
    {"/eventlog/u0/state", 0640},
};

struct stat StatOf(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st;
}

gid_t PrimaryGroup() {
  struct passwd* pw = getpwuid(geteuid());
  return pw != nullptr ? pw->pw_gid : getegid();
}

// Uses every part of the machine once: HKLM, HKCU, a named event, the event log.
int UseTheMachine(const char* event_name) {
  HKEY k = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Layout", 0, nullptr, 0, KEY_ALL_ACCESS,
                      nullptr, &k, nullptr) != ERROR_SUCCESS)
    return 1;
  if (RegSetValueExA(k, "v", 0, REG_SZ, reinterpret_cast<const BYTE*>("machine"), 8) != 0) return 2;
  RegCloseKey(k);
  if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Layout", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      &k, nullptr) != ERROR_SUCCESS)
    return 3;
  if (RegSetValueExA(k, "v", 0, REG_SZ, reinterpret_cast<const BYTE*>("user"), 5) != 0) return 4;
  RegCloseKey(k);
  HANDLE source = RegisterEventSourceA(nullptr, "LayoutTest");
  if (source == nullptr) return 5;
  const char* strings[] = {"layout"};
  if (!ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 7001, nullptr, 1, 0, strings, nullptr))
    return 6;
  DeregisterEventSource(source);
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, event_name);
  if (event == nullptr) return 7;
  return 0;  // the event stays open until the caller closes it (or the process ends)
}

std::string ReadValue(HKEY root) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(root, "Software\\Layout", 0, KEY_READ, &k) != ERROR_SUCCESS)
    return std::string();
  char buf[64] = {0};
  DWORD size = sizeof buf - 1;
  LSTATUS st = RegQueryValueExA(k, "v", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(k);
  return st == ERROR_SUCCESS ? std::string(buf) : std::string();
}

TEST(MachineFolder, ANewOneGetsTheModesOfTheModelWhateverTheUmask) {
  for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
    TempMachine m;
    // A machine folder that does not exist yet: this process makes it and owns it.
    const std::string root = m.root() + "/machine";
    setenv("VYRWIN32_ROOT", root.c_str(), 1);
    mode_t old = umask(mask);
    ASSERT_EQ(UseTheMachine("Global\\layout"), 0) << "umask " << mask;
    umask(old);
    for (const Expected& e : kLayout) {
      struct stat st = StatOf(root + e.path);
      EXPECT_EQ(st.st_mode & 07777, e.mode) << e.path << ", umask " << mask;
      EXPECT_EQ(st.st_uid, geteuid()) << e.path;
      EXPECT_EQ(st.st_gid, PrimaryGroup()) << e.path;
    }
    EXPECT_EQ(StatOf(root + "/objects/Global-layout").st_mode & 07777, 0640u);
    // The owner's own HKCU store stays in the machine folder, private.
    EXPECT_EQ(StatOf(root + "/registry/users/" + std::to_string(geteuid())).st_mode & 0777, 0700u);
    std::string id = vyrtest::ReadFileText(root + "/machine-id");
    EXPECT_EQ(id.size(), 33u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), 32u) << id;
  }
}

TEST(MachineFolder, AFolderMadeBeforeTheAccessModelOpensWithItsDataAndIsTightened) {
  TempMachine m;
  const std::string root = m.root() + "/machine";
  setenv("VYRWIN32_ROOT", root.c_str(), 1);
  ASSERT_EQ(vyrtest::RunAs(nullptr, [] { return UseTheMachine("Global\\old"); }), 0);
  // The folder as it was before: open modes, a folder of user stores open to all, no id.
  const Expected old_layout[] = {
      {"", 0755},
      {"/registry", 0755},
      {"/registry/machine", 0755},
      {"/registry/users", 01777},
      {"/objects", 0755},
      {"/eventlog", 0755},
      {"/registry/machine/data.mdb", 0644},
      {"/registry/machine/lock.mdb", 0644},
      {"/objects/.lock", 0644},
      {"/eventlog/state", 0644},
  };
  for (const Expected& e : old_layout) ASSERT_EQ(chmod((root + e.path).c_str(), e.mode), 0);
  ASSERT_EQ(unlink((root + "/machine-id").c_str()), 0);

  // A new process of the owner finds everything that was stored, and the folder set up.
  EXPECT_EQ(vyrtest::RunAs(nullptr,
                           [] {
                             if (ReadValue(HKEY_LOCAL_MACHINE) != "machine") return 1;
                             if (ReadValue(HKEY_CURRENT_USER) != "user") return 2;
                             if (vyrtest::ReadEventsWithId(7001).size() != 1) return 3;
                             return UseTheMachine("Global\\again") == 0 ? 0 : 4;
                           }),
            0);
  for (const Expected& e : kLayout)
    EXPECT_EQ(StatOf(root + e.path).st_mode & 07777, e.mode) << e.path;
  EXPECT_EQ(vyrtest::ReadFileText(root + "/machine-id").size(), 33u);
}

TEST(MachineFolder, AGroupThatDoesNotExistIsRefusedWhenTheFolderIsMade) {
  TempMachine m;
  setenv("VYRWIN32_ROOT", (m.root() + "/machine").c_str(), 1);
  setenv("VYRWIN32_GROUP", "vyr-no-such-group-here", 1);
  HKEY k = nullptr;
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\X", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &k, nullptr),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, "Global\\x"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  unsetenv("VYRWIN32_GROUP");
}

}  // namespace
