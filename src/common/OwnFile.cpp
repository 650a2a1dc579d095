// CreateOwnFile: a fresh file of our own under a predictable name, never one that another
// user put there and never through a link. Used by the logs and the backing files.
#include "common/OwnFile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int CreateOwnFile(const char* szPath, int nFlags, mode_t nMode)
{
    struct stat st {};
    char szWhy[96] = "";
    if (lstat(szPath, &st) == 0) {
        if (S_ISLNK(st.st_mode))
            snprintf(szWhy, sizeof szWhy, "a symbolic link is there");
        else if (!S_ISREG(st.st_mode))
            snprintf(szWhy, sizeof szWhy, "something other than a regular file is there");
        else if (st.st_uid != geteuid())
            snprintf(szWhy, sizeof szWhy, "a file of another user (uid %u) is there",
                     static_cast<unsigned>(st.st_uid));
        else if (unlink(szPath) != 0 && errno != ENOENT)
            return -1;  // errno tells why a file of our own could not be removed
    } else if (errno != ENOENT) {
        return -1;
    }
    if (szWhy[0] == '\0') {
        // O_EXCL with O_NOFOLLOW: whatever another process put at the name since the
        // look above, a link included, makes the open fail instead of being used.
        const int fd = open(szPath, nFlags | O_CREAT | O_EXCL | O_NOFOLLOW, nMode);
        if (fd >= 0)
            return fd;
        if (errno != EEXIST)
            return -1;
        snprintf(szWhy, sizeof szWhy, "another file took its name while it was being made");
    }
    printf("Error: Can't create %s: %s.\n", szPath, szWhy);
    return kFileRefused;
}
