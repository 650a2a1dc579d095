// SigbusHandler and the set-aside pages: marks (a bit per page of the table), the
// records the handler leaves in fixed slots, and the alternate signal stacks. Installed
// in each child by StartChild; the workers, checkers and interpreter read the marks and
// take the records.
#include "pool/SetAside.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "common/Options.h"
#include "common/PoolState.h"
#include "common/ScriptState.h"
#include "pool/Pool.h"

thread_local const char* szPoolUser = nullptr;
std::atomic<long long> nSetAsidePages{0};
std::atomic<long long> nPoolFaults{0};
std::atomic<long long> nLostSetAsideRecords{0};

namespace {

// One bit per entry of the page table; the bits of pages that were set aside are set.
// In the bss, so pages of it are only made when a mark is written.
constexpr long long kMarkWords = kMaxPages / 64;
std::atomic<unsigned long long> markBits[kMarkWords];

// The handler's records: a slot is free (0), being written (1) or ready (2). The
// handler claims a free slot with one compare-exchange, so two threads that fault at
// once take different slots; takers hold mtxTake.
constexpr int kSlotFree = 0;
constexpr int kSlotWriting = 1;
constexpr int kSlotReady = 2;
struct RecordSlot {
    std::atomic<int> nState;
    SetAsideRecord record;
};
RecordSlot slots[kMaxSetAsideRecords];
std::atomic<long long> nNextSeq{0};
std::mutex mtxTake;

void* pMainSignalStack = nullptr; // the alternate stack of the thread that installed the handler
constexpr size_t kSignalStackBytes = 64 * 1024; // the handler needs little; the sanitizers more
constexpr unsigned long long kPagemapPresent = 1ULL << 63;
constexpr unsigned long long kPagemapFrame = (1ULL << 55) - 1; // bits 0-54

// The physical address of the byte at nAddr from /proc/self/pagemap, -1 when the page
// shows no frame (a poisoned page shows none). open, lseek, read and close only.
long long PhysicalOf(unsigned long long nAddr)
{
    const auto nSysPage = static_cast<unsigned long long>(nativePagesize);
    const int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    unsigned long long nEntry = 0;
    const off_t at = static_cast<off_t>(nAddr / nSysPage * sizeof nEntry);
    const bool fRead = lseek(fd, at, SEEK_SET) == at &&
                       read(fd, &nEntry, sizeof nEntry) == static_cast<ssize_t>(sizeof nEntry);
    close(fd);
    if (!fRead || (nEntry & kPagemapPresent) == 0 || (nEntry & kPagemapFrame) == 0)
        return -1;
    return static_cast<long long>((nEntry & kPagemapFrame) * nSysPage + nAddr % nSysPage);
}

// fallocate, made again when a signal (the tick, which this handler does not block) cut
// it short: hugetlbfs gives up at any signal. Returns 0, or -1 with errno set.
int FallocateAll(int fd, int nMode, off_t at, off_t nBytes)
{
    int rc;
    while ((rc = fallocate(fd, nMode, at, nBytes)) != 0 && errno == EINTR) {
    }
    return rc;
}

// Puts a fresh page of nBytes at pPage, page iPage of the pool: for a pool backed by a
// file, the page's part of the file is punched out (its memory goes with it) and given
// new blocks, and mapped again; for anonymous pages, or when that fails, a new anonymous
// page. A page below the MLOCK size is locked again. System calls only. Returns false
// when no page could be put there.
bool ReplacePage(long long iPage, void* pPage, long long nBytes)
{
    const size_t len = static_cast<size_t>(nBytes);
    const int fd = lpageflag == 1 ? hugefilefd : filebacksize != -1 ? filebackfd : -1;
    void* pNew = MAP_FAILED;
    if (fd >= 0) {
        const off_t at = static_cast<off_t>(iPage * nBytes);
        // A page past the end of a file that was cut short has nothing to punch out.
        (void)FallocateAll(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, nBytes);
        if (FallocateAll(fd, 0, at, nBytes) == 0)
            pNew = mmap(pPage, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, at);
    }
    if (pNew == MAP_FAILED)
        pNew = mmap(pPage, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
                    0);
    if (pNew != MAP_FAILED && iPage < nMlock)
        (void)LockPage(pNew, len); // locked as MemSize locked it; a refusal leaves it unlocked
    return pNew != MAP_FAILED;
}

// Leaves the record of page iPage in a free slot; counts it as lost when none is free.
void LeaveRecord(const SetAsideRecord& record)
{
    for (RecordSlot& slot : slots) {
        int nFree = kSlotFree;
        if (!slot.nState.compare_exchange_strong(nFree, kSlotWriting))
            continue;
        slot.record = record;
        slot.nState.store(kSlotReady, std::memory_order_release);
        return;
    }
    nLostSetAsideRecords.fetch_add(1);
}

// Sets page iPage aside: its physical address while it is still mapped, a fresh page in
// its place, its mark and its record. nAddr is the faulting address when it lies in the
// page, else the page's own address. Returns false when no fresh page could be put in
// its place.
bool SetAside(long long iPage, unsigned long long nAddr, bool fInPage, int nCode, int nLsb)
{
    void* const pPage = pMap[iPage];
    const long long nBytes = nPagesize;
    const auto nStart = reinterpret_cast<unsigned long long>(pPage);
    const long long nOffset = fInPage ? static_cast<long long>(nAddr - nStart) : 0;
    SetAsideRecord record = {};
    record.nSeq = nNextSeq.fetch_add(1);
    record.szUser = szPoolUser;
    record.iPage = iPage;
    record.nOffset = nOffset;
    record.nVirtual = fInPage ? nAddr : nStart;
    record.nPhysical = PhysicalOf(record.nVirtual);
    record.nBackingOffset = lpageflag == 1 || filebacksize != -1 ? iPage * nBytes + nOffset : -1;
    record.nCode = nCode;
    record.nLsb = nLsb;
    const bool fReplaced = ReplacePage(iPage, pPage, nBytes);
    const unsigned long long nBit = 1ULL << (iPage % 64);
    if ((markBits[iPage / 64].fetch_or(nBit) & nBit) == 0)
        nSetAsidePages.fetch_add(1);
    nPoolFaults.fetch_add(1);
    LeaveRecord(record);
    return fReplaced;
}

// Ends the process by SIGBUS's default action, as it would have ended without the
// handler: the signal is raised again and comes once the handler returns.
void EndBySigbus()
{
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    (void)sigaction(SIGBUS, &dfl, nullptr);
    (void)raise(SIGBUS);
}

} // namespace

