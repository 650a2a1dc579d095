// The run summary's record: the parent's record of the run (SummaryBegin,
// SummaryNoteScript), each child's part (SummaryChildStart, SummaryCommandBegin/End,
// SummaryNoteRecord, SummaryNoteTotals and the other notes), the counts the workers and
// checkers leave for the command running (nCmdPages, nCmdIterations), and the state the
// summary's files share (SummaryState.h). JSON is built with nlohmann::json; its
// exceptions stay in the summary's files: each public function catches them and the
// summary then lacks what failed, nothing else.
#include "summary/Summary.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "common/Children.h"
#include "common/CommandFacts.h"
#include "common/Options.h"
#include "common/PoolState.h"
#include "common/ProcState.h"
#include "common/ScriptState.h"
#include "common/StopSignal.h"
#include "instrument/AccessTime.h"
#include "summary/Metrics.h"
#include "summary/OutputFile.h"
#include "summary/SummaryState.h"

// Keys keep the order they are added in, the order the summary's readers expect.
using json = SummaryJson;

std::atomic<long long> nCmdPages{0};
std::atomic<long long> nCmdIterations{0};
long long nBadMemoryFound = 0;

long long nStartNs = 0;
struct timespec tsStarted = {};
double dTscHz = 0;
int tAskedRunTime = 0;
json* pRun = nullptr;
json* pPart = nullptr;
char szLogDirAbsolute[kSummaryPathLen] = "";
std::vector<int>* pPartFds = nullptr;
json* pParts = nullptr;
int errPartOpen = 0;
int fdOwnPart = -1;
int iCmdRow = -1;
bool fChildWritten = false;
bool fRunWritten = false;

void NoteBadMemory(int nFlag)
{
    ++nBadMemoryFound;
    NoteChildFlag(nFlag, true);
}

long long MonotonicNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

double Seconds(long long nNs)
{
    return std::round(nNs / 1e3) / 1e6;
}

struct timespec WallClockNow()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

std::string FileText(const char* szPath)
{
    std::string text;
    FILE* fp = fopen(szPath, "re");
    if (fp == nullptr)
        return text;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
        text.append(buf, n);
    fclose(fp);
    return text;
}

namespace {

long long nCmdStartNs = 0;    // the command running: its start
long long nCmdBadAtStart = 0; //   and the bad memory found before it
json* pCmdErrors = nullptr;   //   its error records
json* pCmdTotals = nullptr;   //   and their totals
json* pCmdElements = nullptr; //   and, for MARCH, its elements

double SecondsSinceStart(long long nNs)
{
    return std::round((nNs - nStartNs) / 1e3) / 1e6;
}

std::string Hex32(uint32_t n)
{
    char sz[16];
    snprintf(sz, sizeof sz, "0x%08x", n);
    return sz;
}

std::string Hex64(unsigned long long n)
{
    char sz[24];
    snprintf(sz, sizeof sz, "0x%016llx", n);
    return sz;
}

// Ticks of the time-stamp counter per second, over about 50 ms of CLOCK_MONOTONIC_RAW.
double CalibrateTsc()
{
    struct timespec t0;
    struct timespec t1;
    clock_gettime(CLOCK_MONOTONIC_RAW, &t0);
    const unsigned long long c0 = GetTSC();
    struct timespec nap = {0, 50 * 1000 * 1000};
    while (nanosleep(&nap, &nap) != 0 && errno == EINTR) {
    }
    clock_gettime(CLOCK_MONOTONIC_RAW, &t1);
    const unsigned long long c1 = GetTSC();
    const double dSeconds = (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9;
    return dSeconds > 0 ? static_cast<double>(c1 - c0) / dSeconds : 0;
}

std::string Sha256(const std::string& text)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int nLen = 0;
    if (EVP_Digest(text.data(), text.size(), md, &nLen, EVP_sha256(), nullptr) != 1)
        return "";
    std::string hex;
    char sz[3];
    for (unsigned int i = 0; i < nLen; ++i) {
        snprintf(sz, sizeof sz, "%02x", md[i]);
        hex += sz;
    }
    return hex;
}

bool IsToucher(const char* szKey)
{
    const CommandFacts* pFacts = FactsOf(szKey);
    return pFacts != nullptr && pFacts->nKind == kCmdTouch;
}

// A command's verdict: fail when bad memory was found while it ran, pass when it
// succeeded, interrupted when a stop signal cut it short, error for any other failure.
const char* CommandVerdict(int nResult, bool fDone)
{
    if (nBadMemoryFound > nCmdBadAtStart)
        return "fail";
    if (!fDone)
        return StopRequested() ? "interrupted" : "error";
    return nResult == 0 ? "pass" : "error";
}

} // namespace

