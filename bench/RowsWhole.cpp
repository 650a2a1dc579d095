// Whole runs of the pagestress binary on bench/scripts/logs-commands.txt with
// -r -t 1 -x 1 against the same run without them, each command's own seconds taken from
// the run summary: MEMSIZE with the first WRITEFF of the new pool, WRITEFF again,
// VERIFYFF, VERIFYINCR and one SEQTOUCH pass over 65,536 pages of 4 KB with one thread.
// Every run is on one CPU, the first the benchmark may use.
#include <sched.h>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Harness.h"
#include "Rows.h"

#ifndef PAGESTRESS_BENCH_SCRIPTS
#define PAGESTRESS_BENCH_SCRIPTS "bench/scripts"
#endif

namespace {

constexpr double kScriptPages = 65536; // the script's pool: 256 MiB of 4 KB pages

// The rows, in the script's order: which commands' seconds make each.
enum Part { kFirstWrite, kWriteAgain, kVerifyFF, kVerifyIncr, kSeqTouch, kParts };
const char* const kPartNames[kParts] = {
    "MEMSIZE + first WRITEFF, whole runs", "WRITEFF again, whole runs", "VERIFYFF, whole runs",
    "VERIFYINCR, whole runs", "SEQTOUCH one pass, whole runs"};

// Runs the script with opts, its logs and summary in a new directory under /tmp; returns
// each part's seconds from the summary. problem set when the run did not end with status
// 0 or its summary lacks a command.
std::vector<double> RunParts(const std::vector<std::string>& opts, std::string& problem)
{
    std::vector<double> parts(kParts, 0);
    std::vector<std::string> args = opts;
    args.push_back(std::string(PAGESTRESS_BENCH_SCRIPTS) + "/logs-commands.txt");
    nlohmann::json doc;
    if (!RunWithSummary(args, &doc, problem))
        return parts;
    try {
        std::vector<double> writeff;
        for (const auto& c : doc.at("children").at(0).at("commands")) {
            const std::string keyword = c.at("keyword").get<std::string>();
            const double t = c.at("seconds").get<double>();
            if (keyword == "MEMSIZE")
                parts[kFirstWrite] += t;
            else if (keyword == "WRITEFF")
                writeff.push_back(t);
            else if (keyword == "VERIFYFF")
                parts[kVerifyFF] = t;
            else if (keyword == "VERIFYINCR")
                parts[kVerifyIncr] = t;
            else if (keyword == "SEQTOUCH")
                parts[kSeqTouch] = t;
        }
        if (writeff.size() != 2)
            throw std::runtime_error("the summary has " + std::to_string(writeff.size()) +
                                     " WRITEFF commands, not 2");
        parts[kFirstWrite] += writeff[0];
        parts[kWriteAgain] = writeff[1];
    } catch (const std::exception& e) {
        problem = std::string("the run's summary: ") + e.what();
    }
    return parts;
}

} // namespace

void GroupWholeRuns()
{
    // This group runs in a process of its own: every run it starts stays on its first CPU.
    cpu_set_t allowed;
    (void)PinToFirstCpu(&allowed);
    std::string problem;
    Samples s[kParts];
    for (int r = 0; r < 5; ++r) {
        const std::vector<double> with = RunParts({"-r", "-t", "1", "-x", "1"}, problem);
        const std::vector<double> without = RunParts({}, problem);
        for (int k = 0; k < kParts; ++k) {
            s[k].tool.push_back(with[static_cast<size_t>(k)]);
            s[k].bare.push_back(without[static_cast<size_t>(k)]);
        }
    }
    for (int k = 0; k < kParts; ++k) {
        Row row = RateRow(kPartNames[k], "pages/s", kScriptPages, s[k], 0.9);
        row.problem = problem;
        EmitRow(row);
    }
}
