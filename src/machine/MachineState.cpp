// JoinLargePages, RaiseMapCount, EnsureFreeHugePages, the backing-file records and
// LeaveMachineState: what the runs of the tool change on the machine, recorded in the
// state file (StateFile.cpp) before it is changed and put back by the last run that
// needs it. Called by config_hugefs and cleanup (parent), the pool's growth and PAGESIZE
// (children), and the reaping.
//
// Every change is made under the lock of the state directory, which also serialises the
// runs' look at /mnt/hugefs. A run whose process is gone is dropped by the next run that
// takes the lock, and the backing files of processes whose run is gone are removed then.
#include "machine/MachineState.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/ProcState.h"
#include "common/Sysctl.h"
#include "machine/Meminfo.h"
#include "machine/MountPoint.h"
#include "machine/StateFile.h"

namespace {

constexpr const char* kHugePagesPath = "/proc/sys/vm/nr_hugepages";
constexpr const char* kMapCountPath = "/proc/sys/vm/max_map_count";
constexpr long long kHugePagesWanted = 9999999; // as many as the kernel can give

// Why JoinLargePages refused the mount point, for MountPointRefusal.
char szMountRefusal[512] = "";

// The process id that stands for this run: the parent's. A unit test, which has no
// parent of the tool, stands for itself.
long long ThisRun()
{
    return nRunPid != 0 ? nRunPid : getpid();
}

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

bool Alive(long long nPid, long long nStart)
{
    return nStart >= 0 && StartTimeOf(nPid) == nStart;
}

// Removes the recorded file when it is still the one the record names: a regular file
// of our user, with the recorded device and inode (any such file, when the process was
// gone before it could record them, unless a record of a process alive names the path).
void RemoveRecordedFile(const State& state, const FileRecord& file)
{
    struct stat st {};
    if (lstat(file.szPath, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
        return;
    if (file.nIno != 0 && (st.st_dev != file.nDev || st.st_ino != file.nIno))
        return;
    if (file.nIno == 0) {
        for (int i = 0; i < state.nFiles; ++i) {
            const FileRecord& other = state.pFiles[i];
            if (&other != &file && strcmp(other.szPath, file.szPath) == 0 &&
                Alive(other.nPid, other.nStart))
                return;
        }
    }
    (void)unlink(file.szPath); // gone meanwhile is fine
}

// Drops the runs whose process is gone, and this run's own record when fThisRunEnds.
// Removes the backing files whose maker and run are both gone (this run counting as gone
// when fThisRunEnds: its children have all ended), and drops their records.
void PruneRuns(State* pState, bool fThisRunEnds)
{
    int nKept = 0;
    for (int i = 0; i < pState->nRuns; ++i) {
        const RunRecord& r = pState->pRuns[i];
        if (!Alive(r.nPid, r.nStart) || (fThisRunEnds && r.nPid == ThisRun()))
            continue;
        pState->pRuns[nKept++] = r;
    }
    pState->nRuns = nKept;
    // While its run is alive, a file is the run's to remove or keep (as evidence). A file
    // removed is marked (a process id of -1 is never alive) and its record dropped below.
    for (int i = 0; i < pState->nFiles; ++i) {
        FileRecord& f = pState->pFiles[i];
        const bool fRunGone =
            !Alive(f.nRunPid, f.nRunStart) || (fThisRunEnds && f.nRunPid == ThisRun());
        if (fRunGone && !Alive(f.nPid, f.nStart)) {
            RemoveRecordedFile(*pState, f);
            f.nPid = -1;
        }
    }
    nKept = 0;
    for (int i = 0; i < pState->nFiles; ++i) {
        if (pState->pFiles[i].nPid != -1)
            pState->pFiles[nKept++] = pState->pFiles[i];
    }
    pState->nFiles = nKept;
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

int FindSelf(const State& state)
{
    for (int i = 0; i < state.nRuns; ++i) {
        if (state.pRuns[i].nPid == ThisRun())
            return i;
    }
    return -1;
}

// What a change to the state can be undone to: the settings, the mount and this run's
// record as they were.
struct Undo {
    Setting hugePages;
    Setting mapCount;
    MountRecord mount;
    int nRuns;
    int iSelf;
    int fSelfLarge;
};

Undo Remember(const State& state)
{
    const int iSelf = FindSelf(state);
    return {state.hugePages, state.mapCount, state.mount,
            state.nRuns,     iSelf,          iSelf >= 0 ? state.pRuns[iSelf].fLarge : 0};
}

void Restore(State* pState, const Undo& undo)
{
    pState->hugePages = undo.hugePages;
    pState->mapCount = undo.mapCount;
    pState->mount = undo.mount;
    pState->nRuns = undo.nRuns;
    if (undo.iSelf >= 0)
        pState->pRuns[undo.iSelf].fLarge = undo.fSelfLarge;
}

// Adds this run's record (or marks it as a user of large pages). False (errno ENOMEM)
// when there is no memory for it.
bool AddSelf(State* pState, int fLarge)
{
    const int iSelf = FindSelf(*pState);
    if (iSelf >= 0) {
        pState->pRuns[iSelf].fLarge = pState->pRuns[iSelf].fLarge || fLarge;
        return true;
    }
    return AddRunRecord(pState, {ThisRun(), StartTimeOf(ThisRun()), fLarge});
}

bool AnyLargeRun(const State& state)
{
    for (int i = 0; i < state.nRuns; ++i) {
        if (state.pRuns[i].fLarge)
            return true;
    }
    return false;
}

// True when the mount on /mnt/hugefs is the one the runs made: the recorded device, or,
// for a mount recorded by a run killed before it could record the device, a hugetlbfs
// (a change that may or may not have happened counts as made).
bool OursMounted(const MountRecord& mount, const MountPointView& view)
{
    return mount.fMade && view.fMounted &&
           (mount.nDev == view.nDev || (mount.nDev == 0 && view.fHugetlbfs));
}

// Whether -L may mount hugetlbfs at the mount point as it is: nothing mounted on it,
// and an empty directory or nothing there. Otherwise szMountRefusal says what is there
// and what to do.
bool MayMountOn(const MountPointView& view)
{
    if (view.fMounted)
        snprintf(szMountRefusal, sizeof szMountRefusal,
                 "%s has a %s file system (source %s) mounted on it that this tool did not "
                 "mount, which -L does not mount over; unmount it",
                 kHugefsMountPoint, view.szType, view.szSource);
    else if (view.fExists && !view.fDirectory)
        snprintf(szMountRefusal, sizeof szMountRefusal,
                 "%s is not a directory, which -L neither mounts over nor removes; move it "
                 "elsewhere",
                 kHugefsMountPoint);
    else if (view.fHasEntries)
        snprintf(szMountRefusal, sizeof szMountRefusal,
                 "%s is a directory that holds files, which -L neither mounts over nor "
                 "removes; move them elsewhere",
                 kHugefsMountPoint);
    return szMountRefusal[0] == '\0';
}

// Writes nWanted into nr_hugepages and returns the count read back. The kernel stops
// making pages at a signal (the tick) and reports the write as done, so the write is
// repeated while the count grew short of nWanted and no stop signal came.
long long SetHugePageCount(long long nWanted)
{
    long long nLast = ReadSysctlNumber(kHugePagesPath);
    for (;;) {
        // Not looked at: what counts is the number read back.
        (void)WriteSysctlNumber(kHugePagesPath, nWanted);
        const long long nNow = ReadSysctlNumber(kHugePagesPath);
        if (nNow >= nWanted || nNow <= nLast || StopRequested())
            return nNow;
        nLast = nNow;
    }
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

// Unmounts the runs' mount once nothing is left in it (the files of runs that are gone
// were removed by PruneRuns; anything else in it is somebody's) and removes the mount
// point when a run made it and it is empty; gives back the huge pages. A recorded mount
// that is not there (never made, or unmounted by somebody) only loses that mount point.
void PutBackLargePages(State* pState)
{
    MountRecord& mount = pState->mount;
    if (mount.fMade) {
        MountPointView view;
        LookAtMountPoint(&view);
        if (!OursMounted(mount, view)) {
            if (mount.fMadeDir && !view.fMounted)
                (void)rmdir(kHugefsMountPoint); // only an empty directory goes
            mount = {0, 0, 0};
        } else if (!view.fHasEntries && umount2(kHugefsMountPoint, MNT_FORCE) == 0) {
            if (mount.fMadeDir)
                (void)rmdir(kHugefsMountPoint);
            mount = {0, 0, 0};
        }
        // Otherwise the mount stays recorded: a later run unmounts it once it is empty.
    }
    // Pages still in use (a mount that could not be removed) are given back by the
    // kernel once they are freed.
    PutBackSetting(&pState->hugePages, kHugePagesPath);
}

} // namespace

int CheckMachineState()
{
    Locked locked;
    const bool fOk = LockState(true, &locked) && SaveState(&locked);
    UnlockState(&locked);
    if (!fOk) {
        printf("Error: Can't record machine settings in %s: %s. The run changes none without a "
               "record.\n",
               StateDir(), StateWhy());
        return -1;
    }
    return 0;
}

bool ForeignHugetlbfsMounted()
{
    MountPointView view;
    LookAtMountPoint(&view);
    if (!view.fMounted || !view.fHugetlbfs)
        return false;
    Locked locked;
    if (!LockState(false, &locked))
        return true; // no record names it
    const bool fOurs = OursMounted(locked.state.mount, view);
    UnlockState(&locked);
    return !fOurs;
}

const char* MountPointRefusal()
{
    return szMountRefusal;
}

int JoinLargePages()
{
    szMountRefusal[0] = '\0';
    Locked locked;
    if (!LockState(true, &locked))
        return -1;
    State& s = locked.state;
    PruneRuns(&s, false);
    DropValuesChangedByOthers(&s);
    MountPointView view;
    LookAtMountPoint(&view);
    // The mount of a run alive, or one that a killed run left, is used as it is.
    const bool fMount = !OursMounted(s.mount, view);
    // A recorded mount that is gone leaves at most the mount point a run made.
    const int fMadeDir = s.mount.fMade && s.mount.fMadeDir && view.fDirectory;
    if (fMount) {
        s.mount = {0, 0, 0};
        if (!MayMountOn(view)) {
            UnlockState(&locked);
            errno = EEXIST;
            return -1;
        }
    }
    const Undo undo = Remember(s);
    // Recorded before it is made: a run killed from here on leaves a record that the next
    // run puts back; only a mount point that was not there is ever removed.
    if (fMount)
        s.mount = {1, 0, fMadeDir || !view.fExists};
    if (!AddSelf(&s, 1)) {
        Restore(&s, undo);
        UnlockState(&locked);
        errno = ENOMEM;
        return -1;
    }
    if (s.hugePages.nFound < 0)
        s.hugePages.nFound = ReadSysctlNumber(kHugePagesPath);
    s.hugePages.nSet = -1; // not known until the count written below is read back
    if (!SaveState(&locked)) {
        const int err = errno;
        Restore(&s, undo);
        UnlockState(&locked);
        errno = err;
        return -1;
    }
    if (fMount) {
        // The same as mkdir -p: an existing directory is fine, and a missing one makes
        // the mount fail.
        (void)mkdir("/mnt", 0755);
        const bool fMadeNow = mkdir(kHugefsMountPoint, 0755) == 0;
        if (mount("none", kHugefsMountPoint, "hugetlbfs", MS_SYNCHRONOUS, nullptr) != 0) {
            const int err = errno;
            if (fMadeNow)
                (void)rmdir(kHugefsMountPoint); // the mount point made for nothing
            Restore(&s, undo);                  // nothing changed; the run is not registered
            UnlockState(&locked);
            errno = err;
            return -1;
        }
        // The device tells this mount from any other later mounted there.
        struct stat st {};
        if (stat(kHugefsMountPoint, &st) == 0)
            s.mount.nDev = st.st_dev;
    }
    // Not looked at: a count the kernel refuses changes nothing the run depends on.
    s.hugePages.nSet = SetHugePageCount(kHugePagesWanted);
    UnlockState(&locked);
    return 0;
}

int RaiseMapCount(long long nNeeded)
{
    Locked locked;
    if (!LockState(true, &locked)) {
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
    int nResult = 0;
    int err = 0;
    // Registered whatever the current value is: while this run needs more than the value
    // that is to be put back, no other run's end puts it back under it.
    if (nNeeded > nFound && !AddSelf(&s, 0)) {
        err = errno;
        nResult = nNow >= nNeeded ? 0 : -1;
    } else if (nNow < nNeeded) {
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
    Locked locked;
    if (!LockState(false, &locked))
        return;
    State& s = locked.state;
    PruneRuns(&s, true);
    if (!AnyLargeRun(s))
        PutBackLargePages(&s);
    if (s.nRuns == 0)
        PutBackSetting(&s.mapCount, kMapCountPath);
    UnlockState(&locked);
}

bool RecordBackingFile(const char* szPath)
{
    FileRecord file = {};
    const int n = snprintf(file.szPath, sizeof file.szPath, "%s", szPath);
    if (n < 0 || n >= kRecordedPathLen)
        return false;
    file.nPid = getpid();
    file.nStart = StartTimeOf(file.nPid);
    file.nRunPid = ThisRun();
    file.nRunStart = StartTimeOf(file.nRunPid);
    Locked locked;
    if (!LockState(true, &locked))
        return false;
    PruneRuns(&locked.state, false);
    const int nBefore = locked.state.nFiles;
    bool fOk = AddFileRecord(&locked.state, file) && SaveState(&locked);
    if (!fOk)
        locked.state.nFiles = nBefore;
    UnlockState(&locked);
    return fOk;
}

void NoteBackingFileMade(int fd)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return;
    Locked locked;
    if (!LockState(false, &locked))
        return;
    for (int i = 0; i < locked.state.nFiles; ++i) {
        FileRecord& f = locked.state.pFiles[i];
        if (f.nPid == getpid() && f.nRunPid == ThisRun() && f.nIno == 0) {
            f.nDev = st.st_dev;
            f.nIno = st.st_ino;
        }
    }
    UnlockState(&locked);
}

void ForgetBackingFiles(long long nPid)
{
    Locked locked;
    if (!LockState(false, &locked))
        return;
    State& s = locked.state;
    int nKept = 0;
    for (int i = 0; i < s.nFiles; ++i) {
        if (s.pFiles[i].nPid != nPid || s.pFiles[i].nRunPid != ThisRun())
            s.pFiles[nKept++] = s.pFiles[i];
    }
    s.nFiles = nKept;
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

} // namespace

int EnsureFreeHugePages(long long nNeeded, long long nPageKB, long long* pnFree)
{
    long long nFree = AvailableHugePages(nPageKB);
    *pnFree = nFree;
    if (nFree >= nNeeded)
        return 0;
    // Only the system's default size has the count that the state records and puts back.
    // Without a record the count is not changed.
    Locked locked;
    if (GetLargePageSizeFrom("/proc/meminfo") == nPageKB && LockState(true, &locked)) {
        State& st = locked.state;
        PruneRuns(&st, false);
        DropValuesChangedByOthers(&st);
        const Undo undo = Remember(st);
        const long long nNow = ReadSysctlNumber(kHugePagesPath);
        if (st.hugePages.nFound < 0)
            st.hugePages.nFound = nNow;
        st.hugePages.nSet = -1; // not known until read back
        if (AddSelf(&st, 1) && SaveState(&locked))
            st.hugePages.nSet = SetHugePageCount(nNow + (nNeeded - nFree));
        else
            Restore(&st, undo);
        UnlockState(&locked);
        nFree = AvailableHugePages(nPageKB);
    }
    *pnFree = nFree;
    return nFree >= nNeeded ? 0 : -1;
}
