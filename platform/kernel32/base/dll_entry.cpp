// dll_entry.cpp: the entry-point shim a module built on the platform layer links.
//
// It does for the module what the Windows loader does for a DLL: DllMain gets
// DLL_PROCESS_ATTACH when the module is loaded (after the module's own static objects are
// built), DLL_THREAD_DETACH when a thread that used the platform layer ends, and
// DLL_PROCESS_DETACH when the module is unloaded or the process ends (before the module's
// static objects are destroyed). A FALSE answer to DLL_PROCESS_ATTACH is reported on standard
// error and makes LoadLibraryExA of the module fail with ERROR_DLL_INIT_FAILED.
#include <dlfcn.h>
#include <windows.h>

// The module's own DllMain (hidden, so each module finds its own); a module without one
// simply has no entry point.
extern "C" __attribute__((weak, visibility("hidden")))
BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID);

extern "C" int __cxa_atexit(void (*func)(void*), void* arg, void* dso);
extern "C" void* __dso_handle;

// Named by the link so that the archive member is always part of the module.
extern "C" __attribute__((visibility("hidden"), used)) const int vyrwin32_dllentry_anchor = 1;

namespace {

HINSTANCE ThisModule() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&ThisModule), &info) == 0) return nullptr;
  return static_cast<HINSTANCE>(info.dli_fbase);
}

void Detach(void*) { VyrWin32ModuleDetach(ThisModule(), &DllMain != nullptr ? &DllMain : nullptr); }

__attribute__((constructor)) void Attach() {
  VYRWIN32_DLLMAIN entry = &DllMain != nullptr ? &DllMain : nullptr;
  if (entry == nullptr) return;
  VyrWin32ModuleAttach(ThisModule(), entry);
  // Registered after the module's static objects, so it runs before their destructors, both
  // at dlclose and at exit.
  __cxa_atexit(Detach, nullptr, &__dso_handle);
}

}  // namespace
