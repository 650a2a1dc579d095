// pagestress_bench: times the tool's own operations through its library (and whole runs
// of the binary) next to bare loops that do the least each operation must do, and prints
// one table. Run by scripts/bench.sh; `pagestress_bench --help` lists the options.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "Harness.h"
#include "Rows.h"

namespace {

// Ties a name accepted by --only to the function that emits that group's rows and to the text
// shown while it runs. main hands run to RunGroup, which executes it in a forked child, so globals
// that one group changes in its own memory reach neither the next group nor this process. Kernel
// settings such as max_map_count are not covered by that, which is why main puts the limit back
// itself.
struct Group {
    // Compared whole and with case by Wanted, and also the name RunGroup gives to the row of a
    // group that ended badly. Keep commas out of it, since Wanted uses them as separators.
    const char* szName;
    void (*run)();
    // Progress text for standard error; the usage text lists szName instead.
    const char* szAbout;
};

// The array order is the order of execution, and so the order in which rows are collected. --only
// filters this list but does not reorder it: "--only peer,memsize" still runs memsize first. Usage
// and main both walk the array, so a new entry is listed and selectable without further changes
// there.
const Group kGroups[] = {
    {"memsize", GroupMemSize, "MEMSIZE growth"},
    {"write", GroupWrite, "writers and checkers"},
    {"random", GroupRandom, "the generator"},
    {"touch", GroupTouch, "SEQTOUCH and WSTOUCH"},
    {"logs", GroupLogs, "-r -t on against off, in-process"},
    {"whole", GroupWholeRuns, "-r -t 1 -x 1 against none, in whole runs of the binary"},
    {"runs", GroupWholeCommands, "WRITEFF, VERIFYFF and VERIFYINCR in whole runs"},
    {"peer", GroupPeer, "a write-then-verify job against stress-ng"},
    {"pagesize", GroupPagesize, "PAGESIZE remap"},
    {"patterns", GroupPatterns, "WRITEADDR, VERIFYADDR and MARCH"},
    {"large", GroupLargePages, "MEMSIZE -L of 16 GiB against 256 MiB"},
};

// A raw string, so its line breaks and leading spaces are printed exactly as they stand here. The
// run counts, pool sizes and thread counts in it are typed by hand and not taken from the code:
// "Three runs each" under PAGESIZE, for example, repeats the loop bound in GroupPagesize. Whoever
// changes such a number in a Rows*.cpp file has to change it here too.
const char* const kNotes = R"(
Notes
  ratio    tool / bare for rates; rows marked * are added costs (lower is better) and show
           bare / tool. A ratio of 1 means the tool does no more than the bare loop. Rows
           marked = are two figures that must agree: tool / bare from target to 2 - target.
  spread   (max - min) / median of the runs behind the worse of the two medians.
  Each figure is the median of its runs; tool and bare runs alternate. Tool rows call the
  library as the interpreter does in a child (fIsSpawned = 1, nThreads, Controller, the
  checkers, MemSize, PagesizeBegin), with standard output sent to a file.
  MEMSIZE   MemSize(1 GiB) on an empty pool (its max_map_count write, 262,144 mmaps, the
            range reset); bare: one mmap per page. Unmapping is not timed.
  WRITE*    Controller(1 GiB, keyword, "WRITE") on a pool whose pages were touched
            and then overwritten with 0x5A (untimed): thread start and join, fill and
            msync(MS_SYNC) of every page. Bare: the same threads, memcpy from a reference
            page (word loop for INCR, inline generator for RANDOM) plus msync per page.
  VERIFY*   the checker over 1 GiB of correct pages (touched). Bare: memcmp per page
            against a reference page; for INCR a branch-free word compare (AVX2 where the
            processor has it) that reads the four quarters of a page side by side, as the
            tool does; for RANDOM a page of values from a plain one-value-at-a-time copy of
            the generator, then memcmp (the generator sets that pace; the tool's generator
            makes 4 values at once from values kept in registers and beats it).
            After the timed runs each checker must fail a pool with one changed byte in its
            last page (untimed).
  INCR/FF   VERIFYINCR against VERIFYFF (the bare column), alternating, five runs each, on
            the two halves of a 2 GiB pool of the tool's own pages (one written with
            WRITEINCR, one with WRITEFF, swapped in turn to the front).
  generator FillRandomFrom (a private copy, as each WRITERANDOM writer has) and
            FillRandomWords (the shared generator under its lock, as VERIFYRANDOM draws)
            filling one 4 KB page (1,024 values) 200,000 times; bare: the plain
            one-value-at-a-time copy of the same generator. The first page of each must be
            the C library's sequence. Targets: 1.5 times the ratios of the generator that
            made 8 values at once from a 52-value history (2.42 and 2.14 here).
  SEQTOUCH  Controller(49, "SEQTOUCH", "TOUCH") in iterations mode: 50 passes over the
            touched pool; bare: first-byte reads of the same slices on the same threads.
  WSTOUCH   Controller(9,999,999, "WSTOUCH", "TOUCH"), 1 worker, SETWSALPHA 10, from the
            same seed; bare: the same picks from an inline generator, with no lock, with a
            std::mutex per draw (the one generator of a process is shared by its threads),
            with one lock for the two draws of a read, and drawing both from the tool's
            own NextRandomPair (which tells the generator's cost from the touch loop's).
  logs      each command that counts or samples with -r -t on (tool) against the same
            command with them off (bare), alternating, in one process whose rate and time
            logs are open and written once a second by the real tick and flush thread, on a
            256 MiB pool (65,536 pages): the first WRITEFF of a new pool (MEMSIZE untimed),
            WRITEFF of the touched pool, VERIFYINCR, SEQTOUCH 50 passes and WSTOUCH 5 M
            reads per worker (SETWSALPHA 10), with 1 and 2 threads. Every run with the logs
            on must raise the counts by its pages, and the time log must end with one line
            per 1024 accesses timed, or the rows are not valid. A touch worker times its
            reads in runs between two reads of the time-stamp counter (about 11 ns each on
            this guest's processor, as long as a read of a page): SEQTOUCH up to the end of
            its block of 1024 accesses, WSTOUCH 64 picks drawn ahead (the reads of a run
            overlap as the processor lets them, where without -t each waits for the draws'
            lock before it: WSTOUCH runs faster with -t). A writer times each page (its
            fill and msync). The rows "same, -r alone" (information) show the touch commands with
            the counts and without the time stamps; "-r -t added per read" (information)
            the tool's added time per read (median of with minus without) against a bare
            pass that times runs of 1024 reads and counts each; "logged mean" the mean of
            the log's lines written by SEQTOUCH 50 passes with 1 thread against the cycles
            of a bare pass over the same pages timed whole, per read, both on one CPU.
  whole     pagestress -r -t 1 -x 1 against pagestress alone, on bench/scripts/
            logs-commands.txt (65,536 pages of 4 KB, THREAD 1), each command's own seconds
            from the run summary (--summary): MEMSIZE with the first WRITEFF of the new
            pool, WRITEFF again, VERIFYFF, VERIFYINCR and one SEQTOUCH pass. Every run on
            the same one CPU (see whole runs).
  whole runs  the command as a whole run of the binary: the CPU time (user and system,
            the whole process tree, from wait4) of a script that fills a 256 MiB pool and
            then runs the command 20 (WRITEFF) or 100 times, minus the same script without
            the repeats; bare: a process of its own that maps the same pages one mmap each,
            fills them with msync per page, then repeats memcpy+msync, memcmp or the INCR
            compare, minus the same process without the repeats. Tool and bare processes
            run on the same one CPU: the two virtual CPUs of this guest read memory at
            different speeds (a check pinned to the second ran 20 to 35% slower), and
            unpinned runs that landed on different CPUs made whole runs look 0.6 to 0.8 of
            the bare loop while the loops were the same.
  stress-ng information, no target: pagestress WRITEFF then VERIFYFF of 1 GiB with one
            thread as a whole run (MEMSIZE's 262,144 mmaps, first touch, msync per page
            included) against stress-ng --vm 1 --vm-bytes 1G --vm-method write64 --verify
            --vm-ops 1, each timed by the CPU time of its process tree, on the same one CPU.
            The peer maps one region and syncs nothing: the gap is what one mapping and one
            msync per page cost, which is what this tool exists to exercise.
  patterns  WRITEADDR through Controller against each 64-bit word set to its address with
            msync per page; VERIFYADDR against a one-stream branch-free compare of each word
            with its address (the tool reads four streams per page); MARCH (March C-, its
            own workers, a barrier per element) against the same six passes done plainly
            per thread with msync per written page, in bytes of one pass over the pool per
            second. One 1 GiB pool, touched first.
  MEMSIZE -L  whole runs of pagestress -L with one MEMSIZE of 16 GiB (8,192 pages of 2 MB)
            against one of 256 MiB (128 pages), the command's seconds from the run
            summary; the 256 MiB figure is scaled to 8,192 pages, so the ratio is the
            per-page cost of the small pool over that of the big one. Allocating the big
            pool's file takes many seconds, and each tick interrupts it; every run must
            make its pool. One untimed run of the big pool first (a guest's memory that
            no run touched yet costs the hypervisor's first touch), then three runs each,
            alternating. Needs 17 GiB of free memory.
  PAGESIZE  PagesizeBegin(8) + Controller(8, "PAGESIZE", "PAGESIZE") on a fresh process's
            touched 262,144-page pool (4 KB -> 12 KB); bare: one mremap(MREMAP_MAYMOVE)
            per page of a touched pool from one mmap per page, in the same slices.
            Three runs each, every run in a new process. A run that failed because
            something outside lowered max_map_count meanwhile is repeated ("retried").
)";

// Writes to standard output both for --help and for arguments that cannot be used; the caller
// chooses the exit status.
void Usage()
{
    // The second line is left open after "groups:" so that the loop can append each name with its
    // leading space; the last printf closes it.
    printf("usage: pagestress_bench [--commit TEXT] [--only GROUP[,GROUP...]]\ngroups:");
    for (const Group& g : kGroups)
        printf(" %s", g.szName);
    printf("\n");
}

// Decides whether a group was selected, by searching for its name between commas. With only =
// "write,logs" the list becomes ",write,logs,": "logs" is looked up as ",logs," and found, while
// "random" is not. Blanks count as part of a name, so "write, logs" selects write alone.
bool Wanted(const std::string& only, const char* szName)
{
    // Without --only the whole table is run; an explicitly empty list means the same.
    if (only.empty())
        return true;
    // The added commas give the first and last names the same surroundings as the middle ones, so
    // a single search covers every position and a part of a longer name cannot match.
    const std::string list = "," + only + ",";
    return list.find("," + std::string(szName) + ",") != std::string::npos;
}

} // namespace

