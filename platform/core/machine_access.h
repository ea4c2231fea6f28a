// machine_access.h: who may use a machine folder, and how its folders and files are made.
//
// A machine folder has an owner (the account that created it) and a group (VYRWIN32_GROUP when
// the folder is set up, else the owner's primary group), recorded as the folder's own group id;
// the folders are setgid, so what is made in them keeps that group. The owner has the machine's
// full rights; members of the group have an ordinary Win32 user's rights (read HKLM, their own
// HKCU, report to and read the event log, create their own named events and wait on everyone's);
// everyone else cannot enter the folder at all.
//
// Before anything in a machine folder is used, the folder, and its registry, objects and
// eventlog folders, are checked: each must belong to the machine's owner and must not be
// writable by accounts outside owner and group. A folder that fails is refused with
// ERROR_ACCESS_DENIED and one message on standard error naming it. Root is refused a machine
// folder that another account owns: root never runs what someone else configured.
//
// The first time the owner opens a folder without a machine id (a new folder, or one made
// before this model), the folder is set up: group, modes, subfolders and the machine id, the
// last of which marks the folder as set up. Only modes are tightened; no stored data changes.
//
// Internal to libvyrwin32.so.
#ifndef VYRWIN32_CORE_MACHINE_ACCESS_H
#define VYRWIN32_CORE_MACHINE_ACCESS_H

#include <sys/types.h>
#include <windows.h>

#include <string>

namespace vyrwin32::access {

// Modes of the machine folder's folders (setgid: made inside, things keep the machine's group).
constexpr mode_t kRootMode = 02750;
constexpr mode_t kRegistryMode = 02750;  // registry/, registry/machine/, registry/users/
constexpr mode_t kObjectsMode = 03770;   // objects/: sticky, members make their own events
constexpr mode_t kEventLogMode = 03770;  // eventlog/: sticky, each account writes its own stream
// Modes of files, set explicitly after creation (the umask must not decide).
constexpr mode_t kStoreDataMode = 0640;     // registry/machine/data.mdb: the owner writes
constexpr mode_t kStoreLockMode = 0660;     // registry/machine/lock.mdb: members' reader slots
constexpr mode_t kEventFileMode = 0640;     // an event's file: others wait on it, never signal
constexpr mode_t kObjectsLockMode = 0660;   // objects/.lock: members create events under it
constexpr mode_t kEventLogFileMode = 0660;  // eventlog/data.mdb and lock.mdb

// The lock file of the object folder.
constexpr char kObjectsLockFile[] = ".lock";
// The file holding the machine id, in the machine folder.
constexpr char kMachineIdFile[] = "machine-id";

enum class Role { kOwner, kMember };

struct Machine {
  std::string root;  // the machine folder
  uid_t owner = 0;
  gid_t group = 0;
  Role role = Role::kOwner;
  std::string id;  // the machine id; empty in a folder the owner has not set up yet
};

// The machine of VYRWIN32_ROOT (or the default folder), created when missing (the caller
// becomes its owner), set up by its owner, checked. ERROR_ACCESS_DENIED for a refused folder
// or an account outside the machine's group; another Win32 code when the folder cannot be
// made. Cheap when repeated: one status query of the machine folder.
DWORD OpenMachine(Machine* out);

// A folder of the machine ("registry", "registry/machine", "registry/users", "objects",
// "eventlog"), checked as the machine folder is. Made by the owner when missing; a member
// cannot make one (ERROR_ACCESS_DENIED).
DWORD MachineFolder(const char* name, std::string* out);

// The folder of the calling account's HKEY_CURRENT_USER store on this machine: the owner's is
// registry/users/<uid>; any other account's lives in its own state folder
// ($XDG_STATE_HOME/vyrwin32-hkcu/<machine id>, else ~/.local/state/...), which no one else can
// make, so that no account can take another's over. An account that used registry/users/<uid>
// before keeps that folder while it is its own and private. Made when missing.
DWORD UserStoreFolder(std::string* out);

// Gives a file of the machine the model's mode, whatever the umask made of it; a file of
// another account is left as it is. Best effort.
void SetFileMode(const std::string& path, mode_t mode);

// Whether the calling process is in the group (as its effective or a supplementary group).
bool InGroup(gid_t group);

}  // namespace vyrwin32::access

#endif
