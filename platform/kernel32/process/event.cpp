// event.cpp: events, named ones shared by the processes of the machine.
//
// A named event is one file in the machine's object folder (MachineSubdir("objects")), named by
// its namespace and its encoded name. Every holder keeps the file open with a shared
// open-file-description lock on its first byte; the object exists while some descriptor holds
// that lock, so the kernel ends it when the last holder closes its handle or ends, also a child
// that inherited the descriptor. A file nobody holds is a leftover and counts as absent.
// Creation and removal run under a lock of the folder (".lock", taken alone), so that of two
// creators only one is told the object is new. Opening an existing object takes no lock (see
// OpenUnlocked): a removal takes the name away before its last look for holders.
//
// The file holds the event's state (signalled, manual reset), mapped shared; waiters sleep on
// it with a futex. An unnamed event is the same on a memfd.
//
// A name whose encoding would not fit in a file name (Win32 takes object names up to MAX_PATH
// characters) gets a fixed-length file name from the SHA-256 of its namespace and name instead,
// and its file keeps the full name after the state, so that two names sharing a digest can never
// share an object: the second is refused.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "core/machine_access.h"
#include "kernel32/process/process_internal.h"
#include "vyrwin32_objects.h"

namespace vyrwin32::process {
namespace {

constexpr size_t kStateSize = 8;  // two 32-bit words: signalled, manual reset

struct EventState {
  std::atomic<uint32_t> signalled;
  std::atomic<uint32_t> manual;
};
static_assert(sizeof(EventState) == kStateSize, "the event file's layout");

class EventObject : public KernelObject {
 public:
  EventObject(int fd, EventState* state, bool writable, std::string path)
      : fd_(fd), state_(state), writable_(writable), path_(std::move(path)) {}
  ~EventObject() override;
  int InheritableFd() const override { return fd_; }
  std::string InheritInfo() const override { return path_; }
  const char* KindName() const override { return "Event"; }

  EventState* state() const { return state_; }
  bool writable() const { return writable_; }

 private:
  int fd_;
  EventState* state_;
  bool writable_;
  std::string path_;  // the object's file; empty for an unnamed event
};

// The folder lock, shared for opening, exclusive for creating and removing.
class FolderLock {
 public:
  FolderLock() = default;
  ~FolderLock() {
    if (fd_ >= 0) close(fd_);  // releases the lock
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  bool Acquire(const std::string& dir, bool exclusive) {
    std::string path = dir + "/" + access::kObjectsLockFile;
    fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0 && errno == ENOENT) {
      // The group's members create events under it: its mode is set, not left to the umask.
      fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                 access::kObjectsLockMode);
      if (fd_ >= 0) fchmod(fd_, access::kObjectsLockMode);
      if (fd_ < 0 && errno == EEXIST) fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    }
    if (fd_ < 0 && !exclusive && errno == EACCES)
      fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0) return false;
    struct flock fl = {};
    fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
    fl.l_whence = SEEK_SET;
    while (fcntl(fd_, F_OFD_SETLKW, &fl) != 0) {
      if (errno != EINTR) return false;
    }
    return true;
  }

 private:
  int fd_ = -1;
};

