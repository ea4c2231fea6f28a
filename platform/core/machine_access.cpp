// machine_access.cpp: the machine folder's owner, group, modes, checks and machine id.
#include "core/machine_access.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <vector>

#include "core/core.h"

namespace vyrwin32::access {
namespace {

// The folders of a machine, in the order they are made, with their modes.
struct FolderMode {
  const char* name;
  mode_t mode;
};
constexpr FolderMode kFolders[] = {
    {"registry", kRegistryMode},       {"registry/machine", kRegistryMode},
    {"registry/users", kRegistryMode}, {"objects", kObjectsMode},
    {"eventlog", kEventLogMode},
};

// Files the setup gives their mode (those that exist: a folder made before this model).
constexpr FolderMode kFiles[] = {
    {"registry/machine/data.mdb", kStoreDataMode},
    {"registry/machine/lock.mdb", kStoreLockMode},
    {"eventlog/data.mdb", kEventLogFileMode},
    {"eventlog/lock.mdb", kEventLogFileMode},
};

mode_t ModeOf(const std::string& name) {
  for (const FolderMode& f : kFolders)
    if (name == f.name) return f.mode;
  return kRegistryMode;
}

// The refusal of a folder: Win32's code, and once per process and folder a message that names
// the folder and says why, so that whoever runs the tool learns what to mend.
DWORD Refuse(const std::string& folder, const std::string& why) {
  static std::mutex* mu = new std::mutex;
  static auto* told = new std::set<std::string>;
  std::lock_guard<std::mutex> lock(*mu);
  if (told->insert(folder + '\n' + why).second)
    fprintf(stderr, "vyrwin32: the machine folder %s is refused: %s\n", folder.c_str(),
            why.c_str());
  return ERROR_ACCESS_DENIED;
}

std::string WhoOwns(uid_t uid) {
  std::string who = "uid " + std::to_string(uid);
  if (struct passwd* pw = getpwuid(uid); pw != nullptr)
    who = std::string(pw->pw_name) + " (" + who + ")";
  return who;
}

// A folder of the machine is sound when it is a real folder (no link) of the machine's owner
// that accounts outside owner and group cannot write.
DWORD CheckStatus(const std::string& path, const struct stat& st, uid_t owner) {
  if (!S_ISDIR(st.st_mode)) return Refuse(path, "it is not a folder");
  if (st.st_uid != owner)
    return Refuse(path, "it belongs to " + WhoOwns(st.st_uid) + ", not to the machine's owner " +
                            WhoOwns(owner));
  if ((st.st_mode & S_IWOTH) != 0)
    return Refuse(path, "accounts outside its owner and group can write it");
  return ERROR_SUCCESS;
}

// The same for a folder by name; one that does not exist is no fault.
DWORD CheckFolder(const std::string& path, uid_t owner) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? ERROR_SUCCESS : ErrorFromErrno(errno);
  return CheckStatus(path, st, owner);
}

// The home of an account's own state: $XDG_STATE_HOME, else ~/.local/state.
std::string StateHome() {
  if (const char* x = getenv("XDG_STATE_HOME"); x != nullptr && *x == '/') return x;
  const char* home = getenv("HOME");
  if (home == nullptr || *home == '\0') {
    struct passwd* pw = getpwuid(geteuid());
    home = pw != nullptr ? pw->pw_dir : "/tmp";
  }
  return std::string(home) + "/.local/state";
}

std::string RootPath() {
  std::string root;
  if (const char* r = getenv("VYRWIN32_ROOT"); r != nullptr && *r != '\0')
    root = r;
  else if (geteuid() == 0)
    root = "/var/lib/vyrwin32";
  else
    root = StateHome() + "/vyrwin32";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

// Gives a path of the caller's the machine's group and a mode; false with errno on failure.
bool Adopt(const std::string& path, gid_t group, mode_t mode) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  if (st.st_uid != geteuid() || S_ISLNK(st.st_mode)) {
    errno = EPERM;
    return false;
  }
  if (st.st_gid != group && chown(path.c_str(), static_cast<uid_t>(-1), group) != 0) return false;
  return chmod(path.c_str(), mode) == 0;
}

// A new machine id: 128 random bits in hex.
std::string NewMachineId() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::string();
    got += static_cast<size_t>(n);
  }
  static const char digits[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id += digits[b >> 4];
    id += digits[b & 15];
  }
  return id;
}

// The machine id recorded in the folder, or empty; only a plain file of the machine's owner.
std::string ReadMachineId(const std::string& root, uid_t owner) {
  std::string path = root + "/" + kMachineIdFile;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::string();
  struct stat st;
  char buf[64] = {0};
  ssize_t n = -1;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == owner)
    n = read(fd, buf, sizeof buf - 1);
  close(fd);
  std::string id(buf, n > 0 ? static_cast<size_t>(n) : 0);
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::string();
  return id;
}

