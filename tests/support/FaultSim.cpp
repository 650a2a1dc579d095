// The fault simulator: the memory model, the faults at their positions, the runs of each
// pattern on the model, and the table. Test code only.
#include "support/FaultSim.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "common/Globals.h"
#include "common/Options.h"
#include "common/PoolState.h"
#include "common/ProcState.h"
#include "common/ScriptState.h"
#include "pool/Pattern.h"
#include "verify/Verify.h"
#include "workers/ThreadArg.h"
#include "workers/Write.h"

namespace {

constexpr long long kModelPages = 4;
constexpr long long kModelPageBytes = 4096;
constexpr long long kPageWords = kModelPageBytes / 8;
constexpr long long kModelWords = kModelPages * kPageWords;
// In user space, clear of ASan's shadow and of its allocator's region.
constexpr uintptr_t kModelAddress = 0x520000000000;

// The model: 64-bit words, each a row of 64 cells, and one fault. An address reaches its
// own word unless the fault's decoder sends it to another word or to none.
struct Model {
    uint64_t nCell[kModelWords];
    Fault f;

    // The word address i reaches, -1 for none.
    long long Decode(long long i) const
    {
        if (f.kind == FaultKind::NoAccess && i == f.iWord)
            return -1;
        if (f.kind == FaultKind::Alias && i == f.iWord)
            return f.iAggWord;
        return i;
    }

    uint64_t Read(long long i) const
    {
        const long long c = Decode(i);
        return c < 0 ? 0 : nCell[c]; // an address that reaches no cell reads as 0
    }

    // Writes the bits of v under mask into the word address i reaches.
    void Write(long long i, uint64_t v, uint64_t mask = ~0ULL)
    {
        const long long c = Decode(i);
        if (c < 0)
            return;
        const uint64_t nOld = nCell[c];
        uint64_t nNew = (nOld & ~mask) | (v & mask);
        const uint64_t bit = 1ULL << f.nBit;
        if (c == f.iWord && f.kind == FaultKind::Transition) {
            const bool fRise = (nOld & bit) == 0 && (nNew & bit) != 0;
            const bool fFall = (nOld & bit) != 0 && (nNew & bit) == 0;
            if ((f.nValue == 1 && fRise) || (f.nValue == 0 && fFall))
                nNew ^= bit; // the cell keeps its value
        }
        if (c == f.iWord && f.kind == FaultKind::StuckAt)
            nNew = f.nValue != 0 ? nNew | bit : nNew & ~bit;
        nCell[c] = nNew;
        const bool fCoupling =
            f.kind == FaultKind::CouplingInversion || f.kind == FaultKind::CouplingIdempotent;
        if (fCoupling && c == f.iAggWord) {
            const uint64_t agg = 1ULL << f.nAggBit;
            const bool fRise = (nOld & agg) == 0 && (nNew & agg) != 0;
            const bool fFall = (nOld & agg) != 0 && (nNew & agg) == 0;
            if ((f.fAggRise != 0 && fRise) || (f.fAggRise == 0 && fFall)) {
                if (f.kind == FaultKind::CouplingInversion)
                    nCell[f.iWord] ^= bit;
                else
                    nCell[f.iWord] = f.nValue != 0 ? nCell[f.iWord] | bit : nCell[f.iWord] & ~bit;
            }
        }
    }

