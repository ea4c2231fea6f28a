// vyrntutil.cpp: VyrIsGroupMember from the operating system's group membership.
#include "vyrntutil.h"

#include <grp.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <vector>

namespace {

// The product group's Unix group: "quillmar-" and the name in lower case.
const char kGroupPrefix[] = "quillmar-";
// The Unix group of the operators of every group (second query).
const char kOperatorsGroup[] = "quillmar";

bool IsInUnixGroup(const std::string& name) {
  std::vector<char> buffer(16384);
  struct group entry;
  struct group* found = nullptr;
  if (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr)
    return false;
  if (getegid() == found->gr_gid) return true;
  const int count = getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  const int n = getgroups(count, groups.data());
  for (int i = 0; i < n; ++i)
    if (groups[static_cast<size_t>(i)] == found->gr_gid) return true;
  return false;
}

}  // namespace

extern "C" int VyrIsGroupMember(int, const char* group, int, int query) {
  if (group == nullptr || *group == '\0') return 0;
  if (geteuid() == 0) return 1;
  std::string name = kGroupPrefix;
  for (const char* p = group; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    // Unix group names are portable-filename characters.
    if (!(std::isalnum(c) || c == '_' || c == '-' || c == '.')) return 0;
    name += static_cast<char>(std::tolower(c));
  }
  if (IsInUnixGroup(name)) return 1;
  if (query == 1 && IsInUnixGroup(kOperatorsGroup)) return 1;
  return 0;
}
