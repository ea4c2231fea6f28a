// install_paths.cpp: what vyrctl finds beside its program.
#include "install_paths.h"

#include <limits.h>
#include <unistd.h>

namespace vyrctl {

// Finds the running program's folder through procfs and loads the message catalogue relative to
// it, falling back to the source tree's copy.
std::string ExecutableFolder() {
  char path[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return std::string();
  std::string text(path, static_cast<size_t>(n));
  return text.substr(0, text.find_last_of('/'));
}

std::shared_ptr<const vyrwin32::eventlog::MessageCatalog> ProductCatalog() {
  // The static initialiser runs once, so a null result is kept too.
  static const std::shared_ptr<const vyrwin32::eventlog::MessageCatalog> catalog = [] {
    auto installed = vyrwin32::eventlog::MessageCatalog::Load(
        ExecutableFolder() + "/../" VYRCTL_DATADIR "/vyrwin32util/VyrWin32Util.msg");
    return installed != nullptr ? installed
                                : vyrwin32::eventlog::MessageCatalog::Load(VYRCTL_SOURCE_CATALOG);
  }();
  return catalog;
}

}  // namespace vyrctl
