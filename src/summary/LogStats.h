// What the run summary says of the rate and time logs. Called by the summary.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

// The summary's documents keep their keys in the order they are added.
using SummaryJson = nlohmann::ordered_json;

// The entry of the rate log at path of process pid (nIndex: the child's index, -1 for the
// parent): its lines, the totals of its three counts and their per-second peaks. A last
// line cut short (a process killed while writing it) is not counted.
SummaryJson RateLogEntry(const std::string& path, int pid, int nIndex);

// The entry of the time log at path of child pid: its samples (lines), the counter's
// frequency dTscHz, and the min, p50, p90, p99 (nearest rank), max and mean of its
// samples in nanoseconds, to the thousandth.
SummaryJson TimeLogEntry(const std::string& path, int pid, int nIndex, double dTscHz);

// d rounded to the thousandth.
double Round3(double d);