// Whether some open file description other than fd's holds the object.
bool Held(int fd) {
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

bool Hold(int fd) {
  struct flock fl = {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

std::string FolderOf(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

// Where a named object lives: its file in the object folder, and the full name the file must
// hold when the file name is a digest (empty when the file name alone tells the object).
struct ObjectName {
  std::string file;
  std::string stored;
};

// The object's file name for an event name: the namespace, then the name with every byte
// outside [A-Za-z0-9._-] written as %XX, so that no name can leave the folder or be mistaken
// for another. When that is too long for a file name: the namespace, "-~" and the digest of
// the namespace and name; "~" is always encoded in the first form, so the two never meet.
// Names are case-sensitive, as Win32's.
bool ObjectFileName(const char* name, ObjectName* object, DWORD* error) {
  std::string rest = name;
  std::string ns = "Local";
  bool prefixed = false;
  if (rest.compare(0, 7, "Global\\") == 0) {
    ns = "Global";
    rest.erase(0, 7);
    prefixed = true;
  } else if (rest.compare(0, 6, "Local\\") == 0) {
    rest.erase(0, 6);
    prefixed = true;
  }
  // A namespace with nothing after it names no object in it.
  if (prefixed && (rest.empty() || rest[0] == '\\')) {
    *error = ERROR_INVALID_NAME;
    return false;
  }
  if (strlen(name) > MAX_PATH) {
    *error = ERROR_FILENAME_EXCED_RANGE;
    return false;
  }
  if (rest.find('\\') != std::string::npos) {
    *error = ERROR_PATH_NOT_FOUND;  // a backslash would name an object folder that is not there
    return false;
  }
  std::string out = ns + "-";
  for (unsigned char c : rest) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HexDigit(c >> 4, true);
      out += HexDigit(c & 15, true);
    }
  }
  object->stored.clear();
  if (out.size() > NAME_MAX) {
    object->stored = ns + "\\" + rest;
    out = ns + "-~" + Sha256Hex(object->stored);
  }
  object->file = out;
  return true;
}

// Whether the object's file holds the name it must (always, for a file named by the name).
bool HoldsName(int fd, const std::string& stored) {
  if (stored.empty()) return true;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size != static_cast<off_t>(kStateSize + stored.size()))
    return false;
  std::string held(stored.size(), '\0');
  ssize_t n = pread(fd, held.data(), held.size(), kStateSize);
  return n == static_cast<ssize_t>(held.size()) && held == stored;
}

// Makes a new object's file (or a leftover taken over) hold the initial state and the name,
// readable by all and writable by us only. The bytes are written (not only sized), so that on
// a full file system the creation fails here instead of the first store to the mapping
// killing the process (SIGBUS); and the file is never cut to nothing and written again, which
// on ext4 makes closing it flush it to the disk: a cost that an object which vanishes at
// restart anyway must not have.
bool PrepareNewObject(int fd, bool manual, bool initial, const std::string& stored) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  std::string bytes(kStateSize, '\0');
  const uint32_t words[2] = {initial ? 1u : 0u, manual ? 1u : 0u};  // EventState's layout
  memcpy(bytes.data(), words, sizeof words);
  bytes += stored;
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = ENOSPC;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  if (st.st_size > static_cast<off_t>(bytes.size()) &&
      ftruncate(fd, static_cast<off_t>(bytes.size())) != 0)
    return false;
  return (st.st_mode & 07777) == access::kEventFileMode || fchmod(fd, access::kEventFileMode) == 0;
}

EventState* MapState(int fd, bool writable) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kStateSize)) return nullptr;
  void* p =
      mmap(nullptr, kStateSize, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<EventState*>(p);
}

long FutexWait(std::atomic<uint32_t>* word, uint32_t expected, const struct timespec* timeout) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, timeout,
                 nullptr, 0);
}

void FutexWakeAll(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Removes the object's file when nobody holds it any more. Best effort: a leftover file is
// harmless (it counts as absent) and is reused by the next creator.
//
// Openers take no lock (OpenUnlocked), so one may take its hold right after the look found
// none: the file is first moved to a name of this account's that no object has (only one
// removal runs at a time, under the folder's lock), then looked at again. A holder found then
// keeps the object, which gets its name back: no creator can have taken the name meanwhile, as
// creators wait for the folder's lock. An opener that has checked the name before it moved
// holds the file by then, so the second look finds it.
void RemoveIfUnheld(const std::string& path) {
  const std::string dir = FolderOf(path);
  FolderLock lock;
  if (!lock.Acquire(dir, true)) return;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  const std::string moved = dir + "/.removing-" + std::to_string(geteuid());
  if (!Held(fd) && rename(path.c_str(), moved.c_str()) == 0) {
    if (Held(fd))
      (void)rename(moved.c_str(), path.c_str());
    else
      unlink(moved.c_str());
  }
  close(fd);
}

EventObject::~EventObject() {
  munmap(state_, kStateSize);
  // While another holder keeps the object, it outlives this handle: the last holder removes
  // the file. (Two last holders closing at the same moment may each see the other and leave
  // the file behind: a leftover, which counts as absent.) The look costs one call; the
  // removal's, a lock of the folder that every creator and opener waits for.
  const bool othersHold = !path_.empty() && Held(fd_);
  close(fd_);
  if (!path_.empty() && !othersHold) RemoveIfUnheld(path_);
}

std::shared_ptr<EventObject> CreateUnnamed(bool manual, bool initial, DWORD* error) {
  int fd = memfd_create("vyrwin32-event", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, kStateSize) != 0) {
    *error = ErrorFromErrno(errno);
    if (fd >= 0) close(fd);
    return nullptr;
  }
  EventState* state = MapState(fd, true);
  if (state == nullptr) {
    *error = ErrorFromErrno(errno);
    close(fd);
    return nullptr;
  }
  state->signalled.store(initial ? 1 : 0);
  state->manual.store(manual ? 1 : 0);
  return std::make_shared<EventObject>(fd, state, true, std::string());
}

