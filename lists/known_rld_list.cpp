// known_rld_list.cpp: CVyrKnownRldList, the version's registered record-load files.
#include <windows.h>

#include <string>

#include "VyrWin32Util.h"
#include "registry/product_tree.h"

CVyrKnownRldList::CVyrKnownRldList() { InitListKey(vyr_tree::kRecloadFiles, ""); }

CVyrKnownRldList::CVyrKnownRldList(const std::string& version, const std::string& /*second*/) {
  InitListKey(vyr_tree::kRecloadFiles, version);
}
