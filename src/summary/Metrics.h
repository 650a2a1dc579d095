// The run's metrics (--metrics FILE): what the run summary's document says, in the
// Prometheus text exposition format, for node_exporter's textfile collector and any
// other reader of that format. Called by the summary (MetricsBegin at start-up,
// MetricsWrite at the end of the run, CommandWrites and CommandChecks for its entries);
// the driver hands down the EDAC reader.
#pragma once

#include <string>

#include "summary/LogStats.h"

constexpr int kCounterNameLen = 96;    // a counter's name, terminator included
constexpr int kMaxCounterRises = 1024; // counters a metrics file lists

// How much one of the kernel's memory-error counters rose over the run.
struct CounterRise {
    char szCounter[kCounterNameLen]; // its path below the EDAC root: "mc0/dimm1/dimm_ce_count"
    long long nRise;                 // errors counted since the run started, >= 0
};

// Fills pRises (room for nMax) with every memory-error counter and how much it rose since
// the run started, and returns how many it filled. Set by DriverMain at start-up (the
// counters are read by a layer above this one); null: the run lists no counters.
extern int (*pfnCounterRises)(CounterRise* pRises, int nMax);

// Whether a command writes pages or compares them, as the command table says
// (pfnCommandFacts): the summary gives such a command's entry its pages and bytes, and the
// metrics add those up. False for a keyword the table does not know.
bool CommandWrites(const char* szKeyword);
bool CommandChecks(const char* szKeyword);

// The run's numbers that its summary document does not hold.
struct MetricsRun {
    double dEndSeconds;      // when the run ended, seconds since the epoch
    double dDurationSeconds; // from its start to its end
    const char* szProfile;   // the value of the profile label every sample carries
};

// The profile label of this run's metrics: --metrics-label's text, else the script's file
// name without its directory. Set by MetricsBegin; null before.
extern const char* szMetricsProfile;

// The exposition text of the run summarised by doc (the summary's document: its
// verdict, interrupted, exit_status and children with their commands, error records,
// error_summary, MARCH's elements and the pages set aside), run, and the counter rises
// pRises (nRises of them). Every sample carries the label profile (run.szProfile) first.
// Every family is a gauge (each value is the run's own, replaced by the next run's), has
// its HELP and TYPE lines and is left out when it has no sample. Label
// values are escaped as the format asks (backslash, double quote, line feed). Prints
// nothing; throws what nlohmann::json throws.
std::string MetricsText(const SummaryJson& doc, const MetricsRun& run, const CounterRise* pRises,
                        int nRises);

// In the parent at start-up, when --metrics was given: refuses a path that OutputRefused
// refuses (a symbolic link, something other than a regular file, another user's file, a
// directory that does not exist), with "Error: Can't write the metrics %s: %s.\n", and
// sets szMetricsProfile from --metrics-label or szScript. Returns 0 or -1.
int MetricsBegin(const char* szScript);

// In the parent, at start-up (through MetricsBegin) and at the end of the run: whether
// szMetricsFile may be written now (OutputRefused); prints
// "Error: Can't write the metrics %s: %s.\n" when not. True without --metrics.
bool MetricsWritable();

// In the parent at the end of the run: writes MetricsText of doc to szMetricsFile with
// ReplaceOutputFile (mode 0644, for a collector that runs as another user), so a reader
// sees the old file or the whole new one. Returns 0 (also without --metrics), or -1 after
// "Error: Can't write the metrics %s: %s.\n" for a path MetricsWritable refuses or a
// failed step; the file is then left as it was.
int MetricsWrite(const SummaryJson& doc, double dDurationSeconds);