// What an open without the folder's lock found.
enum class Unlocked { kOpened, kFailed, kAskUnderLock };

// Opens the existing object at path without the folder's lock. Another holder must be there
// before this one takes its hold (a file that a creator is still preparing has none, nor has a
// leftover), and after the hold the name must still be the held file's: a removal moves the
// file away before its last look for holders and puts it back when it finds one
// (RemoveIfUnheld), so a file still at its name after the hold is the live object. No other
// holder: the object is gone (kFailed, ERROR_FILE_NOT_FOUND). What is not plainly either (no
// file at the name, which a removal may be about to put back; the name moved under the hold;
// any error) is asked again under the lock, which gives the locked open's answers.
Unlocked OpenUnlocked(const std::string& path, const ObjectName& object,
                      std::shared_ptr<EventObject>* out, DWORD* error) {
  bool writable = true;
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == EACCES) {
    writable = false;
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0) return Unlocked::kAskUnderLock;
  Unlocked result = Unlocked::kAskUnderLock;
  struct stat held, named;
  if (!Held(fd)) {
    *error = ERROR_FILE_NOT_FOUND;
    result = Unlocked::kFailed;
  } else if (!Hold(fd)) {
    // asked again under the lock
  } else if (fstat(fd, &held) != 0 || stat(path.c_str(), &named) != 0 ||
             held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
    // moved away under the hold: asked again under the lock
  } else if (!HoldsName(fd, object.stored)) {
    *error = ERROR_INVALID_HANDLE;  // another name's object (OpenNamed)
    result = Unlocked::kFailed;
  } else if (EventState* state = MapState(fd, writable); state == nullptr) {
    *error = ERROR_INVALID_HANDLE;  // not an event's file
    result = Unlocked::kFailed;
  } else {
    *out = std::make_shared<EventObject>(fd, state, writable, path);
    return Unlocked::kOpened;
  }
  close(fd);  // lets the hold go
  return result;
}

