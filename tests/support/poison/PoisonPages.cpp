// A test-only library preloaded into a run of the tool (LD_PRELOAD) that makes real
// uncorrectable-memory faults on chosen pages of a child's pool, right after the writer
// has written and synced them:
//   PAGESTRESS_POISON_PAGES="3,7"  poisons pool pages 3 and 7 with UFFDIO_POISON, so that
//                                  the next access raises SIGBUS from the kernel there;
//   PAGESTRESS_SIGBUS="2:5:4:12,..."  when page 2 has been synced, the writer's thread sends
//                                  itself SIGBUS with si_code 4 (BUS_MCEERR_AR; 5 is
//                                  BUS_MCEERR_AO, 2 BUS_ADRERR) and si_addr_lsb 12 for an
//                                  address 64 bytes into pool page 5 (-1: an address
//                                  outside the pool), as a kernel with memory-failure
//                                  support sends it.
// Pool page k is the k-th mapping the tool's own code makes with mmap (read and write,
// not MAP_FIXED; private anonymous, or shared with a file), which is how the pool grows
// from page 0; mappings that libraries (a sanitizer's runtime) make are not counted. Each fault
// made prints one line on standard error:
//   "poison: <pid> page <k> virtual 0x<16 hex>" or
//   "sigbus: <pid> page <k> virtual 0x<16 hex> code <c> lsb <n>"
// and a failure "poison: <pid> page <k> failed: <reason>". With PAGESTRESS_REPORT_MCE set,
// the first sync prints the thread's memory-error kill policy (PR_MCE_KILL_GET):
//   "mce: <pid> policy <n>"   (0 late, 1 early, 2 the system's default)
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

// Debian 12's headers predate UFFDIO_POISON (Linux 6.6); as the kernel's uapi header has it.
#ifndef UFFDIO_POISON
#define _UFFDIO_POISON (0x08)
struct uffdio_poison {
    struct uffdio_range range;
#define UFFDIO_POISON_MODE_DONTWAKE ((__u64)1 << 0)
    __u64 mode;
    __s64 updated;
};
#define UFFDIO_POISON _IOWR(UFFDIO, _UFFDIO_POISON, struct uffdio_poison)
#endif
#ifndef UFFD_FEATURE_POISON
#define UFFD_FEATURE_POISON (1 << 14)
#endif

namespace {

constexpr int kMaxTracked = 65536; // pool pages whose address is kept
constexpr int kMaxChosen = 64;

struct Signal {
    long long iAt;     // sent once this page has been synced
    long long iTarget; // for an address in this page; -1: outside the pool
    int nCode;
    int nLsb;
    bool fDone;
};

void* pPage[kMaxTracked];
size_t nLen[kMaxTracked];
long long nMapped = 0; // pool mappings seen in this process
long long iPoison[kMaxChosen];
bool fPoisoned[kMaxChosen];
int nPoison = 0;
Signal signals[kMaxChosen];
int nSignals = 0;
bool fParsed = false;
bool fMceSaid = false;
int fdUffd = -1;
pthread_mutex_t mtx = PTHREAD_MUTEX_INITIALIZER;

using MmapFn = void* (*)(void*, size_t, int, int, int, off_t);
using MsyncFn = int (*)(void*, size_t, int);

void Say(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* szFormat, ...)
{
    char sz[256];
    va_list args;
    va_start(args, szFormat);
    const int n = vsnprintf(sz, sizeof sz, szFormat, args);
    va_end(args);
    if (n > 0)
        (void)!write(STDERR_FILENO, sz, static_cast<size_t>(n) < sizeof sz ? n : sizeof sz - 1);
}

void Parse()
{
    if (fParsed)
        return;
    fParsed = true;
    if (const char* sz = getenv("PAGESTRESS_POISON_PAGES")) {
        for (const char* p = sz; *p != '\0' && nPoison < kMaxChosen;) {
            char* pEnd = nullptr;
            iPoison[nPoison++] = strtoll(p, &pEnd, 10);
            p = *pEnd == ',' ? pEnd + 1 : pEnd + strlen(pEnd);
        }
    }
    if (const char* sz = getenv("PAGESTRESS_SIGBUS")) {
        for (const char* p = sz; *p != '\0' && nSignals < kMaxChosen;) {
            Signal s = {};
            if (sscanf(p, "%lld:%lld:%d:%d", &s.iAt, &s.iTarget, &s.nCode, &s.nLsb) == 4)
                signals[nSignals++] = s;
            const char* pComma = strchr(p, ',');
            p = pComma != nullptr ? pComma + 1 : p + strlen(p);
        }
    }
}

// Poisons the page of nBytes at p: a userfaultfd registration of it, its memory dropped,
// and a poison marker put where it was.
void Poison(long long iPage, void* p, size_t nBytes)
{
    if (fdUffd < 0) {
        fdUffd = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
        uffdio_api api = {};
        api.api = UFFD_API;
        // Faults on a missing page raise SIGBUS rather than wait for a reader: there is none.
        api.features = UFFD_FEATURE_SIGBUS | UFFD_FEATURE_POISON;
        if (fdUffd < 0 || ioctl(fdUffd, UFFDIO_API, &api) != 0) {
            Say("poison: %d page %lld failed: userfaultfd: %s\n", getpid(), iPage, strerror(errno));
            return;
        }
    }
    uffdio_register reg = {};
    reg.range = {reinterpret_cast<unsigned long long>(p), nBytes};
    reg.mode = UFFDIO_REGISTER_MODE_MISSING;
    uffdio_poison poison = {};
    poison.range = reg.range;
    if (ioctl(fdUffd, UFFDIO_REGISTER, &reg) != 0 || madvise(p, nBytes, MADV_DONTNEED) != 0 ||
        ioctl(fdUffd, UFFDIO_POISON, &poison) != 0) {
        Say("poison: %d page %lld failed: %s\n", getpid(), iPage, strerror(errno));
        return;
    }
    Say("poison: %d page %lld virtual 0x%016llx\n", getpid(), iPage,
        reinterpret_cast<unsigned long long>(p));
}

void SendSigbus(const Signal& s)
{
    unsigned long long nAddr = 0x1000; // below every mapping: outside the pool
    if (s.iTarget >= 0 && s.iTarget < nMapped && s.iTarget < kMaxTracked)
        nAddr = reinterpret_cast<unsigned long long>(pPage[s.iTarget]) + 64;
    siginfo_t info = {};
    info.si_signo = SIGBUS;
    info.si_code = s.nCode;
    info.si_addr = reinterpret_cast<void*>(nAddr);
    info.si_addr_lsb = static_cast<short>(s.nLsb);
    Say("sigbus: %d page %lld virtual 0x%016llx code %d lsb %d\n", getpid(), s.iTarget, nAddr,
        s.nCode, s.nLsb);
    (void)syscall(SYS_rt_tgsigqueueinfo, getpid(), gettid(), SIGBUS, &info);
}

} // namespace