void SigbusHandler(int, siginfo_t* pInfo, void*)
{
    const int errSaved = errno;
    const auto nAddr = reinterpret_cast<unsigned long long>(pInfo->si_addr);
    const int nCode = pInfo->si_code;
    const bool fMce = nCode == BUS_MCEERR_AR || nCode == BUS_MCEERR_AO;
    const int nLsb = fMce ? pInfo->si_addr_lsb : 0;
    // The unit the kernel says is lost: 2^lsb bytes around the address, or the byte.
    unsigned long long nLow = nAddr;
    unsigned long long nHigh = nAddr + 1;
    if (nLsb > 0 && nLsb < 48) {
        nLow = nAddr & ~((1ULL << nLsb) - 1);
        nHigh = nLow + (1ULL << nLsb);
    }
    const long long nCount = nPages;
    const auto nBytes = static_cast<unsigned long long>(nPagesize);
    bool fAny = false;
    bool fAllReplaced = true;
    for (long long iPage = 0; iPage < nCount; ++iPage) {
        const auto nStart = reinterpret_cast<unsigned long long>(pMap[iPage]);
        if (nStart < nHigh && nStart + nBytes > nLow) {
            const bool fInPage = nAddr >= nStart && nAddr < nStart + nBytes;
            fAllReplaced = SetAside(iPage, nAddr, fInPage, nCode, nLsb) && fAllReplaced;
            fAny = true;
        }
    }
    // Not the pool's: the process ends as it always did. A page that could not be
    // replaced would fault again at once, so that ends the process too.
    if (!fAny || !fAllReplaced)
        EndBySigbus();
    errno = errSaved;
}