    // Power-up content: fixed noise; a stuck cell shows its value from the start.
    void Start(const Fault& fault)
    {
        f = fault;
        uint64_t x = 0x9E3779B97F4A7C15ULL;
        for (long long i = 0; i < kModelWords; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            nCell[i] = x;
        }
        if (f.kind == FaultKind::StuckAt) {
            const uint64_t bit = 1ULL << f.nBit;
            nCell[f.iWord] = f.nValue != 0 ? nCell[f.iWord] | bit : nCell[f.iWord] & ~bit;
        }
    }
};

Model model;
uint64_t* pPages[kModelPages] = {};

// The pool's globals for the model's pages: a child with one worker.
void UseModelPool()
{
    ResetGlobals();
    fIsSpawned = 1;
    spawn_done = 1;
    nThreads = 1;
    nSeed = 20261217;
    nPagesize = kModelPageBytes;
    nPages = kModelPages;
    for (long long p = 0; p < kModelPages; ++p) {
        if (pPages[p] == nullptr) {
            // At fixed addresses: the own-address pattern's values, and so which of its
            // cells must change, do not depend on where the system would place the pages.
            void* pAt = reinterpret_cast<void*>(kModelAddress + p * kModelPageBytes);
            void* pMapped = mmap(pAt, kModelPageBytes, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            if (pMapped == MAP_FAILED) {
                perror("fault simulator: mmap of a model page");
                abort(); // a test helper: without its pages nothing can be measured
            }
            pPages[p] = static_cast<uint64_t*>(pMapped);
        }
        pMap[p] = pPages[p];
    }
}

uint64_t* Word(long long i)
{
    return pPages[i / kPageWords] + i % kPageWords;
}

struct PairRow {
    const char* szName;
    const char* szWrite;
    int (*pfnVerify)(long long nKB);
};
const PairRow kPairs[] = {
    {"WRITENULL / VERIFYNULL", "WRITENULL", VerifyNULL},
    {"WRITEFF / VERIFYFF", "WRITEFF", VerifyFF},
    {"WRITECYCLE / VERIFYCYCLE", "WRITECYCLE", VerifyCycle},
    {"WRITEINCR / VERIFYINCR", "WRITEINCR", VerifyIncremental},
    {"WRITERANDOM / VERIFYRANDOM", "WRITERANDOM", VerifyRandom},
    {"WRITEADDR / VERIFYADDR", "WRITEADDR", VerifyAddress},
};
const char* const kMarchRow = "MARCH";

// A write and check pair: the real writer fills the pages, its words go into the model
// in the writer's order (page after page, word after word), the model's content comes
// back into the pages word by word in the same order, and the real checker compares them.
bool PairFinds(const PairRow& row)
{
    const long long nKB = kModelPages * kModelPageBytes / 1024;
    for (long long i = 0; i < kModelWords; ++i)
        *Word(i) = model.Read(i); // what a page holds before the writer: the cells
    ThreadArg arg{0, nKB, {}};
    snprintf(arg.szCmdName, sizeof arg.szCmdName, "%s", row.szWrite);
    (void)WriteThread(&arg);
    // WRITEINCR leaves the last 32-bit word of a page (the high half of its last 64-bit
    // word) as it was: that half is not written.
    const bool fIncr = strcmp(row.szWrite, "WRITEINCR") == 0;
    for (long long i = 0; i < kModelWords; ++i) {
        const bool fLast = i % kPageWords == kPageWords - 1;
        model.Write(i, *Word(i), fIncr && fLast ? 0xFFFFFFFFULL : ~0ULL);
    }
    for (long long i = 0; i < kModelWords; ++i)
        *Word(i) = model.Read(i);
    return row.pfnVerify(nKB) != 0;
}

// MARCH on the model: each element of kMarchCMinus over every word in its order, each
// word read (when the element reads) and written (when it writes) before the next.
bool MarchFinds()
{
    bool fFound = false;
    for (const MarchElement& el : kMarchCMinus) {
        for (long long m = 0; m < kModelWords; ++m) {
            const long long i = el.nOrder < 0 ? kModelWords - 1 - m : m;
            if (el.nRead >= 0 && model.Read(i) != MarchWord(el.nRead))
                fFound = true;
            if (el.nWrite >= 0)
                model.Write(i, MarchWord(el.nWrite));
        }
    }
    return fFound;
}

// Words and bits where single-cell faults sit: both ends of the model, page edges, inside.
const long long kCellWords[] = {0, 1, 511, 700, 2047};
const int kCellBits[] = {0, 33, 63};
// Pairs of words (aggressor or aliased address first), in both address orders, within a
// page and across pages.
const long long kPairWords[][2] = {{0, 1},     {1, 0},     {10, 600},   {600, 10},
                                   {511, 512}, {512, 511}, {100, 2047}, {2047, 100}};
const int kPairBits[][2] = {{0, 0}, {5, 63}};

} // namespace

const std::vector<FaultColumn> kFaultColumns = {
    {FaultKind::StuckAt, "stuck-at 0/1"},
    {FaultKind::Transition, "transition up/down"},
    {FaultKind::CouplingInversion, "coupling, inversion"},
    {FaultKind::CouplingIdempotent, "coupling, idempotent"},
    {FaultKind::Alias, "address aliasing"},
    {FaultKind::NoAccess, "address, no access"},
};

const std::vector<std::string> kFaultRows = {
    "WRITENULL / VERIFYNULL",
    "WRITEFF / VERIFYFF",
    "WRITECYCLE / VERIFYCYCLE",
    "WRITEINCR / VERIFYINCR",
    "WRITERANDOM / VERIFYRANDOM",
    "WRITEADDR / VERIFYADDR",
    kMarchRow,
};

std::string Fault::Describe() const
{
    char sz[160];
    switch (kind) {
    case FaultKind::None:
        snprintf(sz, sizeof sz, "no fault");
        break;
    case FaultKind::StuckAt:
        snprintf(sz, sizeof sz, "word %lld bit %d stuck at %d", iWord, nBit, nValue);
        break;
    case FaultKind::Transition:
        snprintf(sz, sizeof sz, "word %lld bit %d cannot %s", iWord, nBit,
                 nValue == 1 ? "rise" : "fall");
        break;
    case FaultKind::CouplingInversion:
        snprintf(sz, sizeof sz, "word %lld bit %d %s inverts word %lld bit %d", iAggWord, nAggBit,
                 fAggRise != 0 ? "rising" : "falling", iWord, nBit);
        break;
    case FaultKind::CouplingIdempotent:
        snprintf(sz, sizeof sz, "word %lld bit %d %s sets word %lld bit %d to %d", iAggWord,
                 nAggBit, fAggRise != 0 ? "rising" : "falling", iWord, nBit, nValue);
        break;
    case FaultKind::Alias:
        snprintf(sz, sizeof sz, "address %lld reaches word %lld", iWord, iAggWord);
        break;
    case FaultKind::NoAccess:
        snprintf(sz, sizeof sz, "address %lld reaches no word", iWord);
        break;
    }
    return sz;
}

std::vector<Fault> FaultsOf(FaultKind kind)
{
    std::vector<Fault> faults;
    switch (kind) {
    case FaultKind::None:
        faults.push_back(Fault{kind, 0, 0, 0, 0, 0, 1});
        break;
    case FaultKind::StuckAt:
    case FaultKind::Transition:
        for (long long w : kCellWords)
            for (int b : kCellBits)
                for (int v = 0; v <= 1; ++v)
                    faults.push_back(Fault{kind, w, b, v, 0, 0, 1});
        break;
    case FaultKind::CouplingInversion:
        for (const auto& pair : kPairWords)
            for (const auto& bits : kPairBits)
                for (int rise = 0; rise <= 1; ++rise)
                    faults.push_back(Fault{kind, pair[1], bits[1], 0, pair[0], bits[0], rise});
        break;
    case FaultKind::CouplingIdempotent:
        for (const auto& pair : kPairWords)
            for (const auto& bits : kPairBits)
                for (int rise = 0; rise <= 1; ++rise)
                    for (int v = 0; v <= 1; ++v)
                        faults.push_back(Fault{kind, pair[1], bits[1], v, pair[0], bits[0], rise});
        break;
    case FaultKind::Alias:
        for (const auto& pair : kPairWords)
            faults.push_back(Fault{kind, pair[0], 0, 0, pair[1], 0, 1});
        break;
    case FaultKind::NoAccess:
        for (long long w : kCellWords)
            faults.push_back(Fault{kind, w, 0, 0, 0, 0, 1});
        break;
    }
    return faults;
}

bool FaultFound(const std::string& szRow, const Fault& f)
{
    UseModelPool();
    model.Start(f);
    if (szRow == kMarchRow)
        return MarchFinds();
    // The real writer and checker print their lines; they are not part of the table.
    (void)fflush(stdout);
    const int fdOut = dup(STDOUT_FILENO);
    const int fdNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fdNull >= 0) {
        (void)dup2(fdNull, STDOUT_FILENO);
        (void)close(fdNull);
    }
    bool fFound = false;
    for (const PairRow& row : kPairs) {
        if (szRow == row.szName)
            fFound = PairFinds(row);
    }
    (void)fflush(stdout);
    if (fdOut >= 0) {
        (void)dup2(fdOut, STDOUT_FILENO);
        (void)close(fdOut);
    }
    return fFound;
}