json CommandEntry(int iRow, int nResult, long long nEndNs, bool fDone)
{
    json c = {{"keyword", szCmd[iRow]},
              {"parameter", szCmdParam[iRow]},
              {"started", SecondsSinceStart(nCmdStartNs)},
              {"seconds", Seconds(nEndNs - nCmdStartNs)}};
    if (CommandWrites(szCmd[iRow]) || CommandChecks(szCmd[iRow])) {
        const long long nPagesDone = nCmdPages.load();
        const long long nBytes = nPagesDone * nPagesize;
        c["pages"] = nPagesDone;
        c["bytes"] = nBytes;
        const double dSeconds = (nEndNs - nCmdStartNs) / 1e9;
        c["bytes_per_second"] = dSeconds > 0 ? std::round(nBytes / dSeconds) : 0.0;
    }
    if (IsToucher(szCmd[iRow]))
        c["iterations"] = nCmdIterations.load();
    c["result"] = nResult;
    c["verdict"] = CommandVerdict(nResult, fDone);
    if (pCmdErrors != nullptr && !pCmdErrors->empty())
        c["errors"] = *pCmdErrors;
    if (pCmdTotals != nullptr)
        c["error_summary"] = *pCmdTotals;
    if (pCmdElements != nullptr)
        c["elements"] = *pCmdElements;
    if (!fDone)
        c["completed"] = false;
    return c;
}

bool SummaryWritable()
{
    char szWhy[96];
    if (szSummaryFile == nullptr || !OutputRefused(szSummaryFile, szWhy, sizeof szWhy))
        return true;
    printf("Error: Can't write the summary %s: %s.\n", szSummaryFile, szWhy);
    return false;
}

bool SummaryOn()
{
    return szSummaryFile != nullptr || szMetricsFile != nullptr;
}

int SummaryBegin(int argc, char** argv, const char* szScript, int tRunTime)
{
    if (!SummaryOn())
        return 0;
    nStartNs = MonotonicNs(); // the same start for the logs' and the commands' times
    if (szLogDir != nullptr && realpath(szLogDir, szLogDirAbsolute) == nullptr)
        szLogDirAbsolute[0] = '\0'; // checked by the caller; the path as given is kept
    // The files are checked now, before the run does anything, as they are checked again
    // at the end: a path the run must not replace would only fail then.
    if (!SummaryWritable() || MetricsBegin(szScript) != 0)
        return -1;
    try {
        tsStarted = WallClockNow();
        tAskedRunTime = tRunTime;
        if (accessTime && szSummaryFile != nullptr) // for the JSON's access times only
            dTscHz = CalibrateTsc();
        pRun = new json;
        json line = json::array();
        for (int i = 0; i < argc; ++i)
            line.push_back(argv[i]);
        (*pRun)["command_line"] = line;
        (*pRun)["script"] = {{"path", szScript}, {"sha256", nullptr}, {"commands", json::array()}};
        pPartFds = new std::vector<int>;
        pParts = new json(json::array());
    } catch (const std::exception&) {
        // Without memory for the record the summary has less in it; the run goes on.
    }
    return 0;
}

void SummaryNoteScript(const char* szScript)
{
    if (!SummaryOn() || pRun == nullptr)
        return;
    try {
        const std::string bytes = FileText(szScript);
        json commands = json::array();
        for (int i = 0; i < nCmds; ++i)
            commands.push_back({{"keyword", szCmd[i]}, {"parameter", szCmdParam[i]}});
        (*pRun)["script"]["sha256"] = Sha256(bytes);
        (*pRun)["script"]["commands"] = commands;
    } catch (const std::exception&) {
        // The script's record stays as it was.
    }
}

void SummaryChildStart(int fdPart)
{
    if (!SummaryOn())
        return;
    // The descriptors of the parts of the children forked before this one are theirs.
    if (pPartFds != nullptr) {
        for (int& fd : *pPartFds) {
            if (fd >= 0 && fd != fdPart)
                (void)close(fd);
            fd = -1;
        }
    }
    delete pPartFds;
    pPartFds = nullptr;
    delete pParts;
    pParts = nullptr;
    fdOwnPart = fdPart;
    try {
        delete pPart;
        pPart = new json{
            {"pid", getpid()}, {"index", nChildID}, {"seed", nSeed}, {"commands", json::array()}};
    } catch (const std::exception&) {
        pPart = nullptr;
    }
}

