// getlpagesize, config_hugefs and cleanup: the large page size from /proc/meminfo and
// the hugetlbfs mount at /mnt/hugefs with the huge page count it needs.
// Called by DriverMain in the parent, before any child exists and after the last one.
#include "driver/HugeFs.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/Sysctl.h"

long long nSavedHugePages = -1;

namespace {

// The process that mounted /mnt/hugefs and has not run cleanup yet; 0 when none. A
// parent that ends early (a failing command) runs cleanup at exit through this, so the
// huge pages it asked for are not left reserved; children inherit the handler but
// never match.
pid_t nHugeFsOwner = 0;
bool fCleanupAtExit = false;  // the exit handler is registered

void CleanupAtExit()
{
    if (nHugeFsOwner != 0 && nHugeFsOwner == getpid())
        cleanup();
}

constexpr const char* kMountPoint = "/mnt/hugefs";
constexpr const char* kHugePagesPath = "/proc/sys/vm/nr_hugepages";
constexpr long long kHugePagesWanted = 9999999;  // as many as the kernel can give
constexpr int kTokenLen = 64;                          // any /proc/meminfo token fits

bool IsSpace(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Reads the next white-space separated token of fp into szToken (at most kTokenLen - 1
// characters kept, the rest of a longer token read and dropped). Returns false at the
// end of the file when no token was left.
bool ReadToken(FILE* fp, char (&szToken)[kTokenLen])
{
    int c = fgetc(fp);
    while (c != EOF && IsSpace(c))
        c = fgetc(fp);
    if (c == EOF)
        return false;
    int nLen = 0;
    while (c != EOF && !IsSpace(c)) {
        if (nLen < kTokenLen - 1)
            szToken[nLen++] = static_cast<char>(c);
        c = fgetc(fp);
    }
    szToken[nLen] = '\0';
    return true;
}

// The positive number made by the leading digits of szText, or -1 when there are no
// leading digits, the number is 0 (no usable page size) or it does not fit in an int.
int LeadingPositiveNumber(const char* szText)
{
    long long nValue = 0;
    int nDigits = 0;
    for (const char* p = szText; *p >= '0' && *p <= '9'; ++p, ++nDigits) {
        nValue = nValue * 10 + (*p - '0');
        if (nValue > INT_MAX)
            return -1;
    }
    if (nDigits == 0 || nValue == 0)
        return -1;
    return static_cast<int>(nValue);
}

// nftw callback that removes each entry, children before their directory.
int RemoveEntry(const char* szPath, const struct stat*, int nType, struct FTW*)
{
    (void)(nType == FTW_DP ? rmdir(szPath) : unlink(szPath));  // best effort, like rm -rf
    return 0;
}

}  // namespace

int GetLargePageSizeFrom(const char* szPath)
{
    FILE* fp = fopen(szPath, "r");
    if (fp == nullptr) {
        puts("Error: Can't open meminfo file");
        return -1;
    }
    char szPrev[kTokenLen] = {};
    char szToken[kTokenLen] = {};
    int nResult = -1;
    while (ReadToken(fp, szToken)) {
        if (strncmp(szPrev, "Hugepagesize", 12) == 0) {
            nResult = LeadingPositiveNumber(szToken);
            break;
        }
        memcpy(szPrev, szToken, sizeof szPrev);
    }
    fclose(fp);
    return nResult;
}

int getlpagesize()
{
    return GetLargePageSizeFrom("/proc/meminfo");
}

int config_hugefs()
{
    // The same as mkdir -p: an existing directory is fine, and a missing one makes the
    // mount below fail, which is reported there.
    (void)mkdir("/mnt", 0755);
    (void)mkdir(kMountPoint, 0755);
    if (mount("none", kMountPoint, "hugetlbfs", MS_SYNCHRONOUS, nullptr) != 0)
        return -1;
    nHugeFsOwner = getpid();
    if (!fCleanupAtExit)
        fCleanupAtExit = atexit(CleanupAtExit) == 0;
    // Remembered so that cleanup can give the huge pages back to the machine.
    nSavedHugePages = ReadSysctlNumber(kHugePagesPath);
    // Not looked at: a count the kernel refuses changes nothing the run depends on.
    (void)WriteSysctlNumber(kHugePagesPath, kHugePagesWanted);
    return 0;
}

void cleanup()
{
    nHugeFsOwner = 0;
    if (umount2(kMountPoint, MNT_FORCE) != 0)
        return;
    (void)nftw(kMountPoint, RemoveEntry, 16,
               FTW_DEPTH | FTW_PHYS | FTW_MOUNT);  // best effort, like rm -rf
    if (nSavedHugePages >= 0) {
        (void)WriteSysctlNumber(kHugePagesPath, nSavedHugePages);  // best effort, as above
        nSavedHugePages = -1;
    }
}