// Reads the options, runs the selected groups one after another, puts the map-count limit back and
// then prints the report. The status is 2 for unusable arguments and 0 otherwise: a row with its
// problem text set does not change it, so a calling script cannot tell from the status that a
// group failed.
int main(int argc, char** argv)
{
    std::string commit;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        // The test for a following argument sends an option given last without its value to the
        // usage branch. The value is consumed by ++i whatever it looks like, so "--commit --help"
        // takes "--help" as the commit text.
        if (strcmp(argv[i], "--commit") == 0 && i + 1 < argc) {
            commit = argv[++i];
        } else if (strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            // A second --only replaces the first list; the two are not joined.
            only = argv[++i];
        } else {
            Usage();
            // Leaves before anything is measured or any kernel setting is touched. Only the
            // argument that stopped the parsing decides the status, so --help gives 0 and an
            // unknown word before it gives 2.
            return strcmp(argv[i], "--help") == 0 ? 0 : 2;
        }
    }
    // A warning and not an exit, so that groups which map no pages can still be run without root.
    // It goes to standard error to keep the table on standard output free of it.
    if (geteuid() != 0)
        fprintf(stderr, "pagestress_bench: not root; MEMSIZE cannot set max_map_count and "
                        "the groups that map pages will fail\n");

    // The tool and the bare remap loop change the map-count limit; it is put back.
    const long long nMapCount = ReadMapCount();
    // The preset 0 is what the report receives if getloadavg fails. The sample is taken before the
    // first group because the groups themselves raise the load.
    double load[1] = {0};
    (void)getloadavg(load, 1); // shown for context only
    // The total covers the groups with their untimed preparation and forks, but not the report.
    const double t0 = WallSeconds();
    for (const Group& g : kGroups) {
        if (!Wanted(only, g.szName))
            continue;
        // Printed by the parent before the fork: the child's own output goes to a file, so this
        // line is what shows progress on the terminal.
        fprintf(stderr, "pagestress_bench: %s...\n", g.szAbout);
        // Nothing has been printed to standard output up to here, so the forked child inherits no
        // buffered text that it could write out a second time. Keep such output after the loop.
        RunGroup(g.szName, g.run);
    }
    const double tTotal = WallSeconds() - t0;
    // The limit belongs to the whole machine and outlives this process, so it is restored here,
    // after the last child. BarePagesize, for instance, raises a lower limit to 2 * 262,144 =
    // 524,288. A start value of -1 means it could not be read, and then nothing is written; the
    // second read avoids a write when the value is unchanged.
    if (nMapCount > 0 && ReadMapCount() != nMapCount)
        (void)WriteMapCount(nMapCount); // best effort; scripts/bench.sh checks it as well

    // Has to follow the loop, since the table is made from the rows the groups have sent back.
    PrintReport(commit, tTotal, load[0]);
    // The notes go through "%s" because they contain percent signs, which printf would otherwise
    // take as conversions.
    printf("%s", kNotes);
    return 0;
}
