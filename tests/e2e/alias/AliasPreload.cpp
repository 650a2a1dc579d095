// A test-only library preloaded into a run of the tool (LD_PRELOAD) that makes an
// address-decoder fault real: in a child, two pages of the pool come from the same page
// of one memory file, so a write to either lands in both. PAGESTRESS_ALIAS_PAGES="a,b"
// names the two pages by their index among the child's anonymous private mappings of one
// system page (the pool's pages, mapped in page order by MEMSIZE); every other mapping is
// left alone. Used by tests/e2e/PatternRunTest.cpp.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

long long iAliasA = -1;
long long iAliasB = -1;
long long nSeen = 0;   // the child's anonymous private one-page mappings so far
bool fInChild = false; // set in a forked child: the parent maps no pool pages
int fdAlias = -1;      // the memory file both pages come from

void* RealMmap(void* addr, size_t len, int prot, int flags, int fd, off_t off)
{
    const long r = syscall(SYS_mmap, addr, len, prot, flags, fd, off);
    if (r < 0 && r > -4096) {
        errno = static_cast<int>(-r);
        return MAP_FAILED;
    }
    return reinterpret_cast<void*>(r);
}

void InChild()
{
    fInChild = true;
    nSeen = 0;
    fdAlias = -1;
}

__attribute__((constructor)) void Start()
{
    const char* sz = getenv("PAGESTRESS_ALIAS_PAGES");
    if (sz == nullptr || sscanf(sz, "%lld,%lld", &iAliasA, &iAliasB) != 2)
        return;
    (void)pthread_atfork(nullptr, nullptr, InChild);
}

} // namespace

extern "C" void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off)
{
    const bool fPoolPage =
        fInChild && addr == nullptr && fd == -1 && len == static_cast<size_t>(getpagesize()) &&
        flags == (MAP_PRIVATE | MAP_ANONYMOUS) && prot == (PROT_READ | PROT_WRITE);
    if (!fPoolPage)
        return RealMmap(addr, len, prot, flags, fd, off);
    const long long i = nSeen++;
    if (i != iAliasA && i != iAliasB)
        return RealMmap(addr, len, prot, flags, fd, off);
    if (fdAlias < 0) {
        fdAlias = memfd_create("pagestress-alias", MFD_CLOEXEC);
        if (fdAlias < 0 || ftruncate(fdAlias, static_cast<off_t>(len)) != 0)
            return MAP_FAILED;
    }
    return RealMmap(nullptr, len, prot, MAP_SHARED, fdAlias, 0);
}

extern "C" void* mmap64(void* addr, size_t len, int prot, int flags, int fd, off_t off)
{
    return mmap(addr, len, prot, flags, fd, off);
}
