// A module built on the platform layer, as a Windows DLL would be: it defines DllMain and
// writes what happens to it into the environment variable VYR_DLLMAIN_LOG (and to standard
// error when VYR_DLLMAIN_STDERR is set), as "<tag>:<event>;".
#include <stdio.h>
#include <windows.h>

#include <string>

namespace {

DWORD g_slot = TLS_OUT_OF_INDEXES;
HINSTANCE g_self = nullptr;

void Log(const std::string& what) {
  std::string entry = std::string(MODULE_TAG) + ":" + what + ";";
  char buf[8192];
  DWORD n = GetEnvironmentVariableA("VYR_DLLMAIN_LOG", buf, sizeof buf);
  std::string log = n > 0 && n < sizeof buf ? std::string(buf, n) : std::string();
  SetEnvironmentVariableA("VYR_DLLMAIN_LOG", (log + entry).c_str());
  if (GetEnvironmentVariableA("VYR_DLLMAIN_STDERR", buf, sizeof buf) > 0) {
    fputs(entry.c_str(), stderr);
    fflush(stderr);
  }
}

// Built before DllMain's attach and destroyed after its detach, as the C runtime of a
// Windows DLL does.
struct StaticOrder {
  StaticOrder() { Log("ctor"); }
  ~StaticOrder() { Log("dtor"); }
} g_order;

}  // namespace

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      g_self = instance;
      g_slot = TlsAlloc();
      Log(reserved != nullptr ? "attach-static" : "attach-dynamic");
#ifdef REFUSE_ATTACH
      return FALSE;
#else
      return g_slot != TLS_OUT_OF_INDEXES;
#endif
    case DLL_THREAD_DETACH:
      // The thread's slots still hold their values here.
      Log("thread-detach=" + std::to_string(reinterpret_cast<uintptr_t>(TlsGetValue(g_slot))));
      TlsSetValue(g_slot, nullptr);
      return TRUE;
    case DLL_PROCESS_DETACH:
      TlsFree(g_slot);
      Log(reserved != nullptr ? "detach-exit" : "detach-free");
      return TRUE;
    default:
      return TRUE;
  }
}

extern "C" __attribute__((visibility("default"))) void RememberOnThread(uintptr_t value) {
  TlsSetValue(g_slot, reinterpret_cast<LPVOID>(value));
}

extern "C" __attribute__((visibility("default"))) HINSTANCE ModuleInstance() { return g_self; }
