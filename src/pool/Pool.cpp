// MemSize: the page pool (pMap, nPages in PoolState.h) and its two backing-file
// descriptors. Called by the interpreter (MEMSIZE) and by DriverMain (MemSize(0)).
// Each page is a mapping of its own: anonymous, or a shared mapping of this
// process's file on hugetlbfs (-L) or in a native directory (-f, -d).
#include "pool/Pool.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <csignal>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/Children.h"
#include "common/Options.h"
#include "common/OwnFile.h"
#include "common/PoolState.h"
#include "common/ProcState.h"
#include "common/ScriptState.h"
#include "common/Sysctl.h"
#include "common/Units.h"
#include "instrument/Log.h"
#include "machine/MachineState.h"
#include "machine/MountPoint.h"
#include "pool/Primary.h"

int hugefilefd = -1;
int filebackfd = -1;
char szBackingPath[kBackingPathLen] = "";
int fKeepBackingFile = 0;

namespace {

constexpr int kPathLen = kBackingPathLen;  // names built here hold at most 1,023 characters
constexpr const char* kDefaultFileBackDir = "/temp";
constexpr const char* kDefaultConfigName = "filebackconfig.sh";
constexpr const char* kMaxMapCountPath = "/proc/sys/vm/max_map_count";
constexpr long long kMapCountSlack = 65536;  // maps a process is given besides its pool
constexpr long long kMapCountOthers = 4096;  // maps a process needs besides its pool, at least
constexpr int kStoppedBySignal = -2;  // PrepareBacking's result: a stop signal came first

// Ends the process after a failed mmap or munmap with the error count as status.
[[noreturn]] void ExitWithErrors()
{
    exit(ErrorCountStatus(nErrors.load()));
}

// Creates a backing file afresh for reading and writing. The file is this process's
// alone, so it is private to its owner; its name is predictable, so only a file this
// process has just made is used (CreateOwnFile). The parent is told first that the file
// may exist, so that it removes it should this process be killed outright, and the
// machine state records it, so that the next run removes it should the whole run be
// killed. Ends the process when that fails.
int CreateBackingFile(const char* szPath)
{
    NoteChildFlag(kChildBackingFile, true);
    // Without a usable state directory the file is made all the same, unrecorded.
    const bool fRecorded = RecordBackingFile(szPath);
    const int fd = CreateOwnFile(szPath, O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        if (fRecorded)
            ForgetBackingFiles(getpid());  // nothing was made under the name
        if (fd == kFileRefused)
            exit(-1);  // its line is printed
        fprintf(stderr, "Not able to create file %s(%s)\n", szPath, strerror(err));
        exit(-1);
    }
    if (fRecorded)
        NoteBackingFileMade(fd);
    snprintf(szBackingPath, sizeof szBackingPath, "%s", szPath);  // fits: built in kPathLen
    return fd;
}

// The backing file of process pid in the mode of this run: "<mount>/file<pid>" on
// hugetlbfs, "<directory>/file.<pid>" on the native file system. Returns false for
// anonymous pages or a name that does not fit into kPathLen characters.
bool BackingFilePath(int pid, char (&szPath)[kPathLen])
{
    int len = -1;
    if (lpageflag == 1)
        len = snprintf(szPath, sizeof szPath, "%s/file%d",
                       szHugefsDir != nullptr ? szHugefsDir : kHugefsMountPoint, pid);
    else if (filebacksize != -1)
        len = snprintf(szPath, sizeof szPath, "%s/file.%d",
                       filebackpath != nullptr ? filebackpath : kDefaultFileBackDir, pid);
    return len >= 0 && len < kPathLen;
}

// PAGESTRESS_PKGLIBDIR_FROM_BIN: the tool's library directory relative to the
// directory of its executable ("../lib/pagestress"), set by the build from the
// install layout.
#ifndef PAGESTRESS_PKGLIBDIR_FROM_BIN
#error "PAGESTRESS_PKGLIBDIR_FROM_BIN is defined by CMakeLists.txt"
#endif

// The configuration script: filebackconfig when set, else filebackconfig.sh in the
// directory of the running executable (the build tree keeps it there), else in the
// tool's library directory (where a package installs it). When neither exists the
// path next to the executable is returned, and running it fails as before. Returns
// false when the path does not fit into szScript.
bool ConfigScriptPath(char (&szScript)[kPathLen])
{
    if (filebackconfig != nullptr) {
        const int len = snprintf(szScript, sizeof szScript, "%s", filebackconfig);
        return len >= 0 && len < kPathLen;
    }
    char szExe[kPathLen];
    const ssize_t len = readlink("/proc/self/exe", szExe, sizeof szExe - 1);
    if (len <= 0 || len >= static_cast<ssize_t>(sizeof szExe) - 1)
        return false;
    szExe[len] = '\0';
    char* pSlash = strrchr(szExe, '/');
    if (pSlash == nullptr)
        return false;
    *pSlash = '\0';
    char szLib[kPathLen];
    const int nLib = snprintf(szLib, sizeof szLib, "%s/%s/%s", szExe, PAGESTRESS_PKGLIBDIR_FROM_BIN,
                              kDefaultConfigName);
    const int n = snprintf(szScript, sizeof szScript, "%s/%s", szExe, kDefaultConfigName);
    if (n < 0 || n >= kPathLen)
        return false;
    if (access(szScript, F_OK) != 0 && nLib >= 0 && nLib < kPathLen && access(szLib, F_OK) == 0)
        memcpy(szScript, szLib, static_cast<size_t>(nLib) + 1);
    return true;
}

// Runs the configuration script as script, directory, filebacksize, with an
// argument vector (the directory is operator text and never meets a shell), and
// waits for it. Ends the process unless it ran and exited with status 0.
void RunConfigScript(const char* szDir)
{
    char szScript[kPathLen];
    char szSize[32];
    snprintf(szSize, sizeof szSize, "%d", filebacksize);
    bool fOk = ConfigScriptPath(szScript);
    if (fOk) {
        char* argv[] = {szScript, const_cast<char*>(szDir), szSize, nullptr};
        // Output written so far must not be written again by the script's process.
        fflush(nullptr);
        // The script gets SIGPIPE's default action back: this process ignores it.
        posix_spawnattr_t attr;
        (void)posix_spawnattr_init(&attr);
        sigset_t dfl;
        sigemptyset(&dfl);
        sigaddset(&dfl, SIGPIPE);
        (void)posix_spawnattr_setsigdefault(&attr, &dfl);
        (void)posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
        pid_t pid = -1;
        fOk = posix_spawn(&pid, szScript, nullptr, &attr, argv, environ) == 0;
        (void)posix_spawnattr_destroy(&attr);
        int wstatus = 0;
        if (fOk) {
            pid_t got;
            while ((got = waitpid(pid, &wstatus, 0)) < 0 && errno == EINTR) {
            }
            fOk = got == pid && WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
        }
    }
    if (!fOk) {
        puts("Error: Failed to configure native filesystem.");
        exit(-1);
    }
}

// The first native-file growth of this process: runs the configuration script, then
// creates the backing file. A directory too long for the file's name is refused
// before the script runs, so nothing is prepared for a file that cannot exist.
void OpenNativeFile()
{
    const char* szDir = filebackpath != nullptr ? filebackpath : kDefaultFileBackDir;
    char szPath[kPathLen];
    if (!BackingFilePath(getpid(), szPath)) {
        fprintf(stderr, "Not able to create file %s(%s)\n", szDir, strerror(ENAMETOOLONG));
        exit(-1);
    }
    RunConfigScript(szDir);
    filebackfd = CreateBackingFile(szPath);
}

// Gives the backing file its blocks (or huge pages) for the nAdd pages after the pool's
// last, before they are mapped, so that a file system without room says so here rather
// than with SIGBUS when a page is first written. Returns 0, 1 when a stop signal came
// first (nothing printed), or -1 after its Error line.
int AllocateBacking(int fd, long long nAdd)
{
    // hugetlbfs gives up at any signal, the once-a-second tick too, and keeps the pages
    // it made: the call is repeated, and goes on from where it stopped.
    int rc;
    while ((rc = posix_fallocate(fd, nPages * nPagesize, nAdd * nPagesize)) == EINTR) {
        if (StopRequested())
            return 1;
    }
    if (rc != 0) {
        LogPrintf("Error: %d: MemSize can't allocate %lld pages (%lld bytes) in %s. %s\n",
                  getpid(), nAdd, nAdd * nPagesize, szBackingPath, strerror(rc));
        return -1;
    }
    return 0;
}

// Raises the kernel's limit of mappings per process before pages are added: every
// page is a mapping of its own. The number is written directly, no shell involved.
// A limit already at or above the value is left alone: the limit is machine-wide,
// and lowering it would make the next mapping fail in a child (this one after a
// PAGESIZE, or another) that already holds more maps than the value. Pages of a
// backing file never merge into one mapping, so a file-backed pool of nPagesTotal
// pages needs that many maps, and room for the process's other maps besides.
// The value found first is recorded in the machine state, which puts it back when the
// last run ends.
void SetMaxMapCount(long long nPagesTotal)
{
    const long long nValue = MapCountForPool(nPagesTotal);
    const bool fFileBacked = lpageflag != 0 || filebacksize != -1;
    if (RaiseMapCount(nValue) != 0) {
        // Without the right to write it (a container) the run goes on, silently, while the
        // limit holds the pool: anonymous pages merge into few maps, a file's pages need one
        // each, with room for the process's other maps besides.
        const int err = errno;
        const long long nNow = ReadSysctlNumber(kMaxMapCountPath);
        const long long nRequired = fFileBacked ? nPagesTotal + kMapCountOthers : 0;
        if (nNow < nRequired) {
            LogPrintf("Info: %d: max_map_count is %lld; the pool asks for %lld, which can't be "
                      "set. %s\n",
                      getpid(), nNow, nValue, strerror(err));
            fprintf(stderr, "Error: Failed to set /proc/sys/vm/max_map_count.\n");
            exit(-1);
        }
    }
}

// Unmaps the last nDrop pages, in ascending order.
void ShrinkPool(long long nDrop)
{
    for (long long iPage = nPages - nDrop; iPage < nPages; ++iPage) {
        if (munmap(pMap[iPage], static_cast<size_t>(nPagesize)) != 0) {
            const int err = errno;
            LogPrintf("Error: %d: Can't munmap page #%lld. %s\n", getpid(), iPage, strerror(err));
            nErrors += 1;
            ExitWithErrors();
        }
    }
}

// Picks the backing for a growth, opens its file on first use and gives the file room
// for the nAdd new pages. Returns the mapping flags and stores the descriptor (-1 for
// anonymous pages) in *pFd, or returns -1 when the file has no room for them, or
// kStoppedBySignal when a stop signal came first.
int PrepareBacking(long long nAdd, int* pFd)
{
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
    *pFd = -1;
    if (lpageflag == 1) {
        if (hugefilefd == -1) {
            char szPath[kPathLen];
            (void)BackingFilePath(getpid(), szPath);  // a cut name fails to be created
            hugefilefd = CreateBackingFile(szPath);
        }
        *pFd = hugefilefd;
        flags = MAP_SHARED;
    } else if (filebacksize != -1) {
        if (filebackfd == -1)
            OpenNativeFile();
        *pFd = filebackfd;
        flags = MAP_SHARED;
    }
    // The operator's hugetlbfs mount: its pages must be free before the file takes them.
    long long nFree = 0;
    if (lpageflag == 1 && szHugefsDir != nullptr && nAdd > 0 &&
        EnsureFreeHugePages(nAdd, nPagesize / 1024, &nFree) != 0) {
        LogPrintf("Error: %d: MemSize needs %lld huge pages of %lld KB; %lld are free.\n", getpid(),
                  nAdd, nPagesize / 1024, nFree);
        return -1;
    }
    if (*pFd >= 0 && nAdd > 0) {
        const int rc = AllocateBacking(*pFd, nAdd);
        if (rc != 0)
            return rc > 0 ? kStoppedBySignal : -1;
    }
    return flags;
}

// Maps nAdd new pages after the end of the pool, locking those below nMlock, and
// counts them into nPages as they are mapped. Stops early when a stop signal came (the
// interpreter then ends the process). Returns the number of pages that could not be
// locked, with the first reason in *pErrLock.
long long GrowPool(long long nAdd, int flags, int fd, int* pErrLock)
{
    const size_t len = static_cast<size_t>(nPagesize);
    long long nNotLocked = 0;
    const long long iEnd = nPages + nAdd;
    for (long long iPage = nPages; iPage < iEnd && !StopRequested(); ++iPage) {
        void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, flags, fd, iPage * nPagesize);
        if (p == MAP_FAILED) {
            const int err = errno;
            LogPrintf("Error: %d: Can't mmap page #%lld. %s\n", getpid(), iPage, strerror(err));
            nErrors += 1;
            ExitWithErrors();
        }
        pMap[iPage] = p;
        nPages = iPage + 1;
        if (iPage < nMlock && !LockPage(p, len)) {
            if (nNotLocked++ == 0)
                *pErrLock = errno;
        }
    }
    return nNotLocked;
}

