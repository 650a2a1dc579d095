// The run summary: the parent's record of the run (SummaryBegin, SummaryNoteScript,
// SummaryWrite), each child's part (SummaryChildStart, SummaryCommandBegin/End,
// SummaryNoteRecord, SummaryNoteTotals, SummaryChildEnd), and the counts the workers
// and checkers leave for the command running (nCmdPages, nCmdIterations).
// JSON is built with nlohmann::json; its exceptions stay in this file: each public
// function catches them and the summary then lacks what failed, nothing else.
// The children's parts reach the parent through memory files (SummaryPartOpen,
// SummaryPartForked, SummaryPartTake), so no file system needs to be writable.
#include "summary/Summary.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "common/Children.h"
#include "common/Options.h"
#include "common/PoolState.h"
#include "common/ProcState.h"
#include "common/ScriptState.h"
#include "common/StopSignal.h"
#include "instrument/AccessTime.h"
#include "instrument/Log.h"
#include "pool/Pool.h"
#include "summary/LogStats.h"
#include "summary/Metrics.h"

// Keys keep the order they are added in, the order the summary's readers expect.
using json = SummaryJson;

std::atomic<long long> nCmdPages{0};
std::atomic<long long> nCmdIterations{0};
long long nBadMemoryFound = 0;

void NoteBadMemory(int nFlag)
{
    ++nBadMemoryFound;
    NoteChildFlag(nFlag, true);
}