void SummaryCommandBegin(int iRow)
{
    nCmdPages.store(0);
    nCmdIterations.store(0);
    if (pPart == nullptr)
        return;
    iCmdRow = iRow;
    nCmdStartNs = MonotonicNs();
    nCmdBadAtStart = nBadMemoryFound;
    delete pCmdErrors;
    delete pCmdTotals;
    delete pCmdElements;
    pCmdElements = nullptr;
    pCmdErrors = nullptr;
    pCmdTotals = nullptr;
}

void SummaryCommandEnd(int iRow, int nResult)
{
    if (pPart == nullptr || iCmdRow != iRow)
        return;
    try {
        (*pPart)["commands"].push_back(CommandEntry(iRow, nResult, MonotonicNs(), true));
    } catch (const std::exception&) {
        // The command is left out of the part.
    }
    iCmdRow = -1;
}

void SummaryNoteElement(int iElement, const char* szName, long long nElementPages, long long nBytes,
                        double dSeconds)
{
    if (pPart == nullptr || iCmdRow < 0)
        return;
    try {
        if (pCmdElements == nullptr)
            pCmdElements = new json(json::array());
        pCmdElements->push_back(
            {{"element", iElement},
             {"name", szName},
             {"pages", nElementPages},
             {"bytes", nBytes},
             {"seconds", dSeconds},
             {"bytes_per_second",
              dSeconds > 0 ? std::round(static_cast<double>(nBytes) / dSeconds) : 0.0}});
    } catch (const std::exception&) {
        // The element stays in the Completed line only.
    }
}

void SummaryNoteRecord(const SummaryRecord& r)
{
    if (pPart == nullptr || iCmdRow < 0)
        return;
    try {
        if (pCmdErrors == nullptr)
            pCmdErrors = new json(json::array());
        pCmdErrors->push_back(
            {{"checker", r.szChecker},
             {"page", r.iPage},
             {"offset", r.nOffset},
             {"expected", Hex32(r.nExpected)},
             {"found", Hex32(r.nFound)},
             {"xor", Hex32(r.nExpected ^ r.nFound)},
             {"reread", Hex32(r.nReread)},
             {"state", r.szState},
             {"words", r.nWords},
             {"bits", r.nBits},
             {"virtual", Hex64(r.nVirtual)},
             {"physical", r.nPhysical < 0
                              ? json(nullptr)
                              : json(Hex64(static_cast<unsigned long long>(r.nPhysical)))},
             {"backing", r.szBacking}});
        if (r.szElement != nullptr)
            pCmdErrors->back()["element"] = r.szElement;
        if (r.iHoldsPage >= 0)
            pCmdErrors->back()["holds_page"] = r.iHoldsPage;
    } catch (const std::exception&) {
        // The record stays in the output lines only.
    }
}

void SummaryNoteUncorrectable(const SummaryUncorrectable& r)
{
    if (pPart == nullptr)
        return;
    try {
        if (!pPart->contains("uncorrectable"))
            (*pPart)["uncorrectable"] = json::array();
        (*pPart)["uncorrectable"].push_back(
            {{"kind", "uncorrectable"},
             {"command", r.szCommand},
             {"page", r.iPage},
             {"offset", r.nOffset},
             {"virtual", Hex64(r.nVirtual)},
             {"physical", r.nPhysical < 0
                              ? json(nullptr)
                              : json(Hex64(static_cast<unsigned long long>(r.nPhysical)))},
             {"backing", r.szBacking},
             {"signal", "SIGBUS"},
             {"code", r.szCode},
             {"lsb", r.nLsb}});
    } catch (const std::exception&) {
        // The page stays in the output lines only.
    }
}

void SummaryNoteTotals(long long nBadPages, long long nWords, const long long* pBitCount,
                       long long nPhysLow, long long nPhysHigh)
{
    if (pPart == nullptr || iCmdRow < 0)
        return;
    try {
        json bits = json::object();
        for (int b = 0; b < 32; ++b) {
            if (pBitCount[b] > 0)
                bits[std::to_string(b)] = pBitCount[b];
        }
        auto phys = [](long long n) {
            return n < 0 ? json(nullptr) : json(Hex64(static_cast<unsigned long long>(n)));
        };
        delete pCmdTotals;
        pCmdTotals = new json{{"bad_pages", nBadPages},
                              {"bad_words", nWords},
                              {"bits", bits},
                              {"physical_low", phys(nPhysLow)},
                              {"physical_high", phys(nPhysHigh)}};
    } catch (const std::exception&) {
        pCmdTotals = nullptr;
    }
}