// The locked-memory limit as text: "unlimited" or its size in KB.
void MemlockLimitText(char* szText, size_t nSize)
{
    struct rlimit lim {};
    if (getrlimit(RLIMIT_MEMLOCK, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY)
        snprintf(szText, nSize, "unlimited");
    else
        snprintf(szText, nSize, "%llu KB", static_cast<unsigned long long>(lim.rlim_cur / 1024));
}

// After the refusal of a pool beyond kMaxPages pages: how to test more memory.
void PrintLimitAdvice(int pid)
{
    const long long nMaxKB = kMaxPages * (nPagesize / 1024);
    if (lpageflag != 0)
        LogPrintf("Info: %d: A child's pool holds at most %lld pages (%lld KB); to test more "
                  "memory, spread it over more children with SPAWN.\n",
                  pid, kMaxPages, nMaxKB);
    else
        LogPrintf("Info: %d: A child's pool holds at most %lld pages (%lld KB); to test more "
                  "memory, spread it over more children with SPAWN, or use large pages "
                  "with -L.\n",
                  pid, kMaxPages, nMaxKB);
}

}  // namespace

int MemSize(long long nKB)
{
    if (fIsSpawned == 0)
        return 0;
    const int pid = getpid();
    if (nKB < 0) {
        LogPrintf("Error: %d: MemSize invalid change requested %lld\n", pid, nKB);
        return -1;
    }
    // No pool of that many KB fits into the table; the check keeps nKB * 1024 in range.
    if (nKB > LLONG_MAX / 1024) {
        LogPrintf("Error: %d: Can't mmap %lld pages. Max is %lld\n", pid,
                  nKB / (nPagesize / 1024) - nPages, kMaxPages);
        PrintLimitAdvice(pid);
        return -1;
    }
    const long long nWantBytes = nKB * 1024;
    const long long nHaveBytes = nPagesize * nPages;
    if (nWantBytes == nHaveBytes) {
        LogPrintf("Info: %d: MemSize unchanged at %lld KB\n", pid, nKB);
        return 0;
    }

    if (nHaveBytes > nWantBytes) {
        // Less than a page over the request drops nothing: a part page stays.
        const long long nDrop = (nHaveBytes - nWantBytes) / nPagesize;
        ShrinkPool(nDrop);
        const long long nBytes = (nPages - nDrop) * nPagesize;
        LogPrintf("Info: %d: MemSize decrease %lld to %lld Bytes (%lld KB). Now %lld pages\n",
                  pid, nHaveBytes, nBytes, nBytes / 1024, nPages - nDrop);
        nPages -= nDrop;
    } else {
        // Less than a page short of the request adds nothing: a part page is dropped.
        const long long nAdd = (nWantBytes - nHaveBytes) / nPagesize;
        if (nPages + nAdd > kMaxPages) {
            LogPrintf("Error: %d: Can't mmap %lld pages. Max is %lld\n", pid, nAdd, kMaxPages);
            PrintLimitAdvice(pid);
            return -1;
        }
        int fd = -1;
        const int flags = PrepareBacking(nAdd, &fd);
        if (flags == kStoppedBySignal)
            return 0;  // the interpreter ends the process
        if (flags < 0)
            return -1;
        long long nNotLocked = 0;
        int errLock = 0;
        if (nAdd > 0) {
            SetMaxMapCount(nPages + nAdd);
            const long long nOld = nPages;
            nNotLocked = GrowPool(nAdd, flags, fd, &errLock);
            if (nPages < nOld + nAdd)
                return 0;  // stopped by a signal: the interpreter ends the process
        }
        const long long nBytes = nPages * nPagesize;
        LogPrintf("Info: %d: MemSize increase %lld to %lld bytes (%lld KB). Now %lld pages.\n",
                  pid, nHaveBytes, nBytes, nBytes / 1024, nPages);
        // The operator asked for locked memory: a growth that could not lock it fails.
        if (nNotLocked > 0) {
            char szLimit[64];
            MemlockLimitText(szLimit, sizeof szLimit);
            LogPrintf("Error: %d: MemSize can't mlock %lld of the pages below %lld. %s. The "
                      "locked-memory limit is %s.\n",
                      pid, nNotLocked, nMlock, strerror(errLock), szLimit);
            return -1;
        }
    }

    // The primary range becomes the whole pool. A start left beyond the new end by
    // an earlier SETPSTART would make PrimaryEnd refuse that end and leave the old
    // one past the pool, so such a start is cleared first. The results are not
    // needed: with the start cleared, both calls accept what they are given.
    if (iPrimaryStart > KbToPages(nKB))
        iPrimaryStart = -1;
    (void)PrimaryEnd(nKB);
    (void)PrimaryStart(0);
    return 0;
}

