// subsys_list.cpp: CVyrSubSysList, the version's subsystems in shutdown order.
#include <windows.h>

#include <string>

#include "VyrWin32Util.h"
#include "registry/product_tree.h"
#include "registry/text_helpers.h"

namespace {

// The product's standard subsystems, shut down from the highest number to the lowest.
const struct {
  const char* name;
  LONG order;
} kDefaultShutdownOrder[] = {
    {"Hub", 90},      {"Archive40", 80}, {"Store40", 75},  {"Link40", 70}, {"Lot40", 60},
    {"Notice40", 50}, {"Engine40", 40},  {"Bridge40", 30}, {"Poll40", 20},
};

}  // namespace

CVyrSubSysList::CVyrSubSysList(const std::string& version, const std::string& /*second*/) {
  InitListKey(vyr_tree::kSubSystems, version);
}

std::string CVyrSubSysList::OrderValueName() { return vyr_tree::kShutdownOrderValue; }

LONG CVyrSubSysList::DefaultOrderNum(const char* name) {
  if (name == nullptr) return -1;
  for (const auto& row : kDefaultShutdownOrder) {
    if (vyr_text::EqualNoCase(name, row.name)) return row.order;
  }
  return -1;
}
