// Pages set aside after an uncorrectable memory error: the SIGBUS handler of a child,
// which replaces a pool page the kernel could not read (or a page of a backing file that
// shrank) with a fresh one at the same address and marks it, the marks that writers,
// touchers and checkers pass over, and the records the handler leaves for the lines
// printed outside it (summary/Uncorrectable.h). Installed by StartChild; read by the
// workers, the checkers and the interpreter.
#pragma once

#include <atomic>
#include <csignal>

static_assert(std::atomic<long long>::is_always_lock_free);
static_assert(std::atomic<unsigned long long>::is_always_lock_free);

// What the handler knows of one page it set aside, for its record line.
struct SetAsideRecord {
    long long nSeq;              // order of the faults in this process, from 0
    const char* szUser;          // the command's worker or checker name, null when none ran
    long long iPage;             // the page's index in the pool
    long long nOffset;           // the faulting byte's offset in the page (0: not in it)
    unsigned long long nVirtual; // the faulting address (or the page's, for a page of a unit)
    long long nPhysical;         // the page's physical address when the signal came, -1 unknown
    long long nBackingOffset;    // byte offset of nVirtual in the backing file, -1 anonymous
    int nCode;                   // si_code: BUS_MCEERR_AR, BUS_MCEERR_AO, BUS_ADRERR, ...
    int nLsb;                    // si_addr_lsb: log2 of the poisoned unit's size, 0 when none
};

// The worker or checker of the calling thread that is using the pool ("WriteThread",
// "TouchThread", "PagesizeThread", "VerifyFF", ...), for the record of a fault it meets;
// null in a thread that runs no such body. Set by each body before its loop and put
// back to null after it. Initial-exec TLS of the executable, so the handler may read it.
extern thread_local const char* szPoolUser;

// Pages set aside in this process, counted once each; raised only by the handler.
extern std::atomic<long long> nSetAsidePages;
// Faults the handler took on pool pages (a second fault on a page counts again).
extern std::atomic<long long> nPoolFaults;

// In a new child: installs SigbusHandler for SIGBUS (SA_SIGINFO, SA_ONSTACK, SA_RESTART)
// and gives the calling thread its alternate signal stack. With fEarly set, asks the
// kernel for early warning of memory errors (PR_MCE_KILL_EARLY). Prints nothing; a
// failure leaves SIGBUS with its default action.
void InstallSigbusHandler(bool fEarly);

// Gives the calling thread an alternate signal stack (SignalStackBegin) and removes and
// frees it again (SignalStackEnd, with the pointer Begin returned; null: none was made).
// Called by the controller around every worker body.
void* SignalStackBegin();
void SignalStackEnd(void* pStack);

// The handler: for an address in a pool page (or a poisoned unit of 2^lsb bytes that
// overlaps pool pages), replaces each such page by a fresh page of the same kind at the
// same address, marks it and leaves its record; for any other address, ends the process
// by SIGBUS's default action. Async-signal-safe: atomic loads and stores and system
// calls (mmap, fallocate, mlock, open, read, close) only.
void SigbusHandler(int nSignal, siginfo_t* pInfo, void* pContext);

// Whether page iPage of the pool has been set aside.
bool IsSetAside(long long iPage);

// The first page from iFrom below iEnd that has been set aside, or iEnd when none is. A
// loop over pages works in the runs between such pages: no test per page.
long long NextSetAside(long long iFrom, long long iEnd);

// Set-aside pages from iFrom below iEnd.
long long SetAsideIn(long long iFrom, long long iEnd);

// Takes the oldest record the handler left and not yet taken into *pRecord; false when
// none is left. Records that found no free slot (more than kMaxSetAsideRecords waiting)
// are counted in nLostSetAsideRecords. Any thread but the handler's.
bool TakeSetAsideRecord(SetAsideRecord* pRecord);
constexpr int kMaxSetAsideRecords = 256;
extern std::atomic<long long> nLostSetAsideRecords;

// Clears every mark, record and count (unit tests; a new child starts with none, as it
// inherits a parent that never had any).
void ResetSetAside();
