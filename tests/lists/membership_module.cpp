// A membership library for the group-list tests, loaded as vyrntutil.dll. Its answers come from
// the environment:
//   VYR_MEMBERS_QUERY0, VYR_MEMBERS_QUERY1  comma-separated group names accepted by the first
//                                           and the second query ("*": every group)
//   VYR_MEMBER_ANSWER                       the number returned for an accepted group (1)
//   VYR_MEMBER_LOG                          a file that gets one line per call:
//                                           "<a> <name> <c> <query> <module file name>"
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool Accepted(const char* list, const char* name) {
  if (list == nullptr) return false;
  std::string names = std::string(",") + list + ",";
  return names == ",*," || names.find(std::string(",") + name + ",") != std::string::npos;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int VyrIsGroupMember(int a, const char* name,
                                                                       int c, int query) {
  if (const char* log = std::getenv("VYR_MEMBER_LOG")) {
    Dl_info info;
    const char* module = "?";
    if (dladdr(reinterpret_cast<void*>(&VyrIsGroupMember), &info) != 0 && info.dli_fname)
      module = info.dli_fname;
    if (FILE* f = std::fopen(log, "a")) {
      std::fprintf(f, "%d %s %d %d %s\n", a, name, c, query, module);
      std::fclose(f);
    }
  }
  const char* accepted = std::getenv(query == 0 ? "VYR_MEMBERS_QUERY0" : "VYR_MEMBERS_QUERY1");
  if (!Accepted(accepted, name)) return 0;
  const char* answer = std::getenv("VYR_MEMBER_ANSWER");
  return answer != nullptr ? std::atoi(answer) : 1;
}