extern "C" void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off)
{
    static const auto pfnMmap = reinterpret_cast<MmapFn>(dlsym(RTLD_NEXT, "mmap"));
    void* p = pfnMmap(addr, len, prot, flags, fd, off);
    // The caller must be the executable itself, which holds the entry point.
    Dl_info exe = {};
    Dl_info caller = {};
    const bool fFromExe = dladdr(reinterpret_cast<void*>(getauxval(AT_ENTRY)), &exe) != 0 &&
                          dladdr(__builtin_return_address(0), &caller) != 0 &&
                          exe.dli_fbase == caller.dli_fbase;
    const bool fPool = fFromExe && p != MAP_FAILED && prot == (PROT_READ | PROT_WRITE) &&
                       (flags & MAP_FIXED) == 0 &&
                       (((flags & MAP_PRIVATE) != 0 && (flags & MAP_ANONYMOUS) != 0) ||
                        ((flags & MAP_SHARED) != 0 && fd >= 0));
    if (fPool) {
        pthread_mutex_lock(&mtx);
        if (nMapped < kMaxTracked) {
            pPage[nMapped] = p;
            nLen[nMapped] = len;
        }
        ++nMapped;
        pthread_mutex_unlock(&mtx);
    }
    return p;
}

extern "C" int msync(void* addr, size_t len, int flags)
{
    static const auto pfnMsync = reinterpret_cast<MsyncFn>(dlsym(RTLD_NEXT, "msync"));
    const int rc = pfnMsync(addr, len, flags);
    pthread_mutex_lock(&mtx);
    Parse();
    if (!fMceSaid && getenv("PAGESTRESS_REPORT_MCE") != nullptr) {
        fMceSaid = true;
        Say("mce: %d policy %d\n", getpid(), prctl(PR_MCE_KILL_GET, 0, 0, 0, 0));
    }
    long long iPage = -1;
    for (long long k = 0; k < nMapped && k < kMaxTracked; ++k) {
        if (pPage[k] == addr)
            iPage = k;
    }
    for (int i = 0; iPage >= 0 && i < nPoison; ++i) {
        if (iPoison[i] == iPage && !fPoisoned[i]) {
            fPoisoned[i] = true;
            Poison(iPage, addr, nLen[iPage]);
        }
    }
    Signal* pSend = nullptr;
    for (int i = 0; iPage >= 0 && i < nSignals && pSend == nullptr; ++i) {
        if (signals[i].iAt == iPage && !signals[i].fDone) {
            signals[i].fDone = true;
            pSend = &signals[i];
        }
    }
    pthread_mutex_unlock(&mtx);
    if (pSend != nullptr)
        SendSigbus(*pSend); // outside the lock: the handler runs before this returns
    return rc;
}
