// RetireAvailable and RetirePage: soft offlining of bad pages through the kernel's
// soft_offline_page file, and the words for each outcome. Called by the parent at the end
// of a run with --retire.
#include "machine/Retire.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kDefaultMemoryRoot = "/sys/devices/system/memory";
// As a mask this is bit 19, 0x80000, tested against the 64-bit flags word of one page frame.
constexpr unsigned long long kPageFlagHwPoison = 1ULL << 19; // KPF_HWPOISON of /proc/kpageflags

// Whether /proc/kpageflags shows the frame of nAddress poisoned already; false when it
// cannot be read (a process without CAP_SYS_ADMIN reads nothing there).
bool FramePoisoned(unsigned long long nAddress)
{
    const long nPage = sysconf(_SC_PAGESIZE);
    const int fd = open("/proc/kpageflags", O_RDONLY | O_CLOEXEC);
    // Both failures leave through here, so a descriptor that did open is closed when only the page
    // size is unusable.
    if (fd < 0 || nPage <= 0) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    unsigned long long nFlags = 0;
    // The file holds one 8-byte word per page frame, indexed by frame number. With 4096-byte
    // pages, address 0x12345000 is frame 74565, so its word starts at byte 596520.
    const off_t at = static_cast<off_t>(nAddress / static_cast<unsigned long long>(nPage) * 8);
    // A short read, such as one past the last frame, counts as unreadable, so the zero in nFlags
    // is not taken for an answer.
    const bool fRead = pread(fd, &nFlags, sizeof nFlags, at) == static_cast<ssize_t>(sizeof nFlags);
    close(fd);
    return fRead && (nFlags & kPageFlagHwPoison) != 0;
}

// Each outcome's words, in the order of the outcome codes: in lines, and in the summary.
struct OutcomeWords {
    const char* szText;
    const char* szKey;
};
constexpr OutcomeWords kOutcomeWords[] = {
    {"done", "done"},
    {"already poisoned", "already_poisoned"},
    {"not supported by this kernel", "not_supported"},
    {"refused", "refused"},
};
// This catches a row count that no longer matches the codes, but not rows in the wrong order,
// since the outcome code itself is the index.
static_assert(sizeof kOutcomeWords / sizeof kOutcomeWords[0] == kRetireRefused + 1);

// The outcome's row of kOutcomeWords; an unknown code reads as refused.
int OutcomeIndex(int nOutcome)
{
    return nOutcome >= kRetireDone && nOutcome <= kRetireRefused ? nOutcome : kRetireRefused;
}

// Sorts an errno value, with 0 for success, into an outcome. EBUSY and EPERM, for example, fall to
// the default and become refused; RetireReason tells them apart.
int OutcomeOf(int err)
{
    switch (err) {
    case 0:
        return kRetireDone;
    case EHWPOISON:
        return kRetireAlreadyPoisoned;
    case ENOENT:
    case ENOSYS:
    case EOPNOTSUPP:
        return kRetireNotSupported;
    default:
        return kRetireRefused;
    }
}

} // namespace

// The environment is read again on each call, and an empty variable counts as unset. The caller
// must not free the result.
const char* MemoryRoot()
{
    const char* szRoot = getenv("PAGESTRESS_MEMORY_ROOT");
    return szRoot != nullptr && szRoot[0] != '\0' ? szRoot : kDefaultMemoryRoot;
}

// Only the file's existence is tested, not the right to write it, so RetirePage can still be
// refused after this returns true. szWhy is written only when the result is false.
bool RetireAvailable(char* szWhy, size_t nLen)
{
    char szFile[4096];
    snprintf(szFile, sizeof szFile, "%s/soft_offline_page", MemoryRoot());
    struct stat st {};
    if (stat(szFile, &st) == 0)
        return true;
    // Kept before the second stat, which may overwrite errno.
    const int err = errno;
    struct stat stRoot {};
    if (err == ENOENT && stat(MemoryRoot(), &stRoot) == 0)
        snprintf(szWhy, nLen, "this kernel has no memory-failure support (%s is missing)", szFile);
    else if (err == ENOENT)
        snprintf(szWhy, nLen, "this kernel shows no memory blocks (%s is missing)", MemoryRoot());
    else
        snprintf(szWhy, nLen, "%s cannot be seen: %s", szFile, strerror(err));
    return false;
}

// A page already flagged as poisoned returns before anything is written, with nErrno still 0, so a
// caller must judge by nOutcome and not by nErrno alone.
RetireResult RetirePage(unsigned long long nAddress)
{
    RetireResult result = {nAddress, kRetireDone, 0};
    if (FramePoisoned(nAddress)) {
        result.nOutcome = kRetireAlreadyPoisoned;
        return result;
    }
    char szFile[4096];
    snprintf(szFile, sizeof szFile, "%s/soft_offline_page", MemoryRoot());
    const int fd = open(szFile, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        result.nErrno = errno;
        result.nOutcome = OutcomeOf(result.nErrno);
        return result;
    }
    char szValue[32];
    // Address 0x12345000 gives 11 characters with the newline; the longest 64-bit address gives
    // 19, which fits the buffer.
    const int nText = snprintf(szValue, sizeof szValue, "0x%llx\n", nAddress);
    ssize_t nWritten;
    // A write interrupted by a signal before it took anything is repeated; other errors end the
    // loop.
    do {
        nWritten = write(fd, szValue, static_cast<size_t>(nText));
    } while (nWritten < 0 && errno == EINTR);
    if (nWritten < 0)
        result.nErrno = errno;
    else if (nWritten != nText)
        result.nErrno = EIO; // the kernel takes the whole address or fails
    close(fd);
    result.nOutcome = OutcomeOf(result.nErrno);
    return result;
}

const char* RetireOutcomeText(int nOutcome)
{
    return kOutcomeWords[OutcomeIndex(nOutcome)].szText;
}

const char* RetireOutcomeKey(int nOutcome)
{
    return kOutcomeWords[OutcomeIndex(nOutcome)].szKey;
}

// szBuf is filled only for a number without a known name, so callers must use the returned pointer
// and not szBuf.
const char* ErrnoName(int nErrno, char* szBuf, size_t nLen)
{
    const char* szName = strerrorname_np(nErrno);
    if (szName != nullptr)
        return szName;
    snprintf(szBuf, nLen, "%d", nErrno);
    return szBuf;
}

// Finer than the outcome: EOPNOTSUPP and ENOSYS both count as not supported there, but here they
// get different reasons. Text from strerror may be overwritten by a later call to it, so use it
// before then.
const char* RetireReason(int nErrno)
{
    switch (nErrno) {
    case EPERM:
        return "the process lacks CAP_SYS_ADMIN";
    case EACCES:
        return "no permission to write soft_offline_page";
    case EROFS:
        return "sysfs is mounted read-only here";
    case EINVAL:
        return "the kernel did not take the address";
    case ENXIO:
        return "no page frame has this address";
    case EIO:
        return "the page is not online memory, or of a kind the kernel cannot move";
    case EBUSY:
        return "the page is in use and could not be moved (older kernels: it is poisoned already)";
    case ENOMEM:
        return "no free memory to move the page's contents to";
    case EHWPOISON:
        return "the page is poisoned already";
    case EOPNOTSUPP:
        return "soft offlining is switched off (vm.enable_soft_offline is 0)";
    case ENOENT:
    case ENOSYS:
        return "this kernel has no memory-failure support";
    default:
        return strerror(nErrno);
    }
}
