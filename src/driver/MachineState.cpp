// JoinLargePages, RaiseMapCount and LeaveMachineState: the state file shared by all runs
// of the tool on this machine, which records the values of the settings the runs change
// and the runs alive that need them. Called by config_hugefs and cleanup (parent), the
// pool's growth and PAGESIZE (children).
//
// The file holds one record per line:
//   hugepages <n>          nr_hugepages as the first -L run found it
//   mapcount <n>           max_map_count as the first run that raised it found it
//   mount <path>           the hugetlbfs mount the runs made
//   run <pid> <start> <L>  a run alive: its parent's id and start time (clock ticks after
//                          boot, so a reused id is not taken for it), L = 1 with -L
// Every change is made under an exclusive flock of the file, read whole and written
// whole; a run whose process is gone is dropped by the next run that takes the lock.
#include "driver/MachineState.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/ProcState.h"
#include "common/Sysctl.h"
#include "driver/HugeFs.h"

namespace {

constexpr const char* kDefaultStateDir = "/run/pagestress";
constexpr const char* kStateName = "state";
constexpr const char* kMountPoint = "/mnt/hugefs";
constexpr const char* kHugePagesPath = "/proc/sys/vm/nr_hugepages";
constexpr const char* kMapCountPath = "/proc/sys/vm/max_map_count";
constexpr long long kHugePagesWanted = 9999999;  // as many as the kernel can give
constexpr int kMaxRuns = 64;                      // runs alive at once that the file keeps
constexpr int kStateBytes = 8192;                 // more than kMaxRuns lines and the rest

struct RunRecord {
    long long nPid;
    long long nStart;
    int fLarge;
};

// The file's content. A value of -1 means the record is absent.
struct State {
    long long nHugePages;
    long long nMapCount;
    int fMounted;
    RunRecord runs[kMaxRuns];
    int nRuns;
};

// The process id that stands for this run: the parent's. A unit test, which has no
// parent of the tool, stands for itself.
long long ThisRun() { return nRunPid != 0 ? nRunPid : getpid(); }

// The start time of process nPid (field 22 of /proc/<pid>/stat), or -1 when it is gone.
long long StartTimeOf(long long nPid)
{
    char szPath[64];
    snprintf(szPath, sizeof szPath, "/proc/%lld/stat", nPid);
    char szStat[1024];
    if (!ReadSmallFile(szPath, szStat, sizeof szStat))
        return -1;
    // The name in parentheses may hold blanks; the fields are counted after its end.
    const char* p = strrchr(szStat, ')');
    if (p == nullptr)
        return -1;
    int nField = 2;
    while (*p != '\0' && nField < 22) {
        if (*p == ' ')
            ++nField;
        ++p;
    }
    return nField == 22 ? atoll(p) : -1;
}

bool RunAlive(const RunRecord& run)
{
    return run.nStart >= 0 && StartTimeOf(run.nPid) == run.nStart;
}

void ParseState(const char* szText, State* pState)
{
    *pState = {-1, -1, 0, {}, 0};
    const char* p = szText;
    while (*p != '\0') {
        long long a = 0;
        long long b = 0;
        int c = 0;
        if (sscanf(p, "hugepages %lld", &a) == 1) {
            pState->nHugePages = a;
        } else if (sscanf(p, "mapcount %lld", &a) == 1) {
            pState->nMapCount = a;
        } else if (strncmp(p, "mount ", 6) == 0) {
            pState->fMounted = 1;
        } else if (sscanf(p, "run %lld %lld %d", &a, &b, &c) == 3 && pState->nRuns < kMaxRuns) {
            pState->runs[pState->nRuns++] = {a, b, c};
        }
        const char* pEnd = strchr(p, '\n');
        if (pEnd == nullptr)
            break;
        p = pEnd + 1;
    }
}

int FormatState(const State& state, char* szText, size_t nSize)
{
    int n = 0;
    auto add = [&](int nAdded) {
        if (nAdded > 0 && static_cast<size_t>(n + nAdded) < nSize)
            n += nAdded;
    };
    if (state.nHugePages >= 0)
        add(snprintf(szText + n, nSize - n, "hugepages %lld\n", state.nHugePages));
    if (state.nMapCount >= 0)
        add(snprintf(szText + n, nSize - n, "mapcount %lld\n", state.nMapCount));
    if (state.fMounted)
        add(snprintf(szText + n, nSize - n, "mount %s\n", kMountPoint));
    for (int i = 0; i < state.nRuns; ++i) {
        const RunRecord& r = state.runs[i];
        add(snprintf(szText + n, nSize - n, "run %lld %lld %d\n", r.nPid, r.nStart, r.fLarge));
    }
    return n;
}

// Drops the runs whose process is gone, and this run's own record when fDropSelf.
void PruneRuns(State* pState, bool fDropSelf)
{
    int nKept = 0;
    for (int i = 0; i < pState->nRuns; ++i) {
        const RunRecord& r = pState->runs[i];
        if (!RunAlive(r) || (fDropSelf && r.nPid == ThisRun()))
            continue;
        pState->runs[nKept++] = r;
    }
    pState->nRuns = nKept;
}

RunRecord* FindSelf(State* pState)
{
    for (int i = 0; i < pState->nRuns; ++i) {
        if (pState->runs[i].nPid == ThisRun())
            return &pState->runs[i];
    }
    return nullptr;
}

// Adds this run's record (or marks it as a user of large pages).
void AddSelf(State* pState, int fLarge)
{
    if (RunRecord* pSelf = FindSelf(pState)) {
        pSelf->fLarge = pSelf->fLarge || fLarge;
        return;
    }
    if (pState->nRuns < kMaxRuns)
        pState->runs[pState->nRuns++] = {ThisRun(), StartTimeOf(ThisRun()), fLarge};
}

bool AnyLargeRun(const State& state)
{
    for (int i = 0; i < state.nRuns; ++i) {
        if (state.runs[i].fLarge)
            return true;
    }
    return false;
}

// The state file, open and locked. fd is -1 when it is missing (and not to be made)
// or cannot be used safely.
struct Locked {
    int fd;
    int dirFd;
    State state;
};

// Opens the state directory, making it when fCreate; refuses anything but a directory
// of our user that no one else may write into.
int OpenStateDir(bool fCreate)
{
    if (fCreate)
        (void)mkdir(StateDir(), 0700);  // an existing one is checked below
    const int dirFd = open(StateDir(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0)
        return -1;
    struct stat st {};
    if (fstat(dirFd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 022) != 0) {
        close(dirFd);
        errno = EPERM;
        return -1;
    }
    return dirFd;
}

// Opens and locks the state file and reads it. The last run to leave removes the file
// while holding the lock, so a file found removed after the lock was taken is opened
// again.
Locked LockState(bool fCreate)
{
    Locked locked = {-1, -1, {-1, -1, 0, {}, 0}};
    locked.dirFd = OpenStateDir(fCreate);
    if (locked.dirFd < 0)
        return locked;
    for (int nTry = 0; nTry < 100; ++nTry) {
        const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (fCreate ? O_CREAT : 0);
        const int fd = openat(locked.dirFd, kStateName, flags, 0600);
        if (fd < 0)
            break;
        while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        struct stat stOpen {};
        struct stat stNow {};
        if (fstat(fd, &stOpen) == 0 && fstatat(locked.dirFd, kStateName, &stNow,
                                                AT_SYMLINK_NOFOLLOW) == 0 &&
            stOpen.st_ino == stNow.st_ino && S_ISREG(stOpen.st_mode)) {
            char szText[kStateBytes];
            const ssize_t n = pread(fd, szText, sizeof szText - 1, 0);
            szText[n > 0 ? n : 0] = '\0';
            ParseState(szText, &locked.state);
            locked.fd = fd;
            return locked;
        }
        close(fd);  // removed meanwhile by the last run to leave: open the new one
    }
    close(locked.dirFd);
    locked.dirFd = -1;
    return locked;
}

// Writes the state back (or removes the file when nothing is left in it) and unlocks.
void UnlockState(Locked* pLocked)
{
    if (pLocked->fd < 0)
        return;
    const State& s = pLocked->state;
    if (s.nRuns == 0 && s.nHugePages < 0 && s.nMapCount < 0 && !s.fMounted) {
        (void)unlinkat(pLocked->dirFd, kStateName, 0);  // a second remover finds it gone
    } else {
        char szText[kStateBytes];
        const int n = FormatState(s, szText, sizeof szText);
        // A short write leaves a shorter file; the next reader takes what it finds.
        (void)ftruncate(pLocked->fd, 0);
        (void)pwrite(pLocked->fd, szText, static_cast<size_t>(n), 0);
    }
    close(pLocked->fd);  // releases the lock
    close(pLocked->dirFd);
    pLocked->fd = -1;
}

// True when a hugetlbfs file system is mounted at kMountPoint.
bool HugetlbfsMounted()
{
    FILE* fp = fopen("/proc/self/mounts", "re");
    if (fp == nullptr)
        return false;
    char szLine[1024];
    bool fFound = false;
    while (!fFound && fgets(szLine, sizeof szLine, fp) != nullptr) {
        char szDev[256];
        char szDir[256];
        char szType[64];
        if (sscanf(szLine, "%255s %255s %63s", szDev, szDir, szType) == 3)
            fFound = strcmp(szDir, kMountPoint) == 0 && strcmp(szType, "hugetlbfs") == 0;
    }
    fclose(fp);
    return fFound;
}

// nftw callback that removes each entry, children before their directory.
int RemoveEntry(const char* szPath, const struct stat*, int nType, struct FTW*)
{
    (void)(nType == FTW_DP ? rmdir(szPath) : unlink(szPath));  // best effort, like rm -rf
    return 0;
}

// Unmounts the runs' mount and removes the mount point; gives back the huge pages.
void PutBackLargePages(State* pState)
{
    if (pState->fMounted) {
        if (umount2(kMountPoint, MNT_FORCE) == 0 || !HugetlbfsMounted()) {
            (void)nftw(kMountPoint, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
            pState->fMounted = 0;
        }
    }
    // Pages still in use (a mount that could not be removed) are given back by the
    // kernel once they are freed.
    if (pState->nHugePages >= 0) {
        (void)WriteSysctlNumber(kHugePagesPath, pState->nHugePages);
        pState->nHugePages = -1;
    }
}

}  // namespace

const char* StateDir()
{
    const char* szDir = getenv("PAGESTRESS_STATE_DIR");
    return szDir != nullptr && szDir[0] != '\0' ? szDir : kDefaultStateDir;
}

int JoinLargePages()
{
    Locked locked = LockState(true);
    State& s = locked.state;
    PruneRuns(&s, false);
    // The mount of a run alive, or one that a killed run left, is used as it is; the
    // first run finds none and makes it.
    if (!(s.fMounted && HugetlbfsMounted())) {
        // The same as mkdir -p: an existing directory is fine, and a missing one makes
        // the mount fail.
        (void)mkdir("/mnt", 0755);
        (void)mkdir(kMountPoint, 0755);
        if (mount("none", kMountPoint, "hugetlbfs", MS_SYNCHRONOUS, nullptr) != 0) {
            const int err = errno;
            UnlockState(&locked);
            errno = err;
            return -1;
        }
        s.fMounted = 1;
    }
    AddSelf(&s, 1);
    if (s.nHugePages < 0)
        s.nHugePages = ReadSysctlNumber(kHugePagesPath);
    // Not looked at: a count the kernel refuses changes nothing the run depends on.
    (void)WriteSysctlNumber(kHugePagesPath, kHugePagesWanted);
    UnlockState(&locked);
    return 0;
}

int RaiseMapCount(long long nNeeded)
{
    const long long nNow = ReadSysctlNumber(kMapCountPath);
    // Enough already, and no run raised it: nothing to record.
    struct stat st {};
    char szPath[1024];
    snprintf(szPath, sizeof szPath, "%s/%s", StateDir(), kStateName);
    if (nNow >= nNeeded && stat(szPath, &st) != 0)
        return 0;
    Locked locked = LockState(true);
    State& s = locked.state;
    PruneRuns(&s, false);
    const long long nFound = s.nMapCount >= 0 ? s.nMapCount : nNow;
    if (nNeeded > nFound)
        AddSelf(&s, 0);
    int nResult = 0;
    if (nNow < nNeeded) {
        if (s.nMapCount < 0)
            s.nMapCount = nNow;
        if (!WriteSysctlNumber(kMapCountPath, nNeeded))
            nResult = -1;
    }
    const int err = errno;
    UnlockState(&locked);
    errno = err;
    return nResult;
}

void LeaveMachineState()
{
    if (fIsSpawned != 0)
        return;
    Locked locked = LockState(false);
    if (locked.fd < 0)
        return;
    State& s = locked.state;
    PruneRuns(&s, true);
    if (!AnyLargeRun(s))
        PutBackLargePages(&s);
    if (s.nRuns == 0 && s.nMapCount >= 0) {
        (void)WriteSysctlNumber(kMapCountPath, s.nMapCount);
        s.nMapCount = -1;
    }
    UnlockState(&locked);
}

namespace {

// A number from the sysfs directory of huge pages of nPageKB, or -1.
long long HugePagesValue(long long nPageKB, const char* szName)
{
    char szPath[128];
    snprintf(szPath, sizeof szPath, "/sys/kernel/mm/hugepages/hugepages-%lldkB/%s", nPageKB,
             szName);
    return ReadSysctlNumber(szPath);
}

// Huge pages of nPageKB that are free and not promised to a mapping already.
long long AvailableHugePages(long long nPageKB)
{
    const long long nFree = HugePagesValue(nPageKB, "free_hugepages");
    const long long nReserved = HugePagesValue(nPageKB, "resv_hugepages");
    return nFree < 0 ? 0 : nFree - (nReserved > 0 ? nReserved : 0);
}

}  // namespace

int EnsureFreeHugePages(long long nNeeded, long long nPageKB, long long* pnFree)
{
    long long nFree = AvailableHugePages(nPageKB);
    *pnFree = nFree;
    if (nFree >= nNeeded)
        return 0;
    // Only the system's default size has the count that the state records and puts back.
    if (GetLargePageSizeFrom("/proc/meminfo") == nPageKB) {
        Locked locked = LockState(true);
        State& st = locked.state;
        PruneRuns(&st, false);
        AddSelf(&st, 1);
        const long long nNow = ReadSysctlNumber(kHugePagesPath);
        if (st.nHugePages < 0)
            st.nHugePages = nNow;
        // Not looked at: what counts is whether the pages are free afterwards.
        (void)WriteSysctlNumber(kHugePagesPath, nNow + (nNeeded - nFree));
        UnlockState(&locked);
        nFree = AvailableHugePages(nPageKB);
    }
    *pnFree = nFree;
    return nFree >= nNeeded ? 0 : -1;
}
