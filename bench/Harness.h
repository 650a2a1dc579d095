// The benchmark's small harness: timing, medians, rows, the child processes that run
// each group of rows, the kernel's map-count tunable, and the table. Used by Main.cpp
// and the Rows*.cpp files.
#pragma once

#include <functional>
#include <sched.h>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// Seconds on the monotonic clock.
double WallSeconds();

double Median(std::vector<double> v);

// Seconds of the timed parts of nRuns runs of the tool and of the bare loop, taken
// alternately (tool, bare, tool, bare, ...) so that drifts of the machine hit both.
struct Samples {
    std::vector<double> tool;
    std::vector<double> bare;
};
Samples Alternate(int nRuns, const std::function<double()>& tool,
                  const std::function<double()>& bare);

// One line of the table.
struct Row {
    std::string name;    // what is measured
    std::string unit;    // unit of the two figures
    double tool = 0;     // the tool's figure
    double bare = 0;     // the bare loop's figure
    double target = 0;   // least acceptable speed ratio
    bool fCost = false;  // figures are costs (lower is better): ratio = bare / tool
    int nRuns = 0;       // runs behind each median
    double spread = 0;   // largest (max - min) / median of the two series, percent
    std::string problem; // set when the tool's figure is not valid (what went wrong)
    bool fInfo = false;  // shown for information: no target, not counted in the total
    bool fBand = false;  // the ratio must also be at most 2 - target (two figures that agree)
};

// A row whose figures are work / median seconds (pages/s, GB/s, reads/s).
Row RateRow(const std::string& name, const std::string& unit, double work, const Samples& s,
            double target);
// A row whose figures are the median of the per-run added costs, in microseconds per
// unit of work: (with - without) / work for the tool and for the bare loop.
Row CostRow(const std::string& name, const std::string& unit, double work, const Samples& without,
            const Samples& with, double target);

// A row of two figures that must agree within 1 - target either way: the medians of
// the tool's and the bare loop's values (of unit each), ratio tool / bare.
Row BandRow(const std::string& name, const std::string& unit, const Samples& s, double target);

// Sends a finished row to the parent (from inside RunGroup's child) or keeps it (in the
// parent).
void EmitRow(const Row& row);

// Runs fn in a forked child whose standard output and error go to a file, so that the
// tool's lines neither reach the terminal nor cost terminal time. The rows fn emits are
// collected; when the child does not end with status 0 a row naming the group and the
// child's last error line is added. A tool path that ends the process thus costs one
// group, not the whole table.
void RunGroup(const std::string& group, const std::function<void()>& fn);

// All rows collected so far, in order.
const std::vector<Row>& CollectedRows();

// Keeps the calling thread (and the threads it starts later) on the first CPU it may use:
// the two virtual CPUs of the development machine read memory at different speeds.
// *pAllowed gets the CPUs it was allowed before, for RestoreCpus. Returns false, pinning
// nothing, when the affinity cannot be read; an unpinned run is only noisier.
bool PinToFirstCpu(cpu_set_t* pAllowed);
void RestoreCpus(const cpu_set_t& allowed);

// Reads or writes /proc/sys/vm/max_map_count; -1 / false on failure.
long long ReadMapCount();
bool WriteMapCount(long long n);

// Writes the low byte of each page's index into the first byte of pPages[0 .. n - 1],
// from two threads, so that first-fault cost stays out of the rows that do not include
// it. FirstUnmarked returns the first page whose first byte differs from that, or -1.
void PreTouch(void* const* pPages, long long n);
long long FirstUnmarked(void* const* pPages, long long n);

// Runs fn in a new process forked from this one, so that it starts from this process's
// state and leaves nothing behind, and returns the seconds fn returned. fn may set its
// problem text; a process that ends early (a fatal path of the tool) sets it too.
double RunFresh(const std::function<double(std::string& problem)>& fn, std::string& problem);

// In a group's child: the number of lines of its output so far that contain szText.
int CountOutputLines(const char* szText);

// Text of the last line of the file at szPath that contains "Error", else its last line.
std::string LastErrorLine(const std::string& szPath);

// Starts args[0] (looked up in PATH when it has no slash) with args, standard input and
// output (and standard error too when fNoErrors) on /dev/null. Returns its process id,
// or -1 with *pErr set when it could not start.
int SpawnQuietly(std::vector<std::string> args, bool fNoErrors, int* pErr);

// Runs the pagestress binary with args (options, then the script and its operands) and
// --log-dir and --summary in a new directory under /tmp, standard input and output on
// /dev/null, and reads its run summary into *pDoc. The directory is removed. False with
// problem set when the run could not start, did not end with status 0, or its summary
// could not be read.
bool RunWithSummary(const std::vector<std::string>& args, nlohmann::json* pDoc,
                    std::string& problem);

// Prints the machine, build and table. fLoadStart: the 1-minute load average when the
// bench began.
void PrintReport(const std::string& szCommit, double secondsTotal, double fLoadStart);
