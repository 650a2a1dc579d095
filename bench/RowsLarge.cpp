// MEMSIZE of a pool of large pages (-L) of 16 GiB against one of 256 MiB, in whole runs
// of the binary, per page: the big pool's file is allocated across many ticks, each of
// which interrupts the allocation, and the row shows what a page of it costs against a
// page of a pool allocated within one tick.
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Harness.h"
#include "Rows.h"

namespace {

constexpr long long kBigKB = 16LL << 20;    // 16 GiB
constexpr long long kSmallKB = 256LL << 10; // 256 MiB
constexpr double kBigPages = 8192;          // of 2 MB
constexpr double kSmallPages = 128;

// The seconds of MEMSIZE nKB in a -L run of its own; problem set when it failed.
double LargeMemSize(long long nKB, std::string& problem)
{
    char szDir[] = "/tmp/pagestress-bench-large-XXXXXX";
    if (mkdtemp(szDir) == nullptr) {
        problem = "cannot make a directory in /tmp";
        return 0;
    }
    const std::string script = std::string(szDir) + "/memsize.txt";
    FILE* fp = fopen(script.c_str(), "w");
    if (fp != nullptr) {
        fprintf(fp, "MEMSIZE %lld\n", nKB);
        fclose(fp);
    }
    nlohmann::json doc;
    double t = 0;
    if (RunWithSummary({"-L", script}, &doc, problem)) {
        try {
            const auto& c = doc.at("children").at(0).at("commands").at(0);
            if (c.at("keyword") != "MEMSIZE" || c.at("result") != 0)
                problem = "MEMSIZE " + std::to_string(nKB) + " failed";
            t = c.at("seconds").get<double>();
        } catch (const std::exception& e) {
            problem = std::string("the run's summary: ") + e.what();
        }
    }
    unlink(script.c_str());
    rmdir(szDir);
    return t;
}

} // namespace

void GroupLargePages()
{
    std::string problem;
    // Untimed: memory of a guest that no run touched yet costs the hypervisor's first
    // touch (a minute for 16 GiB here), which no later run pays.
    (void)LargeMemSize(kBigKB, problem);
    // The small pool's seconds are scaled to the big pool's pages: the same per-page cost
    // gives the same figure.
    const Samples s = Alternate(
        3, [&] { return LargeMemSize(kBigKB, problem); },
        [&] { return LargeMemSize(kSmallKB, problem) * (kBigPages / kSmallPages); });
    Row row = RateRow("MEMSIZE -L 16 GiB against 256 MiB, per page", "pages/s", kBigPages, s, 0.8);
    row.problem = problem;
    EmitRow(row);
}
