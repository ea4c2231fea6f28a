// loader.cpp: modules. LoadLibraryExA, GetProcAddress and FreeLibrary on dlopen, and the
// bookkeeping behind the modules' entry points (DllMain).
//
// A module's HMODULE (and the HINSTANCE its DllMain receives) is its load address, as on
// Win32. The entry-point shim linked into each module calls VyrWin32ModuleAttach when the
// module is loaded and VyrWin32ModuleDetach when it goes; the calls to DllMain run under one
// process-wide loader lock, as Win32 serialises them.
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <vector>

#include "kernel32/base/base_internal.h"

namespace vyrwin32 {
namespace {

struct Attached {
  HINSTANCE instance;
  VYRWIN32_DLLMAIN entry;
};

struct Loader {
  std::recursive_mutex lock;  // held while any DllMain runs
  std::vector<Attached> modules;
};

Loader& TheLoader() {
  static Loader* l = new Loader;
  return *l;
}

// The modules loaded through LoadLibraryExA: load address -> dlopen handle and load count.
struct Loaded {
  void* handle;
  unsigned count;
};
std::mutex& LoadedLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::map<uintptr_t, Loaded>& LoadedModules() {
  static auto* m = new std::map<uintptr_t, Loaded>;
  return *m;
}

// Set while this thread is inside LoadLibraryExA / FreeLibrary, to tell the entry point
// whether the load is dynamic and to learn of a refused attach.
thread_local int t_loading = 0;
thread_local int t_freeing = 0;
thread_local unsigned t_refused = 0;

const char* ModuleName(HINSTANCE instance) {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(instance), &info) != 0 && info.dli_fname != nullptr)
    return info.dli_fname;
  return "(unknown module)";
}

uintptr_t BaseOfHandle(void* handle) {
  struct link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return 0;
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(map->l_ld), &info) == 0) return 0;
  return reinterpret_cast<uintptr_t>(info.dli_fbase);
}

}  // namespace

void RunThreadDetach() {
  Loader& l = TheLoader();
  std::lock_guard<std::recursive_mutex> lock(l.lock);
  std::vector<Attached> modules = l.modules;
  for (const Attached& m : modules) m.entry(m.instance, DLL_THREAD_DETACH, nullptr);
}

}  // namespace vyrwin32

using namespace vyrwin32;

