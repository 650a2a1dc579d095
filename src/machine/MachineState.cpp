// JoinLargePages, RaiseMapCount, EnsureFreeHugePages and LeaveMachineState: the state
// file shared by all runs of the tool on this machine, which records the values of the
// settings the runs change and the runs alive that need them. Called by config_hugefs
// and cleanup (parent), the pool's growth and PAGESIZE (children).
//
// The file holds one record per line:
//   hugepages <found> <set>  nr_hugepages as the first run that raised it found it, and
//                            the value the runs set (-1: a write whose result is not known)
//   mapcount <found> <set>   max_map_count likewise
//   mount <path>             the hugetlbfs mount the runs made (or are about to make)
//   run <pid> <start> <L>    a run alive: its parent's id and start time (clock ticks after
//                            boot, so a reused id is not taken for it), L = 1 with -L
//   end                      the end of the records; whatever follows is left over
// Every change is made under an exclusive flock of the file, which is read whole and
// written whole, and each change to the machine is recorded before it is made, so that a
// run killed at any moment leaves a record the next run puts back. A run whose process
// is gone is dropped by the next run that takes the lock.
#include "machine/MachineState.h"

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
#include "machine/Meminfo.h"

namespace {

constexpr const char* kDefaultStateDir = "/run/pagestress";
constexpr const char* kStateName = "state";
constexpr const char* kMountPoint = "/mnt/hugefs";
constexpr const char* kHugePagesPath = "/proc/sys/vm/nr_hugepages";
constexpr const char* kMapCountPath = "/proc/sys/vm/max_map_count";
constexpr long long kHugePagesWanted = 9999999;  // as many as the kernel can give
constexpr int kMaxRuns = 64;                      // runs alive at once that the file keeps
// Bytes of the file: kMaxRuns run lines and the rest stay below one page, which a single
// write puts into the file whole.
constexpr int kStateBytes = 4096;

struct RunRecord {
    long long nPid;
    long long nStart;
    int fLarge;
};

// A setting the runs changed: the value found before the first change (-1: no record)
// and the value the runs set (-1: not known, as when a run was killed while it wrote).
struct Setting {
    long long nFound;
    long long nSet;
};

// The file's content.
struct State {
    Setting hugePages;
    Setting mapCount;
    int fMounted;
    RunRecord runs[kMaxRuns];
    int nRuns;
};

constexpr State kNoState = {{-1, -1}, {-1, -1}, 0, {}, 0};

// Why the state directory or file could not be used, for CheckMachineState's line.
char szStateWhy[128] = "";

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

// A setting's line: "<name> <found> <set>", or "<name> <found>" as files of earlier
// versions of the tool hold it (the value set then counts as not known).
bool ParseSetting(const char* p, const char* szName, Setting* pSetting)
{
    const size_t nName = strlen(szName);
    if (strncmp(p, szName, nName) != 0 || p[nName] != ' ')
        return false;
    long long a = -1;
    long long b = -1;
    const int n = sscanf(p + nName, " %lld %lld", &a, &b);
    if (n < 1)
        return false;
    *pSetting = {a, n == 2 ? b : -1};
    return true;
}

void ParseState(const char* szText, State* pState)
{
    *pState = kNoState;
    const char* p = szText;
    while (*p != '\0' && strncmp(p, "end\n", 4) != 0) {
        long long a = 0;
        long long b = 0;
        int c = 0;
        const bool fSetting = ParseSetting(p, "hugepages", &pState->hugePages) ||
                              ParseSetting(p, "mapcount", &pState->mapCount);
        if (!fSetting && strncmp(p, "mount ", 6) == 0)
            pState->fMounted = 1;
        else if (!fSetting && sscanf(p, "run %lld %lld %d", &a, &b, &c) == 3 &&
                 pState->nRuns < kMaxRuns)
            pState->runs[pState->nRuns++] = {a, b, c};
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
    if (state.hugePages.nFound >= 0)
        add(snprintf(szText + n, nSize - n, "hugepages %lld %lld\n", state.hugePages.nFound,
                     state.hugePages.nSet));
    if (state.mapCount.nFound >= 0)
        add(snprintf(szText + n, nSize - n, "mapcount %lld %lld\n", state.mapCount.nFound,
                     state.mapCount.nSet));
    if (state.fMounted)
        add(snprintf(szText + n, nSize - n, "mount %s\n", kMountPoint));
    for (int i = 0; i < state.nRuns; ++i) {
        const RunRecord& r = state.runs[i];
        add(snprintf(szText + n, nSize - n, "run %lld %lld %d\n", r.nPid, r.nStart, r.fLarge));
    }
    add(snprintf(szText + n, nSize - n, "end\n"));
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

// With no run alive, a recorded value that somebody else has changed since the runs
// set it is theirs now: its record goes, so nothing puts an old value back over it, and
// the next change records the value as it is.
void DropValuesChangedByOthers(State* pState)
{
    if (pState->nRuns > 0)
        return;
    struct {
        Setting* pSetting;
        const char* szPath;
    } const kSettings[] = {{&pState->hugePages, kHugePagesPath},
                           {&pState->mapCount, kMapCountPath}};
    for (const auto& row : kSettings) {
        Setting& set = *row.pSetting;
        if (set.nFound < 0 || set.nSet < 0)
            continue;
        const long long nNow = ReadSysctlNumber(row.szPath);
        if (nNow >= 0 && nNow != set.nSet && nNow != set.nFound)
            set = {-1, -1};
    }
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
// or cannot be used safely; szStateWhy then says why.
struct Locked {
    int fd;
    int dirFd;
    State state;
};

// Opens the state directory, making it when fCreate; refuses anything but a directory
// of our user that no one else may write into. Returns -1 with szStateWhy set.
int OpenStateDir(bool fCreate)
{
    if (fCreate && mkdir(StateDir(), 0700) != 0 && errno != EEXIST) {
        const int err = errno;
        snprintf(szStateWhy, sizeof szStateWhy, "%s", strerror(err));
        errno = err;
        return -1;
    }
    const int dirFd = open(StateDir(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) {
        const int err = errno;
        snprintf(szStateWhy, sizeof szStateWhy, "%s",
                 err == ENOTDIR || err == ELOOP ? "it is not a directory" : strerror(err));
        errno = err;
        return -1;
    }
    struct stat st {};
    const char* szWhy = nullptr;
    if (fstat(dirFd, &st) != 0 || !S_ISDIR(st.st_mode))
        szWhy = "it is not a directory";
    else if (st.st_uid != geteuid())
        szWhy = "it belongs to another user";
    else if ((st.st_mode & 022) != 0)
        szWhy = "other users may write into it";
    if (szWhy != nullptr) {
        snprintf(szStateWhy, sizeof szStateWhy, "%s", szWhy);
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
    Locked locked = {-1, -1, kNoState};
    locked.dirFd = OpenStateDir(fCreate);
    if (locked.dirFd < 0)
        return locked;
    int err = 0;
    for (int nTry = 0; nTry < 100; ++nTry) {
        const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (fCreate ? O_CREAT : 0);
        const int fd = openat(locked.dirFd, kStateName, flags, 0600);
        if (fd < 0) {
            err = errno;
            break;
        }
        while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        struct stat stOpen {};
        struct stat stNow {};
        if (fstat(fd, &stOpen) == 0 && fstatat(locked.dirFd, kStateName, &stNow,
                                                AT_SYMLINK_NOFOLLOW) == 0 &&
            stOpen.st_ino == stNow.st_ino && S_ISREG(stOpen.st_mode)) {
            char szText[kStateBytes * 2];
            const ssize_t n = pread(fd, szText, sizeof szText - 1, 0);
            szText[n > 0 ? n : 0] = '\0';
            ParseState(szText, &locked.state);
            locked.fd = fd;
            return locked;
        }
        close(fd);  // removed meanwhile by the last run to leave: open the new one
        err = EAGAIN;
    }
    snprintf(szStateWhy, sizeof szStateWhy, "%s/%s: %s", StateDir(), kStateName, strerror(err));
    close(locked.dirFd);
    locked.dirFd = -1;
    errno = err;
    return locked;
}

// Writes the state into the file, keeping the lock: the whole text with one write from
// the start, then the length cut to it, so that a process killed between the two leaves
// the new records (the "end" line closes them). Returns false with errno set when the
// file could not be written.
bool SaveState(Locked* pLocked)
{
    char szText[kStateBytes];
    const int n = FormatState(pLocked->state, szText, sizeof szText);
    errno = EIO;  // the reason left for a short write
    if (pwrite(pLocked->fd, szText, static_cast<size_t>(n), 0) != n ||
        ftruncate(pLocked->fd, n) != 0) {
        const int err = errno;
        snprintf(szStateWhy, sizeof szStateWhy, "%s/%s: %s", StateDir(), kStateName, strerror(err));
        errno = err;
        return false;
    }
    return true;
}

// Writes the state back (or removes the file when nothing is left in it) and unlocks.
void UnlockState(Locked* pLocked)
{
    if (pLocked->fd < 0)
        return;
    const State& s = pLocked->state;
    if (s.nRuns == 0 && s.hugePages.nFound < 0 && s.mapCount.nFound < 0 && !s.fMounted)
        (void)unlinkat(pLocked->dirFd, kStateName, 0);  // a second remover finds it gone
    else
        (void)SaveState(pLocked);  // a failure leaves the records as they were last written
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

// Puts back the value found of the tunable at szPath, unless somebody else set it since
// the runs did: only the value the runs set, the value found (a change that did not
// happen) or a value whose write was cut short (not known) is replaced. The record goes.
void PutBackSetting(Setting* pSetting, const char* szPath)
{
    if (pSetting->nFound < 0)
        return;
    const long long nNow = ReadSysctlNumber(szPath);
    if (nNow != pSetting->nFound && (pSetting->nSet < 0 || nNow == pSetting->nSet))
        (void)WriteSysctlNumber(szPath, pSetting->nFound);
    *pSetting = {-1, -1};
}

// Unmounts the runs' mount and removes the mount point; gives back the huge pages.
void PutBackLargePages(State* pState)
{
    if (pState->fMounted) {
        if (umount2(kMountPoint, MNT_FORCE) == 0) {
            (void)nftw(kMountPoint, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
            pState->fMounted = 0;
        } else if (!HugetlbfsMounted()) {
            // Recorded, but never made (a run killed before it mounted): only the empty
            // mount point that run may have made goes.
            (void)rmdir(kMountPoint);
            pState->fMounted = 0;
        }
    }
    // Pages still in use (a mount that could not be removed) are given back by the
    // kernel once they are freed.
    PutBackSetting(&pState->hugePages, kHugePagesPath);
}

}  // namespace

const char* StateDir()
{
    const char* szDir = getenv("PAGESTRESS_STATE_DIR");
    return szDir != nullptr && szDir[0] != '\0' ? szDir : kDefaultStateDir;
}

int CheckMachineState()
{
    Locked locked = LockState(true);
    const bool fOk = locked.fd >= 0 && SaveState(&locked);
    UnlockState(&locked);
    if (!fOk) {
        printf("Error: Can't record machine settings in %s: %s. The run changes none without a "
               "record.\n",
               StateDir(), szStateWhy);
        return -1;
    }
    return 0;
}

int JoinLargePages()
{
    Locked locked = LockState(true);
    if (locked.fd < 0)
        return -1;
    State& s = locked.state;
    PruneRuns(&s, false);
    DropValuesChangedByOthers(&s);
    const State before = s;
    // The mount of a run alive, or one that a killed run left, is used as it is; the
    // first run finds none and makes it.
    const bool fMount = !(s.fMounted && HugetlbfsMounted());
    AddSelf(&s, 1);
    s.fMounted = 1;
    if (s.hugePages.nFound < 0)
        s.hugePages.nFound = ReadSysctlNumber(kHugePagesPath);
    s.hugePages.nSet = -1;  // not known until the count written below is read back
    // Recorded before anything is changed: a run killed from here on leaves a record that
    // the next run puts back.
    if (!SaveState(&locked)) {
        const int err = errno;
        s = before;
        UnlockState(&locked);
        errno = err;
        return -1;
    }
    if (fMount) {
        // The same as mkdir -p: an existing directory is fine, and a missing one makes
        // the mount fail.
        (void)mkdir("/mnt", 0755);
        const bool fMadeDir = mkdir(kMountPoint, 0755) == 0;
        if (mount("none", kMountPoint, "hugetlbfs", MS_SYNCHRONOUS, nullptr) != 0) {
            const int err = errno;
            if (fMadeDir)
                (void)rmdir(kMountPoint);  // the mount point made for nothing
            s = before;  // nothing changed; the run is not registered
            UnlockState(&locked);
            errno = err;
            return -1;
        }
    }
    // Not looked at: a count the kernel refuses changes nothing the run depends on.
    (void)WriteSysctlNumber(kHugePagesPath, kHugePagesWanted);
    s.hugePages.nSet = ReadSysctlNumber(kHugePagesPath);
    UnlockState(&locked);
    return 0;
}

int RaiseMapCount(long long nNeeded)
{
    Locked locked = LockState(true);
    if (locked.fd < 0) {
        // Without a record nothing is changed: enough as it is, or a failure.
        const int err = errno;
        if (ReadSysctlNumber(kMapCountPath) >= nNeeded)
            return 0;
        errno = err;
        return -1;
    }
    State& s = locked.state;
    PruneRuns(&s, false);
    DropValuesChangedByOthers(&s);
    const long long nNow = ReadSysctlNumber(kMapCountPath);
    const long long nFound = s.mapCount.nFound >= 0 ? s.mapCount.nFound : nNow;
    // Registered whatever the current value is: while this run needs more than the value
    // that is to be put back, no other run's end puts it back under it.
    if (nNeeded > nFound)
        AddSelf(&s, 0);
    int nResult = 0;
    int err = 0;
    if (nNow < nNeeded) {
        const Setting old = s.mapCount;
        if (s.mapCount.nFound < 0)
            s.mapCount.nFound = nNow;
        s.mapCount.nSet = nNeeded;
        // Recorded first; a change that could not be made leaves the record as it was.
        if (!SaveState(&locked) || !WriteSysctlNumber(kMapCountPath, nNeeded)) {
            err = errno;
            nResult = -1;
            s.mapCount = old;
        }
    }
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
    if (s.nRuns == 0)
        PutBackSetting(&s.mapCount, kMapCountPath);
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
    // Without a record the count is not changed.
    if (GetLargePageSizeFrom("/proc/meminfo") == nPageKB) {
        Locked locked = LockState(true);
        if (locked.fd >= 0) {
            State& st = locked.state;
            PruneRuns(&st, false);
            DropValuesChangedByOthers(&st);
            const State before = st;
            AddSelf(&st, 1);
            const long long nNow = ReadSysctlNumber(kHugePagesPath);
            if (st.hugePages.nFound < 0)
                st.hugePages.nFound = nNow;
            st.hugePages.nSet = -1;  // not known until read back
            if (SaveState(&locked)) {
                // Not looked at: what counts is whether the pages are free afterwards.
                (void)WriteSysctlNumber(kHugePagesPath, nNow + (nNeeded - nFree));
                st.hugePages.nSet = ReadSysctlNumber(kHugePagesPath);
            } else {
                st = before;
            }
            UnlockState(&locked);
            nFree = AvailableHugePages(nPageKB);
        }
    }
    *pnFree = nFree;
    return nFree >= nNeeded ? 0 : -1;
}
