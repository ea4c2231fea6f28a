// own_links.h: opening a file to write it without following another account's links.
//
// A process that writes a file at a path someone else can change (a task's redirect file in a
// group folder another account controls, say) could be sent through a symbolic link to a file
// it alone may write. OpenOwnLinks opens the path as open(2) does but follows a symbolic link
// (in any component of the path) only when the link belongs to the caller or to root, like
// Linux's fs.protected_symlinks does in world-writable sticky folders, here everywhere. The
// walk is free of races: each component is opened relative to the folder before it, and a
// link's text is read from the link that was checked.
//
// Internal to libvyrwin32.so.
#ifndef VYRWIN32_CORE_OWN_LINKS_H
#define VYRWIN32_CORE_OWN_LINKS_H

#include <sys/types.h>

#include <string>

namespace vyrwin32 {

// open(path, flags, mode) refusing links of other accounts: -1 with errno EACCES for such a
// link, else open's own result and errno.
int OpenOwnLinks(const std::string& path, int flags, mode_t mode);

}  // namespace vyrwin32

#endif