extern "C" {

VYRWIN32_API BOOL VyrWin32ModuleAttach(HINSTANCE hinstDLL, VYRWIN32_DLLMAIN entry) {
  if (entry == nullptr) return TRUE;
  Loader& l = TheLoader();
  std::lock_guard<std::recursive_mutex> lock(l.lock);
  // lpvReserved: null for a load through LoadLibrary, non-null for one at process start.
  LPVOID reserved = t_loading > 0 ? nullptr : reinterpret_cast<LPVOID>(1);
  if (!entry(hinstDLL, DLL_PROCESS_ATTACH, reserved)) {
    ++t_refused;
    fprintf(stderr, "%s: DllMain refused DLL_PROCESS_ATTACH; the module failed to initialise\n",
            ModuleName(hinstDLL));
    return FALSE;
  }
  l.modules.push_back(Attached{hinstDLL, entry});
  return TRUE;
}

VYRWIN32_API void VyrWin32ModuleDetach(HINSTANCE hinstDLL, VYRWIN32_DLLMAIN entry) {
  if (entry == nullptr) return;
  Loader& l = TheLoader();
  std::lock_guard<std::recursive_mutex> lock(l.lock);
  for (auto it = l.modules.begin(); it != l.modules.end(); ++it) {
    if (it->instance == hinstDLL) {
      l.modules.erase(it);
      break;
    }
  }
  // lpvReserved: null for FreeLibrary, non-null when the process ends.
  entry(hinstDLL, DLL_PROCESS_DETACH, t_freeing > 0 ? nullptr : reinterpret_cast<LPVOID>(1));
}

VYRWIN32_API HMODULE WINAPI LoadLibraryExA(LPCSTR lpLibFileName, HANDLE hFile, DWORD dwFlags) {
  if (lpLibFileName == nullptr || lpLibFileName[0] == '\0' || hFile != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if ((dwFlags & (DONT_RESOLVE_DLL_REFERENCES | LOAD_LIBRARY_AS_DATAFILE |
                  LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE)) != 0) {
    SetLastError(ERROR_NOT_SUPPORTED);  // modules are only ever loaded to run here
    return nullptr;
  }
  std::string path = NativePath(lpLibFileName);
  // As on Win32, a file name without an extension means a ".dll"; a trailing '.' means none.
  std::string::size_type slash = path.find_last_of('/');
  std::string::size_type dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    path += ".dll";
  else if (dot == path.size() - 1)
    path.pop_back();

  unsigned refused_before = t_refused;
  ++t_loading;
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  --t_loading;
  if (handle == nullptr) {
    struct stat st;
    bool named_file = path.find('/') != std::string::npos;
    if (named_file && stat(path.c_str(), &st) == 0)
      SetLastError(S_ISREG(st.st_mode) ? ERROR_BAD_EXE_FORMAT : ERROR_ACCESS_DENIED);
    else if (named_file && errno == ENOTDIR)
      SetLastError(ERROR_PATH_NOT_FOUND);
    else
      SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  if (t_refused != refused_before) {
    // A DllMain of the module (or of a module it needs) refused: Win32 unloads it again,
    // and its entry point sees DLL_PROCESS_DETACH.
    ++t_freeing;
    dlclose(handle);
    --t_freeing;
    SetLastError(ERROR_DLL_INIT_FAILED);
    return nullptr;
  }
  uintptr_t base = BaseOfHandle(handle);
  if (base == 0) {
    dlclose(handle);
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(LoadedLock());
  auto& loaded = LoadedModules();
  auto it = loaded.find(base);
  if (it == loaded.end())
    loaded.emplace(base, Loaded{handle, 1});
  else
    ++it->second.count;  // dlopen counted it as well; FreeLibrary gives both back
  return reinterpret_cast<HMODULE>(base);
}

VYRWIN32_API HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName) {
  return LoadLibraryExA(lpLibFileName, nullptr, 0);
}

VYRWIN32_API FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  if (hModule == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // No module exports by ordinal here.
  if (reinterpret_cast<uintptr_t>(lpProcName) < 0x10000) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  uintptr_t base = reinterpret_cast<uintptr_t>(hModule);
  void* handle = nullptr;
  bool borrowed = false;
  {
    std::lock_guard<std::mutex> lock(LoadedLock());
    auto it = LoadedModules().find(base);
    if (it != LoadedModules().end()) handle = it->second.handle;
  }
  if (handle == nullptr) {
    // A module loaded some other way (for example the one whose DllMain got this HINSTANCE).
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(hModule), &info) != 0 &&
        reinterpret_cast<uintptr_t>(info.dli_fbase) == base && info.dli_fname != nullptr)
      handle = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    borrowed = true;
  }
  void* sym = dlsym(handle, lpProcName);
  // Only what the module itself defines counts, not what its dependencies bring along.
  Dl_info info;
  if (sym != nullptr &&
      (dladdr(sym, &info) == 0 || reinterpret_cast<uintptr_t>(info.dli_fbase) != base))
    sym = nullptr;
  if (borrowed) dlclose(handle);
  if (sym == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(sym);
}

VYRWIN32_API BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
  void* handle = nullptr;
  {
    std::lock_guard<std::mutex> lock(LoadedLock());
    auto& loaded = LoadedModules();
    auto it = loaded.find(reinterpret_cast<uintptr_t>(hLibModule));
    if (it == loaded.end()) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return FALSE;
    }
    handle = it->second.handle;
    if (--it->second.count == 0) loaded.erase(it);
  }
  ++t_freeing;
  dlclose(handle);
  --t_freeing;
  return TRUE;
}

VYRWIN32_API BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA lpVersionInformation) {
  if (lpVersionInformation == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD size = lpVersionInformation->dwOSVersionInfoSize;
  if (size != sizeof(OSVERSIONINFOA) && size != sizeof(OSVERSIONINFOEXA)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // What Win32 tells a program without a compatibility manifest: Windows 8 (6.2.9200).
  lpVersionInformation->dwMajorVersion = 6;
  lpVersionInformation->dwMinorVersion = 2;
  lpVersionInformation->dwBuildNumber = 9200;
  lpVersionInformation->dwPlatformId = VER_PLATFORM_WIN32_NT;
  memset(lpVersionInformation->szCSDVersion, 0, sizeof(lpVersionInformation->szCSDVersion));
  if (size == sizeof(OSVERSIONINFOEXA)) {
    auto* ex = reinterpret_cast<LPOSVERSIONINFOEXA>(lpVersionInformation);
    ex->wServicePackMajor = 0;
    ex->wServicePackMinor = 0;
    ex->wSuiteMask = 0;
    ex->wProductType = VER_NT_WORKSTATION;
    ex->wReserved = 0;
  }
  return TRUE;
}

}  // extern "C"