long long MapCountForPool(long long nPagesTotal)
{
    long long nValue = (filebacksize / nPagesize) * 1024 + 65532;
    const bool fFileBacked = lpageflag != 0 || filebacksize != -1;
    if (fFileBacked && nPagesTotal + kMapCountSlack > nValue)
        nValue = nPagesTotal + kMapCountSlack;
    return nValue;
}

void RemoveBackingFile()
{
    if (szBackingPath[0] == '\0' || fIsSpawned == 0)
        return;
    if (fKeepBackingFile) {
        LogPrintf("Error: %d: Backing file %s kept: it holds the pages a check found bad.\n",
                  getpid(), szBackingPath);
    } else {
        (void)unlink(szBackingPath);  // gone already is fine
        NoteChildFlag(kChildBackingFile, false);
    }
    ForgetBackingFiles(getpid());  // removed or kept: no later run removes it
    szBackingPath[0] = '\0';
}

void SettleChildBackingFile(int pid, bool fKeep)
{
    char szPath[kPathLen];
    // Only the child's own file: a regular file of this user. Anything else at the name
    // was not made by the child.
    struct stat st {};
    if (!fKeep && BackingFilePath(pid, szPath) && lstat(szPath, &st) == 0 &&
        S_ISREG(st.st_mode) && st.st_uid == geteuid())
        (void)unlink(szPath);
    ForgetBackingFiles(pid);  // removed or kept: no later run removes it
}

// Locks len bytes at p in memory; a lock cut short by a signal is made again. False with
// errno set when the kernel refuses it.
bool LockPage(void* p, size_t len)
{
    int rc;
    while ((rc = mlock(p, len)) != 0 && errno == EINTR) {
    }
    return rc == 0;
}
