// LookAtMountPoint: what is mounted on /mnt/hugefs and what the directory holds, read
// from /proc/self/mountinfo and the directory itself. Called by the machine state.
#include "machine/MountPoint.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

// Reads the mount on top of kHugefsMountPoint from /proc/self/mountinfo into *pView:
// each line is "id parent major:minor root mount-point options [tags] - type source
// super-options", later lines above earlier ones.
void ReadMountInfo(MountPointView* pView)
{
    FILE* fp = fopen("/proc/self/mountinfo", "re");
    if (fp == nullptr)
        return;
    char* szLine = nullptr;
    size_t nRoom = 0;
    while (getline(&szLine, &nRoom, fp) > 0) {
        unsigned int nMajor = 0;
        unsigned int nMinor = 0;
        char szDir[1024];
        if (sscanf(szLine, "%*d %*d %u:%u %*s %1023s", &nMajor, &nMinor, szDir) != 3 ||
            strcmp(szDir, kHugefsMountPoint) != 0)
            continue;
        const char* pDash = strstr(szLine, " - ");
        char szType[sizeof pView->szType] = "";
        char szSource[sizeof pView->szSource] = "";
        if (pDash == nullptr || sscanf(pDash + 3, "%63s %255s", szType, szSource) < 1)
            continue;
        pView->fMounted = 1;
        pView->nDev = makedev(nMajor, nMinor);
        pView->fHugetlbfs = strcmp(szType, "hugetlbfs") == 0;
        snprintf(pView->szType, sizeof pView->szType, "%s", szType);
        snprintf(pView->szSource, sizeof pView->szSource, "%s", szSource);
    }
    free(szLine);
    fclose(fp);
}

// True when the directory at szDir holds an entry other than "." and "..".
bool HasEntries(const char* szDir)
{
    DIR* pDir = opendir(szDir);
    if (pDir == nullptr)
        return true; // what cannot be looked into is not taken for empty
    bool fAny = false;
    while (const dirent* pEntry = readdir(pDir)) {
        if (strcmp(pEntry->d_name, ".") != 0 && strcmp(pEntry->d_name, "..") != 0) {
            fAny = true;
            break;
        }
    }
    closedir(pDir);
    return fAny;
}

} // namespace

void LookAtMountPoint(MountPointView* pView)
{
    *pView = {};
    struct stat st {};
    if (lstat(kHugefsMountPoint, &st) != 0)
        return;
    pView->fExists = 1;
    pView->fDirectory = S_ISDIR(st.st_mode);
    ReadMountInfo(pView);
    if (pView->fDirectory)
        pView->fHasEntries = HasEntries(kHugefsMountPoint);
}
