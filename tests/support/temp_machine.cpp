// temp_machine.cpp: a fresh machine for one test.
#include "support/temp_machine.h"

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#ifndef _WIN32
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#endif

#include "support/event_log_reader.h"

namespace vyrtest {

namespace {

#ifdef _WIN32
// The keys the library reads, each saved below kSavedKeys, cleared for the test and restored.
struct SavedKey {
  HKEY root;
  const char* path;
};
// The index of an entry names its saved copy: entry 2 of slot 0 lies in "...\Saved\0\2". A new
// order would make a save left by an earlier run go back to the wrong key.
const SavedKey kClearedKeys[] = {
    {HKEY_LOCAL_MACHINE, "Software\\OrvekSoft"},
    {HKEY_CURRENT_USER, "Software\\OrvekSoft"},
    {HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\Session Manager\\Environment"},
    {HKEY_CURRENT_USER, "Environment"},
};
const char kSavedKeys[] = "Software\\VyrWin32UtilTests\\Saved";

HKEY OpenOrCreate(HKEY root, const std::string& path) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return nullptr;
  return key;
}

bool KeyPresent(HKEY root, const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// Machines alive in this process: each nested one saves below a slot of its own.
int g_depth = 0;

std::string Slot(int depth) { return std::string(kSavedKeys) + "\\" + std::to_string(depth); }

// Puts back what SaveAndClearKeys saved in the slot, and removes the slot; a no-op when there
// is no such slot.
void RestoreKeys(const std::string& slot) {
  // Without this check, a slot that was never made would look like one in which no key had
  // existed, and the loop would delete the real keys.
  if (!KeyPresent(HKEY_CURRENT_USER, slot)) return;
  for (size_t i = 0; i < std::size(kClearedKeys); ++i) {
    const std::string saved = slot + "\\" + std::to_string(i);
    const SavedKey& k = kClearedKeys[i];
    HKEY from = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, saved.c_str(), 0, KEY_READ, &from) != ERROR_SUCCESS) {
      RegDeleteTreeA(k.root, k.path);  // it did not exist before the test
      continue;
    }
    if (HKEY to = OpenOrCreate(k.root, k.path)) {
      // The null subkey empties the key but leaves the key itself. RegCopyTreeA merges into what
      // is there, so values the test added would otherwise survive the restore.
      RegDeleteTreeA(to, nullptr);
      RegCopyTreeA(from, nullptr, to);
      RegCloseKey(to);
    }
    RegCloseKey(from);
  }
  // The slot goes last: if the process dies during the loop, slot 0 is still there for
  // RecoverLeftovers to restore again.
  RegDeleteTreeA(HKEY_CURRENT_USER, slot.c_str());
}

void SaveAndClearKeys(const std::string& slot) {
  // The slot's key marks a save in place, also when none of the keys existed.
  if (HKEY marker = OpenOrCreate(HKEY_CURRENT_USER, slot)) RegCloseKey(marker);
  for (size_t i = 0; i < std::size(kClearedKeys); ++i) {
    const SavedKey& k = kClearedKeys[i];
    HKEY from = nullptr;
    // A missing key leaves a gap in the slot's numbers, which RestoreKeys reads as "did not exist
    // before the test".
    if (RegOpenKeyExA(k.root, k.path, 0, KEY_ALL_ACCESS, &from) != ERROR_SUCCESS) continue;
    if (HKEY to = OpenOrCreate(HKEY_CURRENT_USER, slot + "\\" + std::to_string(i))) {
      if (RegCopyTreeA(from, nullptr, to) == ERROR_SUCCESS) RegDeleteTreeA(from, nullptr);
      RegCloseKey(to);
    }
    RegCloseKey(from);
  }
}

// A test that crashed left its saves behind: the outermost holds the machine as it was.
void RecoverLeftovers() {
  RestoreKeys(Slot(0));
  // Deeper slots are dropped unrestored, since they hold only what an enclosing test machine
  // contained.
  RegDeleteTreeA(HKEY_CURRENT_USER, kSavedKeys);
}
#endif

}  // namespace

namespace {

// The machine folders alive in this process, with the process that made each. A test that
// ends its process with exit() (a death test's child, which builds its own fixture) never
// runs the destructor: the folders it made are removed when it exits. A forked child leaves
// its parent's folders alone.
struct LiveRoots {
  std::mutex mutex;
  std::map<std::string, DWORD> roots;
};
LiveRoots& Live() {
  // Never deleted, so the map still exists when the exit handler runs, whatever the order in which
  // statics are destroyed.
  static LiveRoots* live = new LiveRoots;
  return *live;
}

void RemoveOwnRootsAtExit() {
  if (HasEnv("VYRTEST_KEEP")) return;
  LiveRoots& live = Live();
  std::lock_guard<std::mutex> lock(live.mutex);
  for (const auto& [root, pid] : live.roots)
    if (pid == GetCurrentProcessId()) RemoveTree(root);
}

void Track(const std::string& root) {
  static std::once_flag registered;
  // A forked child inherits both the flag and the registered handler, so its own exit() also runs
  // RemoveOwnRootsAtExit; the process id stored with each folder tells whose it is.
  std::call_once(registered, [] { atexit(RemoveOwnRootsAtExit); });
  LiveRoots& live = Live();
  std::lock_guard<std::mutex> lock(live.mutex);
  live.roots[root] = GetCurrentProcessId();
}

void Untrack(const std::string& root) {
  LiveRoots& live = Live();
  std::lock_guard<std::mutex> lock(live.mutex);
  live.roots.erase(root);
}

}  // namespace

