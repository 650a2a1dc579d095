// The run's metrics: MetricsText (the summary's document as Prometheus text exposition),
// MetricsBegin and MetricsWrite (the file, checked and written as the summary's is:
// OutputFile.h), and the EDAC reader the driver hands down (pfnCounterRises). Called by
// the summary. nlohmann::json's exceptions are caught by the summary around MetricsWrite.
#include "summary/Metrics.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "common/CommandFacts.h"
#include "common/Options.h"
#include "summary/OutputFile.h"

int (*pfnCounterRises)(CounterRise* pRises, int nMax) = nullptr;
const char* szMetricsProfile = nullptr;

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

// One sample: its own label's name and value (none when szLabel is null) and its value;
// the profile label comes before it on every sample.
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

// The text of a run's families: the profile label that every sample carries, and the
// text so far.
struct Exposition {
    std::string profileLabel; // profile="...", escaped
    std::string text;
};

// Appends one family: its HELP and TYPE lines and its samples; nothing without samples.
// Every family is a gauge: each value is the run's own, replaced by the next run's.
void AddFamily(Exposition* pOut, const char* szName, const char* szHelp,
               const std::vector<Sample>& samples)
{
    if (samples.empty())
        return;
    std::string& out = pOut->text;
    out += std::string("# HELP ") + szName + " " + szHelp + "\n";
    out += std::string("# TYPE ") + szName + " gauge\n";
    for (const Sample& s : samples) {
        out += szName;
        out += "{" + pOut->profileLabel;
        if (s.szLabel != nullptr)
            out += std::string(",") + s.szLabel + "=\"" + Escaped(s.labelValue) + "\"";
        out += "} " + s.value + "\n";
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
    long long nUncorrectable = 0;                            // pages set aside
};

// Whether a MARCH element reads and whether it writes, from its name in March notation:
// the operations between the parentheses, "up(r0,w1)", each rN a read and wN a write.
void ElementOperations(const std::string& name, bool* pReads, bool* pWrites)
{
    *pReads = false;
    *pWrites = false;
    const size_t open = name.find('(');
    if (open == std::string::npos)
        return;
    bool fStart = true; // at the first character of an operation
    for (size_t i = open + 1; i < name.size() && name[i] != ')'; ++i) {
        if (fStart && name[i] == 'r')
            *pReads = true;
        else if (fStart && name[i] == 'w')
            *pWrites = true;
        fStart = name[i] == ',' || name[i] == ' ';
    }
}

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

// The command's bytes: a command with elements (MARCH) by its elements, each element's
// bytes written when it writes and verified when it reads; any other by its keyword's
// facts, its bytes written when it writes and verified when it checks.
void AddBytes(const json& command, const std::string& keyword, CommandTotals* pTotals)
{
    if (command.contains("elements") && command["elements"].is_array()) {
        for (const json& element : command["elements"]) {
            if (!element.is_object())
                continue;
            bool fReads = false;
            bool fWrites = false;
            ElementOperations(element.value("name", ""), &fReads, &fWrites);
            const long long nBytes = NumberOf(element, "bytes");
            pTotals->nBytesWritten += fWrites ? nBytes : 0;
            pTotals->nBytesVerified += fReads ? nBytes : 0;
        }
        return;
    }
    if (CommandWrites(keyword.c_str()))
        pTotals->nBytesWritten += NumberOf(command, "bytes");
    if (CommandChecks(keyword.c_str()))
        pTotals->nBytesVerified += NumberOf(command, "bytes");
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
    AddBytes(command, keyword, pTotals);
    const bool fCheck = CommandChecks(keyword.c_str()) || fErrors || fSummary;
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

// The totals of every child's commands and pages set aside.
CommandTotals Totals(const json& doc)
{
    CommandTotals totals;
    if (!doc.contains("children") || !doc["children"].is_array())
        return totals;
    for (const json& child : doc["children"]) {
        if (!child.is_object())
            continue;
        if (child.contains("uncorrectable") && child["uncorrectable"].is_array())
            totals.nUncorrectable += static_cast<long long>(child["uncorrectable"].size());
        if (!child.contains("commands") || !child["commands"].is_array())
            continue;
        for (const json& command : child["commands"])
            AddCommand(command, &totals);
    }
    return totals;
}

} // namespace

std::string MetricsText(const json& doc, const MetricsRun& run, const CounterRise* pRises,
                        int nRises)
{
    Exposition out;
    out.profileLabel = "profile=\"" + Escaped(run.szProfile != nullptr ? run.szProfile : "") + "\"";
    const std::string verdict = doc.value("verdict", "");
    AddFamily(&out, "pagestress_run_success", "1 when the run passed (verdict pass), 0 otherwise.",
              {{nullptr, "", verdict == "pass" ? "1" : "0"}});
    std::vector<Sample> verdicts;
    bool fKnown = false;
    for (const char* szVerdict : kVerdicts) {
        verdicts.push_back({"verdict", szVerdict, verdict == szVerdict ? "1" : "0"});
        fKnown = fKnown || verdict == szVerdict;
    }
    if (!fKnown)
        verdicts.push_back({"verdict", verdict, "1"});
    AddFamily(&out, "pagestress_run_verdict",
              "The run's verdict: 1 for the verdict it had, 0 for the others.", verdicts);
    const bool fInterrupted = doc.contains("interrupted") && doc["interrupted"].is_boolean() &&
                              doc["interrupted"].get<bool>();
    AddFamily(&out, "pagestress_run_interrupted",
              "1 when a stop signal ended the run, whatever its verdict; 0 otherwise.",
              {{nullptr, "", fInterrupted ? "1" : "0"}});
    AddFamily(&out, "pagestress_run_exit_status", "The run's exit status.",
              {{nullptr, "", Integer(NumberOf(doc, "exit_status"))}});
    AddFamily(&out, "pagestress_run_end_timestamp_seconds",
              "When the run ended, in seconds since the epoch.",
              {{nullptr, "", Decimal(run.dEndSeconds)}});
    AddFamily(&out, "pagestress_run_duration_seconds",
              "How long the run took from its start to its end, in seconds.",
              {{nullptr, "", Decimal(run.dDurationSeconds)}});

    const CommandTotals totals = Totals(doc);
    std::vector<Sample> badPages;
    for (const auto& [keyword, nBad] : totals.badPages)
        badPages.push_back({"checker", keyword, Integer(nBad)});
    AddFamily(&out, "pagestress_bad_pages",
              "Bad pages the checks of the run recorded, by the checking command's keyword.",
              badPages);
    std::vector<Sample> badBits;
    for (int b = 0; totals.fRecords && b < 32; ++b) {
        if (totals.nBitWords[b] > 0)
            badBits.push_back({"bit", Integer(b), Integer(totals.nBitWords[b])});
    }
    AddFamily(&out, "pagestress_bad_bit_words",
              "Bad words in which this bit (0 to 31 of a 32-bit word) was wrong, over the "
              "run's error records.",
              badBits);
    AddFamily(&out, "pagestress_uncorrectable_pages",
              "Pages the run set aside after uncorrectable memory errors (bad memory).",
              {{nullptr, "", Integer(totals.nUncorrectable)}});
    AddFamily(&out, "pagestress_written_bytes",
              "Bytes the run's writes wrote (MARCH: its elements that write).",
              {{nullptr, "", Integer(totals.nBytesWritten)}});
    AddFamily(&out, "pagestress_verified_bytes",
              "Bytes the run's checks compared (MARCH: its elements that read).",
              {{nullptr, "", Integer(totals.nBytesVerified)}});
    std::vector<Sample> rises;
    for (int k = 0; k < nRises; ++k)
        rises.push_back({"counter", pRises[k].szCounter, Integer(pRises[k].nRise)});
    AddFamily(&out, "pagestress_edac_errors",
              "Errors the kernel's memory-error (EDAC) counter counted during the run (its rise).",
              rises);
    AddFamily(&out, "pagestress_build_info", "The pagestress that wrote the file: its version.",
              {{"version", PAGESTRESS_VERSION, "1"}});
    return out.text;
}

int MetricsBegin(const char* szScript)
{
    if (szMetricsFile == nullptr)
        return 0;
    if (!MetricsWritable())
        return -1;
    if (szMetricsLabel != nullptr) {
        szMetricsProfile = szMetricsLabel;
    } else {
        const char* szSlash = strrchr(szScript, '/');
        // A path that ends in a slash names no file: the label is the path as given.
        szMetricsProfile = szSlash != nullptr && szSlash[1] != '\0' ? szSlash + 1 : szScript;
    }
    return 0;
}

bool MetricsWritable()
{
    char szWhy[96];
    if (szMetricsFile == nullptr || !OutputRefused(szMetricsFile, szWhy, sizeof szWhy))
        return true;
    printf("Error: Can't write the metrics %s: %s.\n", szMetricsFile, szWhy);
    return false;
}

int MetricsWrite(const json& doc, double dDurationSeconds)
{
    if (szMetricsFile == nullptr)
        return 0;
    if (!MetricsWritable())
        return -1;
    std::vector<CounterRise> rises;
    int nRises = 0;
    if (pfnCounterRises != nullptr) {
        rises.resize(kMaxCounterRises);
        nRises = pfnCounterRises(rises.data(), kMaxCounterRises);
    }
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const MetricsRun run = {static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9, dDurationSeconds,
                            szMetricsProfile};
    if (ReplaceOutputFile(szMetricsFile, MetricsText(doc, run, rises.data(), nRises), 0644) != 0) {
        const int err = errno;
        printf("Error: Can't write the metrics %s: %s.\n", szMetricsFile, strerror(err));
        return -1;
    }
    return 0;
}
