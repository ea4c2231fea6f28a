// A membership library for the group-list tests, loaded as vyrntutil.dll. Its answers come from
// the environment:
//   VYR_MEMBERS_QUERY0, VYR_MEMBERS_QUERY1  comma-separated group names accepted by the first
//                                           and the second query ("*": every group)
//   VYR_MEMBER_ANSWER                       the number returned for an accepted group (1)
//   VYR_MEMBER_LOG                          a file that gets one line per call:
//                                           "<a> <name> <c> <query> <module file name>"
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef _WIN32
#define VYR_MEMBERSHIP_EXPORT __declspec(dllexport)
#else
#include <dlfcn.h>
#define VYR_MEMBERSHIP_EXPORT __attribute__((visibility("default")))
#endif

namespace {

bool Accepted(const std::string& list, const char* name) {
  std::string names = "," + list + ",";
  return names == ",*," || names.find(std::string(",") + name + ",") != std::string::npos;
}

// A variable of the process environment (which the library and the test share); empty when
// unset.
std::string Env(const char* name) {
  char value[4096];
  const DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
  return n > 0 && n < sizeof value ? std::string(value, n) : std::string();
}

// The file this module was loaded from.
std::string ModuleFile() {
#ifdef _WIN32
  HMODULE self = nullptr;
  char path[MAX_PATH + 1];
  if (GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCSTR>(&Accepted), &self) &&
      GetModuleFileNameA(self, path, sizeof path) > 0)
    return path;
#else
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&Accepted), &info) != 0 && info.dli_fname)
    return info.dli_fname;
#endif
  return "?";
}

}  // namespace

extern "C" VYR_MEMBERSHIP_EXPORT int VyrIsGroupMember(int a, const char* name, int c, int query) {
  const std::string log = Env("VYR_MEMBER_LOG");
  if (!log.empty()) {
    if (FILE* f = std::fopen(log.c_str(), "ab")) {
      std::fprintf(f, "%d %s %d %d %s\n", a, name, c, query, ModuleFile().c_str());
      std::fclose(f);
    }
  }
  if (!Accepted(Env(query == 0 ? "VYR_MEMBERS_QUERY0" : "VYR_MEMBERS_QUERY1"), name)) return 0;
  const std::string answer = Env("VYR_MEMBER_ANSWER");
  return !answer.empty() ? std::atoi(answer.c_str()) : 1;
}