namespace {

constexpr int kPathLen = 4096;

// The run as the parent started it; children inherit it at the fork.
long long nStartNs = 0;            // CLOCK_MONOTONIC at the start, ns
struct timespec tsStarted = {};    // wall-clock start
double dTscHz = 0;                 // time-stamp counter ticks per second, 0 = unknown
int tAskedRunTime = 0;             // seconds
json* pRun = nullptr;              // the parent's record: command line, script
json* pPart = nullptr;             // a child's part; null in the parent

// The children's parts come through memory files (memfd), one per child, which need no
// file system: the parent makes one before each fork and keeps its descriptor; the
// child writes its part into it at its end; the parent reads it once it has reaped the
// child. By child record index (pChildren): the descriptor (-1 once read, or when none
// could be made) and the part read (null when the child handed in none).
std::vector<int>* pPartFds = nullptr;
json* pParts = nullptr;
int errPartOpen = 0;  // why the last memory file could not be made; a child inherits it
int fdOwnPart = -1;   // in a child: where its part goes, -1 when nowhere

long long nCmdStartNs = 0;         // the command running: its start
int iCmdRow = -1;                  //   and its row, -1 when none runs
long long nCmdBadAtStart = 0;      //   and the bad memory found before it
json* pCmdErrors = nullptr;        //   its error records
json* pCmdTotals = nullptr;        //   and their totals
json* pCmdElements = nullptr;      //   and, for MARCH, its elements
bool fChildWritten = false;
bool fRunWritten = false;

long long MonotonicNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

double SecondsSinceStart(long long nNs) { return std::round((nNs - nStartNs) / 1e3) / 1e6; }

// A duration in seconds to the microsecond: short commands must not round to 0.
double Seconds(long long nNs) { return std::round(nNs / 1e3) / 1e6; }

// A moment as UTC in ISO 8601, to the millisecond.
std::string Utc(const struct timespec& ts)
{
    struct tm tmUtc;
    gmtime_r(&ts.tv_sec, &tmUtc);
    char sz[40];
    const size_t n = strftime(sz, sizeof sz, "%Y-%m-%dT%H:%M:%S", &tmUtc);
    snprintf(sz + n, sizeof sz - n, ".%03ldZ", ts.tv_nsec / 1000000);
    return sz;
}

struct timespec Now()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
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

// The whole content of a file ("" when it cannot be read).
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

json Host()
{
    json host;
    char szName[256] = "";
    (void)gethostname(szName, sizeof szName - 1);
    host["hostname"] = szName;
    struct utsname u {};
    host["kernel_release"] = uname(&u) == 0 ? u.release : "";
    std::string model;
    const std::string cpuinfo = FileText("/proc/cpuinfo");
    const size_t at = cpuinfo.find("model name");
    if (at != std::string::npos) {
        const size_t colon = cpuinfo.find(':', at);
        const size_t end = cpuinfo.find('\n', at);
        if (colon != std::string::npos && colon < end)
            model = cpuinfo.substr(colon + 2, end - colon - 2);
    }
    host["cpu_model"] = model;
    const long nCpus = sysconf(_SC_NPROCESSORS_ONLN);
    host["online_cpus"] = nCpus > 0 ? nCpus : 1;
    long long nMemKB = 0;
    const std::string meminfo = FileText("/proc/meminfo");
    const size_t mt = meminfo.find("MemTotal:");
    if (mt != std::string::npos)
        nMemKB = atoll(meminfo.c_str() + mt + 9);
    host["memory_total"] = nMemKB * 1024;
    return host;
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

// The logs' directory as an absolute path (--log-dir may be relative to where the run
// started), so that a reader elsewhere finds the logs the summary names.
char szLogDirAbsolute[kPathLen] = "";

const char* LogDirectory()
{
    if (szLogDir == nullptr)
        return "/tmp";
    return szLogDirAbsolute[0] != '\0' ? szLogDirAbsolute : szLogDir;
}

std::string LogPathOf(int pid, const char* szName)
{
    return std::string(LogDirectory()) + "/" + std::to_string(pid) + "." + szName;
}

// Writes text to szPath through a temporary file in the same directory and a rename, so
// a reader sees the old file or the whole new one; mode 0600; a symbolic link at the
// path is refused. Returns 0, or -1 with errno set.
int WriteWhole(const char* szPath, const std::string& text)
{
    struct stat st {};
    if (lstat(szPath, &st) == 0 && S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        return -1;
    }
    std::string tmp = szPath;
    const size_t slash = tmp.rfind('/');
    tmp.insert(slash == std::string::npos ? 0 : slash + 1, ".");
    tmp += ".XXXXXX";
    std::vector<char> szTmp(tmp.begin(), tmp.end());
    szTmp.push_back('\0');
    const int fd = mkostemp(szTmp.data(), O_CLOEXEC);  // O_EXCL, mode 0600
    if (fd < 0)
        return -1;
    size_t nDone = 0;
    while (nDone < text.size()) {
        const ssize_t n = write(fd, text.data() + nDone, text.size() - nDone);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        nDone += static_cast<size_t>(n);
    }
    const bool fOk = nDone == text.size() && fsync(fd) == 0;
    const int err = errno;
    close(fd);
    if (!fOk || rename(szTmp.data(), szPath) != 0) {
        const int errRename = fOk ? errno : err;
        unlink(szTmp.data());
        errno = errRename != 0 ? errRename : EIO;
        return -1;
    }
    return 0;
}

// The part the child of record iRecord handed in, once it has been read (null: none).
json PartOf(int iRecord)
{
    if (pParts == nullptr || iRecord < 0 || static_cast<size_t>(iRecord) >= pParts->size())
        return nullptr;
    return (*pParts)[static_cast<size_t>(iRecord)];
}

// The whole content of the memory file fd, read from its start.
std::string MemoryFileText(int fd)
{
    std::string text;
    char buf[65536];
    off_t nAt = 0;
    for (;;) {
        const ssize_t n = pread(fd, buf, sizeof buf, nAt);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
        nAt += n;
    }
    return text;
}

// Closes every part descriptor still held.
void ClosePartFds()
{
    if (pPartFds == nullptr)
        return;
    for (int& fd : *pPartFds) {
        if (fd >= 0)
            (void)close(fd);
        fd = -1;
    }
}

bool IsToucher(const char* szKey)
{
    return strcmp(szKey, "SEQTOUCH") == 0 || strcmp(szKey, "WSTOUCH") == 0;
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

// A command's entry; fDone is false for one that was still running when the child ended.
json CommandEntry(int iRow, int nResult, long long nEndNs, bool fDone)
{
    json c = {{"keyword", szCmd[iRow]},
              {"parameter", szCmdParam[iRow]},
              {"started", SecondsSinceStart(nCmdStartNs)},
              {"seconds", Seconds(nEndNs - nCmdStartNs)}};
    if (CommandWrites(szCmd[iRow]) || CommandChecks(szCmd[iRow]) || strcmp(szCmd[iRow], "MARCH") == 0) {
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

// Whether the child of record iRecord found bad memory: a bad page or an uncorrected
// error, as it noted for the parent (also when it was killed), or as its part says.
bool FoundBadMemory(int iRecord, const json& part)
{
    if ((ChildFlags(iRecord) & (kChildBadPage | kChildUncorrected | kChildSetAside)) != 0)
        return true;
    if (!part.is_object() || !part.contains("commands") || !part["commands"].is_array())
        return false;
    for (const json& c : part["commands"]) {
        if (c.is_object() && c.value("verdict", "") == "fail")
            return true;
    }
    return false;
}

// A child's verdict: fail when it found bad memory, however it ended; interrupted when a
// stop signal ended it; pass when it ended with 0 or by UNSPAWN; error otherwise.
const char* ChildVerdict(int iRecord, const json& part, int nRunSignal)
{
    const ChildRecord& child = pChildren[iRecord];
    if (FoundBadMemory(iRecord, part))
        return "fail";
    if (child.nWaitStatus >= 0 && WIFSIGNALED(child.nWaitStatus)) {
        const int nSig = WTERMSIG(child.nWaitStatus);
        const bool fStop = nSig == SIGINT || nSig == SIGTERM || nSig == SIGHUP;
        return nRunSignal != 0 || fStop ? "interrupted" : "error";
    }
    if (child.nStatus == 0 || child.nStatus == kUnspawnStatus)
        return "pass";
    return "error";  // a failed command, a checker that could not check included
}

json Children(int nRunSignal, bool* pAnyFail)
{
    json children = json::array();
    for (int i = 0; i < nChildRecords; ++i) {
        const ChildRecord& r = pChildren[i];
        SummaryPartTake(i);  // a child's part not read at its reaping
        json part = PartOf(i);
        json c = {{"index", r.nIndex}, {"pid", r.pid}, {"cycle", r.nCycle}};
        c["seed"] = part.is_object() && part.contains("seed") ? part["seed"] : json(nullptr);
        if (r.nWaitStatus >= 0 && WIFSIGNALED(r.nWaitStatus)) {
            const char* szName = SignalName(WTERMSIG(r.nWaitStatus));
            c["signal"] = szName != nullptr ? std::string(szName)
                                            : "signal " + std::to_string(WTERMSIG(r.nWaitStatus));
        } else {
            c["exit_status"] = r.nStatus >= 0 ? r.nStatus : 0;
        }
        const char* szVerdict = ChildVerdict(i, part, nRunSignal);
        *pAnyFail = *pAnyFail || strcmp(szVerdict, "fail") == 0;
        c["verdict"] = szVerdict;
        c["reported"] = part.is_object();
        // What the parent saw of a child that handed in nothing: the command it ran.
        if (!part.is_object() && i < kMaxChildCmds && pChildCmds != nullptr &&
            pChildCmds[i][0] != '\0')
            c["last_command"] = pChildCmds[i];
        if (part.is_object() && part.contains("backing_file"))
            c["backing_file"] = part["backing_file"];
        if (part.is_object() && part.contains("uncorrectable"))
            c["uncorrectable"] = part["uncorrectable"];
        json logs = json::object();
        if (accessRate)
            logs["access_rate"] = LogPathOf(r.pid, "access_rate.out");
        if (accessTime)
            logs["access_time"] = LogPathOf(r.pid, "access_time.out");
        c["logs"] = logs;
        c["commands"] = part.is_object() && part.contains("commands") ? part["commands"]
                                                                       : json::array();
        children.push_back(c);
    }
    return children;
}

json Backing()
{
    if (lpageflag) {
        // The mount the pool was on: --hugefs-dir's (as an absolute path), or the tool's own.
        char szMount[kPathLen] = "/mnt/hugefs";
        if (szHugefsDir != nullptr && realpath(szHugefsDir, szMount) == nullptr)
            snprintf(szMount, sizeof szMount, "%s", szHugefsDir);
        return {{"type", "hugetlbfs"}, {"mount_point", szMount}, {"large_page_size", lpagesize}};
    }
    if (filebacksize != -1)
        return {{"type", "file"}, {"directory", filebackpath != nullptr ? filebackpath : "/temp"}};
    return {{"type", "anonymous"}};
}

}  // namespace

bool SummaryOn() { return szSummaryFile != nullptr || szMetricsFile != nullptr; }

int SummaryBegin(int argc, char** argv, const char* szScript, int tRunTime)
{
    if (!SummaryOn())
        return 0;
    nStartNs = MonotonicNs();  // the same start for the logs' and the commands' times
    if (szLogDir != nullptr && realpath(szLogDir, szLogDirAbsolute) == nullptr)
        szLogDirAbsolute[0] = '\0';  // checked by the caller; the path as given is kept
    // The files are checked now, before the run does anything: a symbolic link at a name
    // or a directory that does not exist would only fail at the end.
    if (szSummaryFile != nullptr) {
        struct stat st {};
        std::string dir = szSummaryFile;
        const size_t slash = dir.rfind('/');
        dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
        const char* szWhy = nullptr;
        if (lstat(szSummaryFile, &st) == 0 && S_ISLNK(st.st_mode))
            szWhy = "it is a symbolic link";
        else if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            szWhy = "its directory does not exist";
        if (szWhy != nullptr) {
            printf("Error: Can't write the summary %s: %s.\n", szSummaryFile, szWhy);
            return -1;
        }
    }
    if (MetricsBegin() != 0)
        return -1;
    try {
        tsStarted = Now();
        tAskedRunTime = tRunTime;
        if (accessTime && szSummaryFile != nullptr)  // for the JSON's access times only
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

int SummaryPartOpen()
{
    if (!SummaryOn() || fIsSpawned != 0)
        return -1;
    const int fd = memfd_create("pagestress-part", MFD_CLOEXEC);
    errPartOpen = fd < 0 ? errno : 0;
    return fd;
}

void SummaryPartForked(int iRecord, int fdPart)
{
    if (fdPart < 0)
        return;
    try {
        if (iRecord >= 0 && pPartFds != nullptr && pParts != nullptr) {
            if (pPartFds->size() <= static_cast<size_t>(iRecord))
                pPartFds->resize(static_cast<size_t>(iRecord) + 1, -1);
            while (pParts->size() <= static_cast<size_t>(iRecord))
                pParts->push_back(nullptr);
            (*pPartFds)[static_cast<size_t>(iRecord)] = fdPart;
            return;
        }
    } catch (const std::exception&) {
        // Without room to keep it the child's part is lost; the child is listed all the same.
    }
    (void)close(fdPart);
}

void SummaryPartTake(int iRecord)
{
    if (pPartFds == nullptr || pParts == nullptr || iRecord < 0 ||
        static_cast<size_t>(iRecord) >= pPartFds->size())
        return;
    int& fd = (*pPartFds)[static_cast<size_t>(iRecord)];
    if (fd < 0)
        return;
    try {
        const std::string text = MemoryFileText(fd);
        if (!text.empty()) {
            json part = json::parse(text, nullptr, false);  // one that does not parse is discarded
            if (part.is_object())
                (*pParts)[static_cast<size_t>(iRecord)] = std::move(part);
        }
    } catch (const std::exception&) {
        // The child is listed with what the parent saw of it.
    }
    (void)close(fd);
    fd = -1;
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
        pPart = new json{{"pid", getpid()}, {"index", nChildID}, {"seed", nSeed},
                         {"commands", json::array()}};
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
        pCmdErrors->push_back({{"checker", r.szChecker},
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
                               {"physical", r.nPhysical < 0 ? json(nullptr)
                                                            : json(Hex64(static_cast<unsigned long long>(
                                                                  r.nPhysical)))},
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

void SummaryChildEnd()
{
    if (pPart == nullptr || fChildWritten)
        return;
    fChildWritten = true;
    int err = errPartOpen;
    try {
        if (iCmdRow >= 0)  // ended inside a command (a fatal failure, a signal, PAGESIZE)
            (*pPart)["commands"].push_back(CommandEntry(iCmdRow, 0, MonotonicNs(), false));
        if (szBackingPath[0] != '\0')
            (*pPart)["backing_file"] = szBackingPath;
        if (fdOwnPart >= 0) {
            const std::string text = pPart->dump();
            size_t nDone = 0;
            while (nDone < text.size()) {
                const ssize_t n = pwrite(fdOwnPart, text.data() + nDone, text.size() - nDone,
                                         static_cast<off_t>(nDone));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    err = n < 0 ? errno : EIO;
                    break;
                }
                nDone += static_cast<size_t>(n);
            }
            if (nDone == text.size())
                return;
        }
    } catch (const std::exception&) {
        err = ENOMEM;  // a part that could not be built
    }
    LogPrintf("Error: %d: Can't hand the summary part to the parent: %s\n",
              static_cast<int>(getpid()), strerror(err != 0 ? err : EBADF));
}

// The metrics file from the summary's document, when one was asked for; its failure is
// its own line, and leaves the summary written.
static void WriteMetrics(const json& doc)
{
    try {
        MetricsWrite(doc, Seconds(MonotonicNs() - nStartNs));
    } catch (const std::exception& e) {
        printf("Error: Can't write the metrics %s: %s.\n", szMetricsFile, e.what());
    }
}

void SummaryWrite(int nStatus, int nSignal)
{
    if (!SummaryOn() || fRunWritten || fIsSpawned != 0)
        return;
    fRunWritten = true;
    nStatus &= 0xff;
    try {
        json doc;
        doc["format"] = 1;
        doc["tool"] = {{"name", "pagestress"}, {"version", PAGESTRESS_VERSION}};
        doc["host"] = Host();
        doc["started"] = Utc(tsStarted);
        doc["ended"] = Utc(Now());
        if (pRun != nullptr) {
            doc["command_line"] = (*pRun)["command_line"];
            doc["script"] = (*pRun)["script"];
        }
        doc["run_time"] = tAskedRunTime;
        doc["page_size"] = lpageflag ? lpagesize : nativePagesize;  // the run's first page size
        doc["backing"] = Backing();
        doc["pid"] = getpid();
        doc["seed"] = nSeed;
        doc["logs"] = {{"directory", LogDirectory()},
                       {"info", logInfo ? json(LogPathOf(getpid(), "long_info.out")) : json(nullptr)}};
        bool fAnyFail = false;
        json children = Children(nSignal, &fAnyFail);
        doc["exit_status"] = nStatus;
        const char* szVerdict = nSignal != 0 ? "interrupted"
                                : fAnyFail   ? "fail"
                                : nStatus == 0 ? "pass"
                                               : "error";
        doc["verdict"] = szVerdict;
        if (nSignal != 0) {
            const char* szName = SignalName(nSignal);
            doc["signal"] = szName != nullptr ? std::string(szName) : std::to_string(nSignal);
        }
        doc["children"] = std::move(children);
        if (accessRate && szSummaryFile != nullptr) {  // the JSON's alone
            json rates = json::array();
            rates.push_back(RateLogEntry(LogPathOf(getpid(), "access_rate.out"), getpid(), -1));
            for (int i = 0; i < nChildRecords; ++i)
                rates.push_back(RateLogEntry(LogPathOf(pChildren[i].pid, "access_rate.out"),
                                             pChildren[i].pid, pChildren[i].nIndex));
            doc["access_rate"] = rates;
        }
        if (accessTime && dTscHz > 0 && szSummaryFile != nullptr) {
            json times = json::array();
            for (int i = 0; i < nChildRecords; ++i)
                times.push_back(TimeLogEntry(LogPathOf(pChildren[i].pid, "access_time.out"),
                                             pChildren[i].pid, pChildren[i].nIndex, dTscHz));
            doc["access_time"] = times;
        }
        ClosePartFds();
        if (szSummaryFile != nullptr && WriteWhole(szSummaryFile, doc.dump(2) + "\n") != 0) {
            const int err = errno;
            printf("Error: Can't write the summary %s: %s.\n", szSummaryFile, strerror(err));
        }
        WriteMetrics(doc);
    } catch (const std::exception& e) {
        ClosePartFds();
        if (szSummaryFile != nullptr)
            printf("Error: Can't write the summary %s: %s.\n", szSummaryFile, e.what());
        else
            printf("Error: Can't write the metrics %s: %s.\n", szMetricsFile, e.what());
    }
}

void SummaryDiscard()
{
    if (fIsSpawned == 0)
        ClosePartFds();
}