// OpenNamed's open or creation under the folder's lock (alone when creating).
std::shared_ptr<EventObject> OpenLocked(const std::string& dir, const std::string& path,
                                        const ObjectName& object, bool create, bool manual,
                                        bool initial, bool* existed, DWORD* error) {
  FolderLock lock;
  if (!lock.Acquire(dir, create)) {
    *error = ErrorFromErrno(errno);
    return nullptr;
  }
  bool writable = true;
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0),
                access::kEventFileMode);
  if (fd < 0 && errno == EACCES) {
    // Another account's object: the machine's members may wait on it and test it, only its
    // owner change it.
    writable = false;
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0 && create && !Held(fd)) {
      // Another account's leftover: replaced by an object of our own where the sticky folder
      // lets us remove it; else the name is not ours to take.
      close(fd);
      if (unlink(path.c_str()) != 0) {
        *error = ERROR_ACCESS_DENIED;
        return nullptr;
      }
      writable = true;
      fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_CREAT | O_EXCL,
                access::kEventFileMode);
    }
  }
  if (fd < 0) {
    *error = errno == ELOOP ? ERROR_ACCESS_DENIED : ErrorFromErrno(errno);
    return nullptr;
  }
  *existed = Held(fd);
  if (!*existed && !create) {
    close(fd);
    *error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  if (*existed && !HoldsName(fd, object.stored)) {
    // Another name with the same digest has the file: its object is not ours to hand out,
    // as a name taken by an object of another kind is not.
    close(fd);
    *error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  if (*existed && create && !writable) {
    // Creating asks for full access, which only the owner has.
    close(fd);
    *error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  // A new object (or a leftover file taken over): the machine's group may wait on it, only we
  // signal it.
  if (!*existed && !PrepareNewObject(fd, manual, initial, object.stored)) {
    *error = ErrorFromErrno(errno);
    close(fd);
    return nullptr;
  }
  EventState* state = MapState(fd, writable);
  if (state == nullptr) {
    *error = ERROR_INVALID_HANDLE;  // not an event's file
    close(fd);
    return nullptr;
  }
  if (!*existed) {
    state->signalled.store(initial ? 1 : 0);
    state->manual.store(manual ? 1 : 0);
  }
  if (!Hold(fd)) {
    *error = ErrorFromErrno(errno);
    munmap(state, kStateSize);
    close(fd);
    return nullptr;
  }
  return std::make_shared<EventObject>(fd, state, writable, path);
}

// Opens or creates the named object; *existed tells which. Creation runs under the folder
// lock; an open takes it only when OpenUnlocked cannot answer.
std::shared_ptr<EventObject> OpenNamed(const char* name, bool create, bool manual, bool initial,
                                       bool* existed, DWORD* error) {
  ObjectName object;
  if (!ObjectFileName(name, &object, error)) return nullptr;
  std::string dir = MachineSubdir("objects");
  if (dir.empty()) {
    *error = ErrorFromErrno(errno);
    return nullptr;
  }
  std::string path = dir + "/" + object.file;
  if (!create) {
    std::shared_ptr<EventObject> found;
    const Unlocked how = OpenUnlocked(path, object, &found, error);
    *existed = how == Unlocked::kOpened;
    if (how != Unlocked::kAskUnderLock) return found;
  }
  return OpenLocked(dir, path, object, create, manual, initial, existed, error);
}

std::shared_ptr<EventObject> LookupEvent(HANDLE h) {
  auto ev = LookupHandleAs<EventObject>(h);
  if (ev == nullptr) SetLastError(ERROR_INVALID_HANDLE);
  return ev;
}

long long NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The path of the named object's file, whether or not the object exists; empty with *error
// for a name that names no object.
std::string NamedObjectPath(const char* name, DWORD* error) {
  ObjectName object;
  if (!ObjectFileName(name, &object, error)) return std::string();
  std::string dir = MachineSubdir("objects");
  if (dir.empty()) {
    *error = ErrorFromErrno(errno);
    return std::string();
  }
  return dir + "/" + object.file;
}

}  // namespace

bool WaitEvent(const std::shared_ptr<KernelObject>& obj, DWORD ms, DWORD* result) {
  auto ev = std::dynamic_pointer_cast<EventObject>(obj);
  if (ev == nullptr) return false;
  EventState* s = ev->state();
  long long deadline = ms == INFINITE ? 0 : NowMs() + ms;
  for (;;) {
    if (s->manual.load() != 0 || !ev->writable()) {
      if (s->signalled.load() != 0) break;
    } else {
      uint32_t one = 1;
      if (s->signalled.compare_exchange_strong(one, 0)) break;  // an auto-reset event: ours
    }
    struct timespec ts = {};
    const struct timespec* timeout = nullptr;
    if (ms != INFINITE) {
      long long left = deadline - NowMs();
      if (left <= 0) {
        *result = WAIT_TIMEOUT;
        return true;
      }
      ts.tv_sec = static_cast<time_t>(left / 1000);
      ts.tv_nsec = static_cast<long>(left % 1000) * 1000000L;
      timeout = &ts;
    }
    FutexWait(&s->signalled, 0, timeout);
  }
  *result = WAIT_OBJECT_0;
  return true;
}

}  // namespace vyrwin32::process

namespace vyrwin32 {

// An event inherited from the parent: the descriptor shares the parent's open file
// description, and with it the parent's hold on the object.
std::shared_ptr<KernelObject> RebuildInheritedEvent(int fd, const std::string& info) {
  using namespace vyrwin32::process;
  if (!info.empty()) {
    // Only an object file of an object folder, never some other file to remove later.
    std::string base = info.substr(info.find_last_of('/') + 1);
    std::string folder = FolderOf(info);
    if (info[0] != '/' ||
        (base.compare(0, 7, "Global-") != 0 && base.compare(0, 6, "Local-") != 0) ||
        folder.size() < 8 || folder.compare(folder.size() - 8, 8, "/objects") != 0)
      return nullptr;
  }
  int mode = fcntl(fd, F_GETFL);
  if (mode < 0) return nullptr;
  bool writable = (mode & O_ACCMODE) == O_RDWR;
  EventState* state = MapState(fd, writable);
  if (state == nullptr) return nullptr;
  return std::make_shared<EventObject>(fd, state, writable, info);
}

}  // namespace vyrwin32

