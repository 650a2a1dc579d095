// The run's metrics: MetricsText (the summary's document as Prometheus text exposition),
// MetricsBegin and MetricsWrite (the file, through a temporary name and a rename), and
// the EDAC reader the driver hands down (pfnCounterRises). Called by the summary.
// nlohmann::json's exceptions are caught by the summary around MetricsWrite.
#include "summary/Metrics.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/CommandFacts.h"
#include "common/Options.h"

int (*pfnCounterRises)(CounterRise* pRises, int nMax) = nullptr;

bool CommandWrites(const char* szKeyword)
{
    const CommandFacts* pFacts = FactsOf(szKeyword);
    return pFacts != nullptr && pFacts->fWrites != 0;
}
bool CommandChecks(const char* szKeyword)
{
    const CommandFacts* pFacts = FactsOf(szKeyword);
    return pFacts != nullptr && pFacts->fChecks != 0;
}

namespace {

using json = SummaryJson;

// Every verdict a run can have; each gets a pagestress_run_verdict sample, 1 for the
// run's own and 0 for the others, so that a query sees all of them.
constexpr const char* kVerdicts[] = {"pass", "fail", "error", "interrupted"};

// One sample: its label name and value (no label when szLabel is null) and its value.
struct Sample {
    const char* szLabel;
    std::string labelValue;
    std::string value;
};

// A label value as the text format writes it between double quotes.
std::string Escaped(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string Integer(long long n)
{
    return std::to_string(n);
}

// Seconds to the microsecond, without the exponent form the format allows but few read.
std::string Decimal(double d)
{
    char sz[64];
    snprintf(sz, sizeof sz, "%.6f", std::isfinite(d) ? d : 0.0);
    return sz;
}

// Appends one family: its HELP and TYPE lines and its samples; nothing without samples.
void AddFamily(std::string* pOut, const char* szName, const char* szType, const char* szHelp,
               const std::vector<Sample>& samples)
{
    if (samples.empty())
        return;
    *pOut += std::string("# HELP ") + szName + " " + szHelp + "\n";
    *pOut += std::string("# TYPE ") + szName + " " + szType + "\n";
    for (const Sample& s : samples) {
        *pOut += szName;
        if (s.szLabel != nullptr)
            *pOut += std::string("{") + s.szLabel + "=\"" + Escaped(s.labelValue) + "\"}";
        *pOut += " " + s.value + "\n";
    }
}

// Adds n to the entry named name of a list kept in the order names first came.
void AddTo(std::vector<std::pair<std::string, long long>>* pList, const std::string& name,
           long long n)
{
    for (auto& entry : *pList) {
        if (entry.first == name) {
            entry.second += n;
            return;
        }
    }
    pList->emplace_back(name, n);
}

long long NumberOf(const json& j, const char* szKey)
{
    if (!j.is_object() || !j.contains(szKey) || !j[szKey].is_number())
        return 0;
    return j[szKey].get<long long>();
}

// What the children's commands add up to over the whole run.
struct CommandTotals {
    long long nBytesWritten = 0;
    long long nBytesVerified = 0;
    std::vector<std::pair<std::string, long long>> badPages; // by checking command's keyword
    long long nBitWords[32] = {};                            // bad words per bit position
    bool fRecords = false;                                   // some check recorded bad pages
};

// The bits of one check in error: from its error_summary (every bad word of the pages it
// recorded) when it has one, else from the first bad word of each record.
void AddBits(const json& command, CommandTotals* pTotals)
{
    if (command.contains("error_summary") && command["error_summary"].contains("bits") &&
        command["error_summary"]["bits"].is_object()) {
        for (const auto& [key, count] : command["error_summary"]["bits"].items()) {
            const int b = atoi(key.c_str());
            if (b >= 0 && b < 32 && count.is_number())
                pTotals->nBitWords[b] += count.get<long long>();
        }
        return;
    }
    if (!command.contains("errors") || !command["errors"].is_array())
        return;
    for (const json& record : command["errors"]) {
        if (!record.is_object())
            continue;
        const std::string xorText = record.value("xor", "0");
        const unsigned long nXor = strtoul(xorText.c_str(), nullptr, 16);
        for (int b = 0; b < 32; ++b) {
            if ((nXor >> b) & 1UL)
                ++pTotals->nBitWords[b];
        }
    }
}

// The command's share of the totals. A command counts as a check when the summary
// counts it as one or when it recorded bad pages, whatever its keyword: a new checker
// shows up by its records.
void AddCommand(const json& command, CommandTotals* pTotals)
{
    if (!command.is_object())
        return;
    const std::string keyword = command.value("keyword", "");
    const bool fErrors =
        command.contains("errors") && command["errors"].is_array() && !command["errors"].empty();
    const bool fSummary = command.contains("error_summary") && command["error_summary"].is_object();
    if (CommandWrites(keyword.c_str()))
        pTotals->nBytesWritten += NumberOf(command, "bytes");
    const bool fCheck = CommandChecks(keyword.c_str()) || fErrors || fSummary;
    if (CommandChecks(keyword.c_str()))
        pTotals->nBytesVerified += NumberOf(command, "bytes");
    if (!fCheck)
        return;
    long long nBad = fErrors ? static_cast<long long>(command["errors"].size()) : 0;
    if (fSummary) {
        const long long nSummary = NumberOf(command["error_summary"], "bad_pages");
        nBad = nSummary > nBad ? nSummary : nBad; // a page whose record could not be made
    }
    AddTo(&pTotals->badPages, keyword, nBad);
    if (fErrors || fSummary) {
        pTotals->fRecords = true;
        AddBits(command, pTotals);
    }
}

} // namespace

std::string MetricsText(const json& doc, const MetricsRun& run, const CounterRise* pRises,
                        int nRises)
{
    std::string out;
    const std::string verdict = doc.value("verdict", "");
    AddFamily(&out, "pagestress_run_success", "gauge",
              "1 when the run passed (verdict pass), 0 otherwise.",
              {{nullptr, "", verdict == "pass" ? "1" : "0"}});
    std::vector<Sample> verdicts;
    bool fKnown = false;
    for (const char* szVerdict : kVerdicts) {
        verdicts.push_back({"verdict", szVerdict, verdict == szVerdict ? "1" : "0"});
        fKnown = fKnown || verdict == szVerdict;
    }
    if (!fKnown)
        verdicts.push_back({"verdict", verdict, "1"});
    AddFamily(&out, "pagestress_run_verdict", "gauge",
              "The run's verdict: 1 for the verdict it had, 0 for the others.", verdicts);
    AddFamily(&out, "pagestress_run_exit_status", "gauge", "The run's exit status.",
              {{nullptr, "", Integer(NumberOf(doc, "exit_status"))}});
    AddFamily(&out, "pagestress_run_end_timestamp_seconds", "gauge",
              "When the run ended, in seconds since the epoch.",
              {{nullptr, "", Decimal(run.dEndSeconds)}});
    AddFamily(&out, "pagestress_run_duration_seconds", "gauge",
              "How long the run took from its start to its end, in seconds.",
              {{nullptr, "", Decimal(run.dDurationSeconds)}});

    CommandTotals totals;
    if (doc.contains("children") && doc["children"].is_array()) {
        for (const json& child : doc["children"]) {
            if (!child.is_object() || !child.contains("commands") || !child["commands"].is_array())
                continue;
            for (const json& command : child["commands"])
                AddCommand(command, &totals);
        }
    }
    std::vector<Sample> badPages;
    for (const auto& [keyword, nBad] : totals.badPages)
        badPages.push_back({"checker", keyword, Integer(nBad)});
    AddFamily(&out, "pagestress_bad_pages", "gauge",
              "Bad pages the checks of the run recorded, by the checking command's keyword.",
              badPages);
    std::vector<Sample> badBits;
    for (int b = 0; totals.fRecords && b < 32; ++b) {
        if (totals.nBitWords[b] > 0)
            badBits.push_back({"bit", Integer(b), Integer(totals.nBitWords[b])});
    }
    AddFamily(&out, "pagestress_bad_bits", "gauge",
              "Bad words in which this bit (0 to 31 of a 32-bit word) was wrong, over the "
              "run's error records.",
              badBits);
    AddFamily(&out, "pagestress_bytes_written_total", "counter",
              "Bytes the run's write commands wrote.",
              {{nullptr, "", Integer(totals.nBytesWritten)}});
    AddFamily(&out, "pagestress_bytes_verified_total", "counter",
              "Bytes the run's checks compared.", {{nullptr, "", Integer(totals.nBytesVerified)}});
    std::vector<Sample> rises;
    for (int k = 0; k < nRises; ++k)
        rises.push_back({"counter", pRises[k].szCounter, Integer(pRises[k].nRise)});
    AddFamily(&out, "pagestress_edac_increase", "gauge",
              "How much the kernel's memory-error (EDAC) counter rose during the run.", rises);
    return out;
}

namespace {

// The directory of szPath: "." for a bare name, "/" for one right below the root.
std::string DirectoryOf(const char* szPath)
{
    const std::string path = szPath;
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Why szMetricsFile cannot be written (into szWhy), or false when it can: a symbolic
// link, anything but a regular file, or a file of another user is never replaced, and
// the directory must exist.
bool Refused(char* szWhy, size_t nLen)
{
    struct stat st {};
    if (lstat(szMetricsFile, &st) == 0) {
        if (S_ISLNK(st.st_mode))
            snprintf(szWhy, nLen, "it is a symbolic link");
        else if (!S_ISREG(st.st_mode))
            snprintf(szWhy, nLen, "it is not a regular file");
        else if (st.st_uid != geteuid())
            snprintf(szWhy, nLen, "it is a file of another user (uid %u)",
                     static_cast<unsigned>(st.st_uid));
        else
            return false;
        return true;
    }
    const std::string dir = DirectoryOf(szMetricsFile);
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        snprintf(szWhy, nLen, "its directory does not exist");
        return true;
    }
    return false;
}

// Writes text to a new temporary file in szPath's directory and renames it over szPath.
// Returns 0, or -1 with errno set (the temporary file is then removed).
int ReplaceFile(const char* szPath, const std::string& text)
{
    std::string tmp = szPath;
    const size_t slash = tmp.rfind('/');
    // A hidden name without the .prom ending: a collector never reads it half written.
    tmp.insert(slash == std::string::npos ? 0 : slash + 1, ".");
    tmp += ".XXXXXX";
    std::vector<char> szTmp(tmp.begin(), tmp.end());
    szTmp.push_back('\0');
    const int fd = mkostemp(szTmp.data(), O_CLOEXEC); // O_CREAT | O_EXCL: a new file of ours
    if (fd < 0)
        return -1;
    bool fOk = fchmod(fd, 0644) == 0;
    size_t nDone = 0;
    while (fOk && nDone < text.size()) {
        const ssize_t n = write(fd, text.data() + nDone, text.size() - nDone);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            fOk = false;
            if (n == 0)
                errno = EIO;
            break;
        }
        nDone += static_cast<size_t>(n);
    }
    fOk = fOk && fsync(fd) == 0;
    int err = errno;
    (void)close(fd); // written and synced already: a failed close loses nothing
    // rename replaces the name itself: a link put there since the check is not followed.
    if (fOk && rename(szTmp.data(), szPath) == 0)
        return 0;
    err = fOk ? errno : err;
    (void)unlink(szTmp.data());
    errno = err != 0 ? err : EIO;
    return -1;
}

} // namespace

int MetricsBegin()
{
    char szWhy[96];
    if (szMetricsFile == nullptr || !Refused(szWhy, sizeof szWhy))
        return 0;
    printf("Error: Can't write the metrics %s: %s.\n", szMetricsFile, szWhy);
    return -1;
}

void MetricsWrite(const json& doc, double dDurationSeconds)
{
    if (szMetricsFile == nullptr)
        return;
    char szWhy[96];
    if (Refused(szWhy, sizeof szWhy)) {
        printf("Error: Can't write the metrics %s: %s.\n", szMetricsFile, szWhy);
        return;
    }
    std::vector<CounterRise> rises;
    int nRises = 0;
    if (pfnCounterRises != nullptr) {
        rises.resize(kMaxCounterRises);
        nRises = pfnCounterRises(rises.data(), kMaxCounterRises);
    }
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const MetricsRun run = {static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9, dDurationSeconds};
    if (ReplaceFile(szMetricsFile, MetricsText(doc, run, rises.data(), nRises)) != 0) {
        const int err = errno;
        printf("Error: Can't write the metrics %s: %s.\n", szMetricsFile, strerror(err));
    }
}
