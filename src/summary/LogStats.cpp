// RateLogEntry and TimeLogEntry: what the run summary says of a rate or time log, its
// totals and per-second peaks, or the distribution of its samples in nanoseconds.
// Called by the parent's summary at the end of the run.
#include "summary/LogStats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// The whole content of a file ("" when it cannot be read).
std::string LogText(const std::string& path)
{
    std::string text;
    FILE* fp = fopen(path.c_str(), "re");
    if (fp == nullptr)
        return text;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
        text.append(buf, n);
    fclose(fp);
    return text;
}

// The numbers of a log after its header line; each line holds nColumns of them.
std::vector<std::vector<long long>> LogNumbers(const std::string& path, size_t nColumns)
{
    std::vector<std::vector<long long>> rows;
    const std::string text = LogText(path);
    size_t from = text.find('\n');
    if (from == std::string::npos)
        return rows;
    ++from;
    while (from < text.size()) {
        const size_t nl = text.find('\n', from);
        if (nl == std::string::npos)
            break;  // a line cut short by a killed process is not counted
        std::vector<long long> row;
        const char* p = text.c_str() + from;
        char* pEnd = nullptr;
        for (size_t k = 0; k < nColumns; ++k) {
            row.push_back(strtoll(p, &pEnd, 10));
            p = pEnd;
        }
        rows.push_back(row);
        from = nl + 1;
    }
    return rows;
}

}  // namespace

SummaryJson RateLogEntry(const std::string& path, int pid, int nIndex)
{
    SummaryJson rate = {{"pid", pid}};
    rate["index"] = nIndex < 0 ? SummaryJson(nullptr) : SummaryJson(nIndex);
    rate["log"] = path;
    long long nSum[3] = {0, 0, 0};
    long long nPeak[3] = {0, 0, 0};
    const auto rows = LogNumbers(path, 3);
    for (const auto& row : rows) {
        for (int k = 0; k < 3; ++k) {
            nSum[k] += row[static_cast<size_t>(k)];
            nPeak[k] = std::max(nPeak[k], row[static_cast<size_t>(k)]);
        }
    }
    rate["seconds"] = rows.size();
    rate["touch"] = nSum[0];
    rate["write"] = nSum[1];
    rate["access"] = nSum[2];
    rate["peak_touch"] = nPeak[0];
    rate["peak_write"] = nPeak[1];
    rate["peak_access"] = nPeak[2];
    return rate;
}

namespace {

// The value at fraction f of the sorted values, by the nearest rank.
double Percentile(const std::vector<double>& sorted, double f)
{
    size_t nRank = static_cast<size_t>(std::ceil(f * static_cast<double>(sorted.size())));
    nRank = nRank == 0 ? 1 : nRank;
    return sorted[nRank - 1];
}

}  // namespace

double Round3(double d) { return std::round(d * 1000) / 1000; }

SummaryJson TimeLogEntry(const std::string& path, int pid, int nIndex, double dTscHz)
{
    SummaryJson t = {{"pid", pid}, {"index", nIndex}, {"log", path}};
    std::vector<double> ns;
    for (const auto& row : LogNumbers(path, 1))
        ns.push_back(static_cast<double>(row[0]) * 1e9 / dTscHz);
    t["samples"] = ns.size();
    t["tsc_hz"] = std::round(dTscHz);
    if (ns.empty())
        return t;
    std::sort(ns.begin(), ns.end());
    double dSum = 0;
    for (double d : ns)
        dSum += d;
    t["min"] = Round3(ns.front());
    t["p50"] = Round3(Percentile(ns, 0.50));
    t["p90"] = Round3(Percentile(ns, 0.90));
    t["p99"] = Round3(Percentile(ns, 0.99));
    t["max"] = Round3(ns.back());
    t["mean"] = Round3(dSum / static_cast<double>(ns.size()));
    return t;
}

