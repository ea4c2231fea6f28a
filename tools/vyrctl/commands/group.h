// group.h: a version's groups as vyrctl makes them: a key below the version key with a
// "GroupID" value (the group's number as decimal text, REG_SZ), as the group list and the
// group id lookup read it.
#ifndef VYRCTL_GROUP_H
#define VYRCTL_GROUP_H

#include <string>

#include "common.h"

namespace vyrctl {

// The maker's setup key, below HKEY_LOCAL_MACHINE: "ORVEKCOMMON" names the folder of the
// membership library.
inline constexpr char kSetupKeyPath[] = "SOFTWARE\\OrvekSoft\\Setup";

// The smallest group number above every number in use among the version's groups (1 for none).
long NextGroupId(const std::string& version);

// Writes the group's "GroupID" (creating the key when missing).
void WriteGroupId(const Group& group, long id);

// When the maker's Setup key names no common-files folder, records the folder the membership
// library (vyrntutil.dll) is installed in as "ORVEKCOMMON", as the product's installer does;
// returns the folder recorded, empty when nothing was written (already set, or not installed).
std::string RecordMembershipFolder();

}  // namespace vyrctl

#endif
