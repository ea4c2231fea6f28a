// run_self.h: running this program again as a child, for commands that are made of other
// commands (restart: stop, then start; stop-all: stop of each group).
#ifndef VYRCTL_RUN_SELF_H
#define VYRCTL_RUN_SELF_H

#include <string>
#include <vector>

namespace vyrctl {

// Runs /proc/self/exe with args (argv[0] "vyrctl") and waits for it; its exit status, or 128 +
// the signal that ended it. Standard output is flushed first, so that lines keep their order.
int RunSelf(const std::vector<std::string>& args);

}  // namespace vyrctl

#endif
