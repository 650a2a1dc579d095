// ReadSmallFile, ReadSysctlNumber and WriteSysctlNumber: small files of /proc and /sys
// read, and numbers written, through open, read and write, so no operator text or shell
// is ever involved.
#include "common/Sysctl.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

bool ReadSmallFile(const char* szPath, char* szText, int nLen)
{
    const int fd = open(szPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t nRead = read(fd, szText, static_cast<size_t>(nLen - 1));
    close(fd);
    if (nRead < 0)
        return false;
    szText[nRead] = '\0';
    return true;
}

long long ReadSysctlNumber(const char* szPath)
{
    char szText[32];
    if (!ReadSmallFile(szPath, szText, sizeof szText) || szText[0] < '0' || szText[0] > '9')
        return -1;
    long long nValue = 0;
    for (const char* p = szText; *p >= '0' && *p <= '9'; ++p) {
        if (nValue > (LLONG_MAX - 9) / 10)
            return -1;
        nValue = nValue * 10 + (*p - '0');
    }
    return nValue;
}

bool WriteSysctlNumber(const char* szPath, long long nValue)
{
    char szValue[32];
    const int nLen = snprintf(szValue, sizeof szValue, "%lld\n", nValue);
    const int fd = open(szPath, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    errno = EIO;  // the reason left for a short write
    const bool fWritten = write(fd, szValue, static_cast<size_t>(nLen)) == nLen;
    const int err = errno;
    const bool fClosed = close(fd) == 0;
    if (!fWritten)
        errno = err;
    return fWritten && fClosed;
}
