// known_rld_list.cpp: CVyrKnownRldList, the version's registered record-load files.
#include <windows.h>

#include <string>

#include "VyrWin32Util.h"

CVyrKnownRldList::CVyrKnownRldList() { InitListKey("Default\\Registered recload files", ""); }

CVyrKnownRldList::CVyrKnownRldList(const std::string& version, const std::string& /*second*/) {
  InitListKey("Default\\Registered recload files", version);
}