// The owner sets up a folder that has no machine id yet: group, modes, folders, files, and the
// id last, which marks the folder as set up.
DWORD SetUp(const std::string& root) {
  gid_t group = getegid();
  std::string group_name;
  if (const char* g = getenv("VYRWIN32_GROUP"); g != nullptr && *g != '\0') {
    group_name = g;
    struct group* gr = getgrnam(g);
    if (gr == nullptr) return Refuse(root, "VYRWIN32_GROUP names no group: " + group_name);
    group = gr->gr_gid;
  } else if (struct passwd* pw = getpwuid(geteuid()); pw != nullptr) {
    group = pw->pw_gid;
  }
  if (!Adopt(root, group, kRootMode)) {
    if (errno == EPERM && !group_name.empty())
      return Refuse(root, "its owner is no member of the group " + group_name);
    return ErrorFromErrno(errno);
  }
  for (const FolderMode& f : kFolders) {
    std::string path = root + "/" + f.name;
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return ErrorFromErrno(errno);
    // Ours and a real folder; its mode is ours to tighten (a folder of user stores open to
    // all, from before, among them).
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return ErrorFromErrno(errno);
    if (!S_ISDIR(st.st_mode)) return Refuse(path, "it is not a folder");
    if (st.st_uid != geteuid())
      return Refuse(path, "it belongs to " + WhoOwns(st.st_uid) + ", not to the machine's owner " +
                              WhoOwns(geteuid()));
    if (!Adopt(path, group, f.mode)) return ErrorFromErrno(errno);
  }
  for (const FolderMode& f : kFiles) Adopt(root + "/" + f.name, group, f.mode);
  Adopt(root + "/objects/" + kObjectsLockFile, group, kObjectsLockMode);

  std::string id = NewMachineId();
  if (id.empty()) return ErrorFromErrno(errno);
  // Written whole under a name of its own, then linked into place: a reader never sees half an
  // id, and of two owners setting up at once the first one's id holds.
  std::string temp = root + "/" + kMachineIdFile + ".new." + std::to_string(getpid());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return ErrorFromErrno(errno);
  id += '\n';
  bool ok = fchmod(fd, 0640) == 0 && write(fd, id.data(), id.size()) == ssize_t(id.size()) &&
            fsync(fd) == 0;
  close(fd);
  int err = errno;
  if (ok && link(temp.c_str(), (root + "/" + kMachineIdFile).c_str()) != 0 && errno != EEXIST) {
    ok = false;
    err = errno;
  }
  unlink(temp.c_str());
  return ok ? ERROR_SUCCESS : ErrorFromErrno(err);
}

// The last machine this process opened, valid while the folder's status and the caller's
// identity stay what they were.
struct Cached {
  bool valid = false;
  pid_t pid = 0;
  uid_t euid = 0;
  std::vector<gid_t> groups;
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  Machine machine;
};

std::vector<gid_t> Groups() {
  std::vector<gid_t> groups(1, getegid());
  int n = getgroups(0, nullptr);
  if (n > 0) {
    groups.resize(static_cast<size_t>(n) + 1);
    n = getgroups(n, groups.data() + 1);
    groups.resize(n > 0 ? static_cast<size_t>(n) + 1 : 1);
  }
  return groups;
}

}  // namespace

bool InGroup(gid_t group) {
  for (gid_t g : Groups())
    if (g == group) return true;
  return false;
}