std::vector<std::vector<FaultCell>> FaultTable()
{
    std::vector<std::vector<FaultCell>> table;
    for (const std::string& row : kFaultRows) {
        std::vector<FaultCell> cells;
        for (const FaultColumn& column : kFaultColumns) {
            FaultCell cell;
            for (const Fault& f : FaultsOf(column.kind)) {
                ++cell.nTotal;
                cell.nFound += FaultFound(row, f) ? 1 : 0;
            }
            cells.push_back(cell);
        }
        table.push_back(cells);
    }
    return table;
}

std::string FaultTableMarkdown(const std::vector<std::vector<FaultCell>>& table)
{
    std::string text = "| pattern |";
    std::string rule = "|---|";
    for (const FaultColumn& column : kFaultColumns) {
        text += std::string(" ") + column.szName + " |";
        rule += "---|";
    }
    text += "\n" + rule + "\n";
    for (size_t r = 0; r < table.size(); ++r) {
        text += "| " + kFaultRows[r] + " |";
        for (const FaultCell& cell : table[r]) {
            if (cell.nFound == cell.nTotal)
                text += " found |";
            else if (cell.nFound == 0)
                text += " missed |";
            else
                text += " found in part (" + std::to_string(cell.nFound) + "/" +
                        std::to_string(cell.nTotal) + ") |";
        }
        text += "\n";
    }
    return text;
}