// The folder comes first: when it cannot be made the constructor throws, no destructor runs, and
// neither the keys nor VYRWIN32_ROOT have been touched.
TempMachine::TempMachine() {
#ifdef _WIN32
  char temp[MAX_PATH + 1];
  const DWORD n = GetTempPathA(sizeof temp, temp);
  if (n == 0 || n > MAX_PATH) throw std::runtime_error("GetTempPathA failed");
  // Only a name already taken is retried, with the next attempt number; any other error throws at
  // once.
  for (unsigned attempt = 0;; ++attempt) {
    root_ = std::string(temp) + "vyrtest." + std::to_string(GetCurrentProcessId()) + "." +
            std::to_string(GetTickCount()) + "." + std::to_string(attempt);
    if (CreateDirectoryA(root_.c_str(), nullptr)) break;
    if (GetLastError() != ERROR_ALREADY_EXISTS || attempt > 100)
      throw std::runtime_error("CreateDirectoryA failed");
  }
  // Only for the outermost machine: a nested one would restore and delete slot 0 while the outer
  // machine still needs it.
  if (g_depth == 0) RecoverLeftovers();
  saved_keys_ = Slot(g_depth++);
  SaveAndClearKeys(saved_keys_);
  StartRecordingEvents();
  CreateDirectoryA(scratch().c_str(), nullptr);
#else
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/vyrtest.XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so afterwards pattern holds the real folder name.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  // Kept apart from the value, so that the destructor can tell a variable that was empty from one
  // that was unset.
  had_root_ = HasEnv("VYRWIN32_ROOT");
  if (had_root_) saved_root_ = GetEnv("VYRWIN32_ROOT");
  SetEnv("VYRWIN32_ROOT", root_);
  mkdir(scratch().c_str(), 0755);
#endif
  Track(root_);
}

TempMachine::~TempMachine() {
#ifdef _WIN32
  ClearRecordedEvents();
  RestoreKeys(saved_keys_);
  --g_depth;
#else
  if (had_root_)
    SetEnv("VYRWIN32_ROOT", saved_root_);
  else
    UnsetEnv("VYRWIN32_ROOT");
#endif
  Untrack(root_);
  if (!HasEnv("VYRTEST_KEEP")) RemoveTree(root_);
}

bool UnderWine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  // Wine's ntdll exports this function; the one of Windows does not.
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

bool HasEnv(const char* name) {
  char c;
  // An empty variable also returns 0 and may leave the last error alone, so an old
  // ERROR_ENVVAR_NOT_FOUND would make it look unset.
  SetLastError(ERROR_SUCCESS);
  return GetEnvironmentVariableA(name, &c, 1) != 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
}

std::string GetEnv(const char* name) {
  std::string value(256, '\0');
  for (;;) {
    const DWORD n = GetEnvironmentVariableA(name, value.data(), static_cast<DWORD>(value.size()));
    // On success n is the length without the terminating zero; when the buffer is too small it is
    // the size needed with it. A value of 300 characters gives 301, and the second call then
    // returns 300. It loops because the value may grow between calls.
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);
  }
}

void SetEnv(const char* name, const std::string& value) {
  SetEnvironmentVariableA(name, value.c_str());
}

void UnsetEnv(const char* name) { SetEnvironmentVariableA(name, nullptr); }

void SleepMs(unsigned milliseconds) { Sleep(milliseconds); }

void RemoveTree(const std::string& path) {
  // With an error code, a missing path or a file still in use does not throw, which the destructor
  // and the exit handler rely on.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool WriteFileText(const std::string& path, const std::string& text) {
  // Binary mode keeps Windows from turning line feeds into CR LF, so sizes and offsets match the
  // text given.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

int64_t FileSize(const std::string& path) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return -1;
  DWORD high = 0;
  const DWORD low = GetFileSize(file, &high);
  // Read before CloseHandle can change it. A low half of 0xFFFFFFFF can belong to a real size, so
  // only the error tells failure from success.
  const DWORD error = GetLastError();
  CloseHandle(file);
  if (low == INVALID_FILE_SIZE && error != NO_ERROR) return -1;
  return (static_cast<int64_t>(high) << 32) | low;
}

std::string ReadFileAt(const std::string& path, uint64_t offset, size_t n) {
  std::ifstream in(path, std::ios::binary);
  if (!in.seekg(static_cast<std::streamoff>(offset))) return std::string();
  std::string text(n, '\0');
  in.read(text.data(), static_cast<std::streamsize>(n));
  // Cuts the text to what was read: 5 bytes asked at offset 7 of a 10-byte file give 3.
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

std::string FullPath(const std::string& path) {
#ifdef _WIN32
  char full[MAX_PATH + 1];
  const DWORD n = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
  // A buffer too small returns the size needed, which the upper bound rejects. Unlike realpath
  // below, this call does not require the path to exist.
  return n > 0 && n < sizeof full ? std::string(full, n) : std::string();
#else
  char full[PATH_MAX];
  return realpath(path.c_str(), full) != nullptr ? std::string(full) : std::string();
#endif
}

bool PathExists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string ProgramName(const std::string& path) {
#ifdef _WIN32
  return path + ".exe";
#else
  return path;
#endif
}

}  // namespace vyrtest