using vyrwin32::process::LookupEvent;

extern "C" {

VYRWIN32_API HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                                        BOOL bInitialState, LPCSTR lpName) {
  // The security descriptor is not applied: objects can always be waited on by the machine's
  // members and signalled by their owner only, which is what a null DACL may safely become.
  bool inherit = lpEventAttributes != nullptr && lpEventAttributes->bInheritHandle;
  DWORD error = ERROR_SUCCESS;
  bool existed = false;
  std::shared_ptr<vyrwin32::KernelObject> ev;
  if (lpName == nullptr || *lpName == '\0')
    ev = vyrwin32::process::CreateUnnamed(bManualReset != FALSE, bInitialState != FALSE, &error);
  else
    ev = vyrwin32::process::OpenNamed(lpName, true, bManualReset != FALSE, bInitialState != FALSE,
                                      &existed, &error);
  if (ev == nullptr) {
    SetLastError(error);
    return nullptr;
  }
  HANDLE h = vyrwin32::InsertHandle(std::move(ev), inherit);
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

VYRWIN32_API HANDLE WINAPI OpenEventA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName) {
  if (lpName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  DWORD error = ERROR_SUCCESS;
  bool existed = false;
  auto ev = vyrwin32::process::OpenNamed(lpName, false, false, false, &existed, &error);
  if (ev == nullptr) {
    SetLastError(error);
    return nullptr;
  }
  // Every member may open an object to wait on it; the rights to change it are its owner's.
  if (!ev->writable() &&
      (dwDesiredAccess & (EVENT_MODIFY_STATE | DELETE | WRITE_DAC | WRITE_OWNER)) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return vyrwin32::InsertHandle(std::move(ev), bInheritHandle != FALSE);
}

VYRWIN32_API BOOL WINAPI SetEvent(HANDLE hEvent) {
  auto ev = LookupEvent(hEvent);
  if (ev == nullptr) return FALSE;
  if (!ev->writable()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  ev->state()->signalled.store(1);
  vyrwin32::process::FutexWakeAll(&ev->state()->signalled);
  return TRUE;
}

VYRWIN32_API BOOL WINAPI ResetEvent(HANDLE hEvent) {
  auto ev = LookupEvent(hEvent);
  if (ev == nullptr) return FALSE;
  if (!ev->writable()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  ev->state()->signalled.store(0);
  return TRUE;
}

VYRWIN32_API BOOL WINAPI VyrWin32NamedObjectExists(LPCSTR lpName) {
  if (lpName == nullptr || *lpName == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  vyrwin32::process::ObjectName object;
  DWORD error = ERROR_SUCCESS;
  if (!vyrwin32::process::ObjectFileName(lpName, &object, &error)) {
    SetLastError(error);
    return FALSE;
  }
  const std::string dir = vyrwin32::MachineSubdir("objects");
  if (dir.empty()) {
    SetLastError(vyrwin32::ErrorFromErrno(errno));
    return FALSE;
  }
  // A look, not an open: no folder lock (the answer may be out of date as soon as it is given,
  // whichever way it is made), no hold, no mapping.
  const int fd = open((dir + "/" + object.file).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  const bool exists =
      fd >= 0 && vyrwin32::process::Held(fd) && vyrwin32::process::HoldsName(fd, object.stored);
  if (fd >= 0) close(fd);
  SetLastError(exists ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
  return exists ? TRUE : FALSE;
}

VYRWIN32_API DWORD WINAPI VyrWin32NamedObjectPath(LPCSTR lpName, LPSTR lpBuffer, DWORD nSize) {
  if (lpName == nullptr || *lpName == '\0' || (lpBuffer == nullptr && nSize != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  DWORD error = ERROR_SUCCESS;
  const std::string path = vyrwin32::process::NamedObjectPath(lpName, &error);
  if (path.empty()) {
    SetLastError(error);
    return 0;
  }
  if (path.size() + 1 > nSize) return static_cast<DWORD>(path.size() + 1);
  memcpy(lpBuffer, path.c_str(), path.size() + 1);
  return static_cast<DWORD>(path.size());
}

}  // extern "C"