DWORD OpenMachine(Machine* out) {
  static std::mutex* mu = new std::mutex;
  static auto* cache = new Cached;
  const std::string root = RootPath();
  struct stat st;
  if (stat(root.c_str(), &st) != 0) {
    if (errno != ENOENT) return ErrorFromErrno(errno);
    // A new machine: its creator is its owner.
    std::string::size_type slash = root.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !MakeDirs(root.substr(0, slash), 0755))
      return ErrorFromErrno(errno);
    if (mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return ErrorFromErrno(errno);
    if (stat(root.c_str(), &st) != 0) return ErrorFromErrno(errno);
  }
  const pid_t pid = getpid();
  const uid_t euid = geteuid();
  std::lock_guard<std::mutex> lock(*mu);
  if (cache->valid && cache->pid == pid && cache->euid == euid && cache->machine.root == root &&
      cache->dev == st.st_dev && cache->ino == st.st_ino && cache->mode == st.st_mode &&
      cache->uid == st.st_uid && cache->gid == st.st_gid &&
      (cache->machine.role == Role::kOwner || cache->groups == Groups())) {
    *out = cache->machine;
    return ERROR_SUCCESS;
  }
  cache->valid = false;
  if (!S_ISDIR(st.st_mode)) return Refuse(root, "it is not a folder");
  Machine m;
  m.root = root;
  m.owner = st.st_uid;
  if (st.st_uid == euid) {
    m.role = Role::kOwner;
  } else if (euid == 0) {
    // Root runs what the machine's registry says: never what another account configured.
    return Refuse(root, "it belongs to " + WhoOwns(st.st_uid) + ", and root uses only its own");
  } else if (InGroup(st.st_gid)) {
    m.role = Role::kMember;
  } else {
    return ERROR_ACCESS_DENIED;  // a stranger: nothing here is theirs to enter
  }
  if ((st.st_mode & S_IWOTH) != 0)
    return Refuse(root, "accounts outside its owner and group can write it");
  m.id = ReadMachineId(root, m.owner);
  if (m.id.empty() && m.role == Role::kOwner) {
    if (DWORD e = SetUp(root); e != ERROR_SUCCESS) return e;
    if (stat(root.c_str(), &st) != 0) return ErrorFromErrno(errno);
    m.id = ReadMachineId(root, m.owner);
  }
  m.group = st.st_gid;
  for (const FolderMode& f : kFolders)
    if (DWORD e = CheckFolder(root + "/" + f.name, m.owner); e != ERROR_SUCCESS) return e;
  cache->valid = true;
  cache->pid = pid;
  cache->euid = euid;
  cache->groups = Groups();
  cache->dev = st.st_dev;
  cache->ino = st.st_ino;
  cache->mode = st.st_mode;
  cache->uid = st.st_uid;
  cache->gid = st.st_gid;
  cache->machine = m;
  *out = m;
  return ERROR_SUCCESS;
}

DWORD MachineFolder(const char* name, std::string* out) {
  Machine m;
  if (DWORD e = OpenMachine(&m); e != ERROR_SUCCESS) return e;
  const std::string rel(name);
  // Each level: checked, and made by the owner when missing.
  for (std::string::size_type end = rel.find('/');; end = rel.find('/', end + 1)) {
    const std::string part = rel.substr(0, end);
    const std::string path = m.root + "/" + part;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return ErrorFromErrno(errno);
      if (m.role != Role::kOwner) return ERROR_ACCESS_DENIED;
      if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return ErrorFromErrno(errno);
      if (DWORD e = CheckFolder(path, m.owner); e != ERROR_SUCCESS) return e;
      if (!Adopt(path, m.group, ModeOf(part))) return ErrorFromErrno(errno);
    } else if (DWORD e = CheckStatus(path, st, m.owner); e != ERROR_SUCCESS) {
      return e;
    }
    if (end == std::string::npos) {
      *out = path;
      return ERROR_SUCCESS;
    }
  }
}

DWORD UserStoreFolder(std::string* out) {
  Machine m;
  if (DWORD e = OpenMachine(&m); e != ERROR_SUCCESS) return e;
  const std::string uid = std::to_string(geteuid());
  if (m.role == Role::kOwner) {
    std::string users;
    if (DWORD e = MachineFolder("registry/users", &users); e != ERROR_SUCCESS) return e;
    *out = users + "/" + uid;
    return ERROR_SUCCESS;
  }
  // A folder this account made there before the folder of user stores was closed stays its
  // store while it is its own and private.
  std::string legacy = m.root + "/registry/users/" + uid;
  struct stat st;
  if (lstat(legacy.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
      (st.st_mode & 077) == 0) {
    *out = legacy;
    return ERROR_SUCCESS;
  }
  if (m.id.empty()) return ERROR_ACCESS_DENIED;  // the owner has not set the folder up yet
  const std::string state = StateHome();
  const std::string base = state + "/vyrwin32-hkcu";
  if (!MakeDirs(state, 0755)) return ErrorFromErrno(errno);
  if (mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) return ErrorFromErrno(errno);
  if (lstat(base.c_str(), &st) != 0) return ErrorFromErrno(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0)
    return Refuse(base, "it is not a private folder of " + WhoOwns(geteuid()));
  *out = base + "/" + m.id;
  return ERROR_SUCCESS;
}

void SetFileMode(const std::string& path, mode_t mode) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) return;
  if ((st.st_mode & 07777) != mode) chmod(path.c_str(), mode);
}

}  // namespace vyrwin32::access

namespace vyrwin32 {

std::string MachineRoot() {
  access::Machine m;
  DWORD e = access::OpenMachine(&m);
  if (e != ERROR_SUCCESS) {
    errno = e == ERROR_ACCESS_DENIED ? EACCES : ENOENT;
    return std::string();
  }
  return m.root;
}

std::string MachineSubdir(const char* name) {
  std::string dir;
  DWORD e = access::MachineFolder(name, &dir);
  if (e != ERROR_SUCCESS) {
    errno = e == ERROR_ACCESS_DENIED ? EACCES : ENOENT;
    return std::string();
  }
  return dir;
}

}  // namespace vyrwin32
