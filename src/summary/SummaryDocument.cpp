// The run summary's document, written by the parent at the end of the run (SummaryWrite):
// the host, the run's settings, each child with its verdict and its part, the logs'
// entries, and the metrics made from the same document (--metrics).
#include "summary/Summary.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/Children.h"
#include "common/Options.h"
#include "common/ProcState.h"
#include "common/StopSignal.h"
#include "summary/Exclusion.h"
#include "summary/LogStats.h"
#include "summary/Metrics.h"
#include "summary/OutputFile.h"
#include "summary/SummaryState.h"

using json = SummaryJson;

namespace {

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
    host["memory_installed"] = InstalledMemoryJson();
    return host;
}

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
    return "error"; // a failed command, a checker that could not check included
}

json Children(int nRunSignal, bool* pAnyFail)
{
    json children = json::array();
    for (int i = 0; i < nChildRecords; ++i) {
        const ChildRecord& r = pChildren[i];
        SummaryPartTake(i); // a child's part not read at its reaping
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
        c["commands"] =
            part.is_object() && part.contains("commands") ? part["commands"] : json::array();
        children.push_back(c);
    }
    return children;
}

json Backing()
{
    if (lpageflag) {
        // The mount the pool was on: --hugefs-dir's (as an absolute path), or the tool's own.
        char szMount[kSummaryPathLen] = "/mnt/hugefs";
        if (szHugefsDir != nullptr && realpath(szHugefsDir, szMount) == nullptr)
            snprintf(szMount, sizeof szMount, "%s", szHugefsDir);
        return {{"type", "hugetlbfs"}, {"mount_point", szMount}, {"large_page_size", lpagesize}};
    }
    if (filebacksize != -1)
        return {{"type", "file"}, {"directory", filebackpath != nullptr ? filebackpath : "/temp"}};
    return {{"type", "anonymous"}};
}

// The metrics file from the summary's document, when one was asked for; its failure is
// its own line, and leaves the summary written. Returns 0 or -1.
int WriteMetrics(const json& doc)
{
    try {
        return MetricsWrite(doc, Seconds(MonotonicNs() - nStartNs));
    } catch (const std::exception& e) {
        printf("Error: Can't write the metrics %s: %s.\n", szMetricsFile, e.what());
        return -1;
    }
}

// Once an output is lost, the run that would have passed ends with kOutputLostStatus:
// the document says so to the output written after the loss.
void NoteOutputLost(json* pDoc, int nStatus)
{
    if (nStatus != 0)
        return;
    (*pDoc)["exit_status"] = kOutputLostStatus;
    if ((*pDoc)["verdict"] == "pass")
        (*pDoc)["verdict"] = "error";
}

} // namespace

int SummaryWrite(int nStatus, int nSignal)
{
    if (!SummaryOn() || fRunWritten || fIsSpawned != 0)
        return nStatus;
    fRunWritten = true;
    const int nShown = nStatus & 0xff; // as a shell sees it
    bool fLost = false;
    try {
        json doc;
        doc["format"] = 1;
        doc["tool"] = {{"name", "pagestress"}, {"version", PAGESTRESS_VERSION}};
        doc["host"] = Host();
        doc["started"] = Utc(tsStarted);
        doc["ended"] = Utc(WallClockNow());
        if (pRun != nullptr) {
            doc["command_line"] = (*pRun)["command_line"];
            doc["script"] = (*pRun)["script"];
        }
        doc["run_time"] = tAskedRunTime;
        doc["page_size"] = lpageflag ? lpagesize : nativePagesize; // the run's first page size
        doc["backing"] = Backing();
        doc["pid"] = getpid();
        doc["seed"] = nSeed;
        doc["logs"] = {
            {"directory", LogDirectory()},
            {"info", logInfo ? json(LogPathOf(getpid(), "long_info.out")) : json(nullptr)}};
        bool fAnyFail = false;
        json children = Children(nSignal, &fAnyFail);
        doc["exit_status"] = nShown;
        // Bad memory found is the verdict however the run ended; an interruption is said
        // beside it.
        const char* szVerdict = fAnyFail       ? "fail"
                                : nSignal != 0 ? "interrupted"
                                : nShown == 0  ? "pass"
                                               : "error";
        doc["verdict"] = szVerdict;
        doc["interrupted"] = nSignal != 0;
        if (nSignal != 0) {
            const char* szName = SignalName(nSignal);
            doc["signal"] = szName != nullptr ? std::string(szName) : std::to_string(nSignal);
        }
        doc["children"] = std::move(children);
        AddBadMemorySection(&doc); // the DIMMs and the exclusions, when bad memory was found
        if (accessRate && szSummaryFile != nullptr) { // the JSON's alone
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
        // Both paths first, so that a path refused now is said in the file written.
        const bool fSummaryOk = SummaryWritable();
        const bool fMetricsOk = MetricsWritable();
        if (!fSummaryOk || !fMetricsOk) {
            fLost = true;
            NoteOutputLost(&doc, nShown);
        }
        if (szSummaryFile != nullptr && fSummaryOk &&
            ReplaceOutputFile(szSummaryFile, doc.dump(2) + "\n", 0600) != 0) {
            const int err = errno;
            printf("Error: Can't write the summary %s: %s.\n", szSummaryFile, strerror(err));
            fLost = true;
            NoteOutputLost(&doc, nShown);
        }
        if (szMetricsFile != nullptr && fMetricsOk && WriteMetrics(doc) != 0)
            fLost = true;
    } catch (const std::exception& e) {
        ClosePartFds();
        if (szSummaryFile != nullptr)
            printf("Error: Can't write the summary %s: %s.\n", szSummaryFile, e.what());
        else
            printf("Error: Can't write the metrics %s: %s.\n", szMetricsFile, e.what());
        fLost = true;
    }
    return fLost && nShown == 0 ? kOutputLostStatus : nStatus;
}