void InstallSigbusHandler(bool fEarly)
{
    if (pMainSignalStack == nullptr)
        pMainSignalStack = SignalStackBegin(); // the interpreter's thread keeps it to the end
    struct sigaction sa = {};
    sa.sa_sigaction = SigbusHandler;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART: an early warning sent to a thread in a system call (a write of a line, a
    // wait) lets the call go on instead of failing it.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    (void)sigaction(SIGBUS, &sa, nullptr); // cannot fail for SIGBUS and a valid record
    // A kernel without memory-failure support refuses it and sends no early warning.
    if (fEarly)
        (void)prctl(PR_MCE_KILL, PR_MCE_KILL_SET, PR_MCE_KILL_EARLY, 0, 0);
}

void* SignalStackBegin()
{
    void* pStack = malloc(kSignalStackBytes);
    if (pStack == nullptr)
        return nullptr; // the handler then runs on the thread's own stack
    stack_t ss = {};
    ss.ss_sp = pStack;
    ss.ss_size = kSignalStackBytes;
    if (sigaltstack(&ss, nullptr) != 0) {
        free(pStack);
        return nullptr;
    }
    return pStack;
}

void SignalStackEnd(void* pStack)
{
    if (pStack == nullptr)
        return;
    stack_t ss = {};
    ss.ss_flags = SS_DISABLE;
    (void)sigaltstack(&ss, nullptr); // not on it: the handler has returned
    free(pStack);
}

bool IsSetAside(long long iPage)
{
    if (nSetAsidePages.load(std::memory_order_relaxed) == 0 || iPage < 0 || iPage >= kMaxPages)
        return false;
    return (markBits[iPage / 64].load(std::memory_order_relaxed) >> (iPage % 64) & 1) != 0;
}

long long NextSetAside(long long iFrom, long long iEnd)
{
    if (nSetAsidePages.load(std::memory_order_relaxed) == 0 || iFrom >= iEnd)
        return iEnd;
    for (long long i = iFrom < 0 ? 0 : iFrom; i < iEnd;) {
        const unsigned long long nWord =
            markBits[i / 64].load(std::memory_order_relaxed) >> (i % 64);
        if (nWord != 0) {
            const long long iFound = i + __builtin_ctzll(nWord);
            return iFound < iEnd ? iFound : iEnd;
        }
        i = (i / 64 + 1) * 64;
    }
    return iEnd;
}

long long SetAsideIn(long long iFrom, long long iEnd)
{
    long long n = 0;
    for (long long i = NextSetAside(iFrom, iEnd); i < iEnd; i = NextSetAside(i + 1, iEnd))
        ++n;
    return n;
}

bool TakeSetAsideRecord(SetAsideRecord* pRecord)
{
    const std::lock_guard<std::mutex> lock(mtxTake);
    RecordSlot* pOldest = nullptr;
    for (RecordSlot& slot : slots) {
        if (slot.nState.load(std::memory_order_acquire) == kSlotReady &&
            (pOldest == nullptr || slot.record.nSeq < pOldest->record.nSeq))
            pOldest = &slot;
    }
    if (pOldest == nullptr)
        return false;
    *pRecord = pOldest->record;
    pOldest->nState.store(kSlotFree, std::memory_order_release);
    return true;
}

void ResetSetAside()
{
    for (auto& word : markBits)
        word.store(0);
    for (RecordSlot& slot : slots)
        slot.nState.store(kSlotFree);
    nSetAsidePages.store(0);
    nPoolFaults.store(0);
    nLostSetAsideRecords.store(0);
    nNextSeq.store(0);
}
