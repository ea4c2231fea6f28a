// install_paths.h: where vyrctl finds what is installed beside it (the membership library,
// the message catalogue): relative to its own program, so that an installation works wherever
// its prefix is unpacked.
#ifndef VYRCTL_INSTALL_PATHS_H
#define VYRCTL_INSTALL_PATHS_H

#include <memory>
#include <string>

#include "advapi32/eventlog/message_catalog.h"

namespace vyrctl {

// The folder of the running program (/proc/self/exe); empty when it cannot be read.
std::string ExecutableFolder();

// The catalogue of the library's and the tools' own event ids: installed as
// <prefix>/share/vyrwin32util/VyrWin32Util.msg, in the build tree read from the source tree.
// Null when neither can be read. Loaded once.
std::shared_ptr<const vyrwin32::eventlog::MessageCatalog> ProductCatalog();

}  // namespace vyrctl

#endif
