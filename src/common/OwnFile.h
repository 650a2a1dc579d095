// CreateOwnFile: makes a file under a name other users may predict (the logs under /tmp,
// the backing files) so that what it opens is always a file it has just created itself.
// Called by the log initialisers and the pool's backing files.
#pragma once

#include <sys/types.h>

// CreateOwnFile's result when something is at the name that it will not use.
constexpr int kFileRefused = -2;

// Creates the regular file szPath afresh (O_CREAT | O_EXCL | O_NOFOLLOW, and nFlags, e.g.
// O_RDWR | O_CLOEXEC) with permission bits nMode, and returns its descriptor. A regular
// file of this process's user left at the name (by an earlier process of the same id) is
// removed first. A symbolic link, anything that is not a regular file, a file of
// another user, or a file that took the name while it was being made is never opened:
// then it prints "Error: Can't create %s: %s.\n" (the path and what is there) on
// standard output and returns kFileRefused. Any other failure returns -1 with errno set,
// and nothing printed, for the caller's own line.
int CreateOwnFile(const char* szPath, int nFlags, mode_t nMode);
