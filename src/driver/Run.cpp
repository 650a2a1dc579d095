// DriverMain: the command line, the page size of the run, the global cycles and the
// shutdown. Called by main; the children it forks (inside ParseCmds) return here too.
#include "driver/Run.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/Options.h"
#include "common/PoolState.h"
#include "common/ProcState.h"
#include "common/Random.h"
#include "common/ScriptState.h"
#include "common/StopSignal.h"
#include "common/Sysctl.h"
#include "common/Units.h"
#include "driver/Signals.h"
#include "instrument/AccessTime.h"
#include "instrument/Log.h"
#include "instrument/Rate.h"
#include "machine/HugeFs.h"
#include "machine/Installed.h"
#include "machine/MachineState.h"
#include "machine/Meminfo.h"
#include "machine/MountPoint.h"
#include "pool/Pool.h"
#include "script/ChildReport.h"
#include "script/Clock.h"
#include "script/CmdTable.h"
#include "script/End.h"
#include "script/Exclude.h"
#include "script/Interp.h"
#include "summary/Metrics.h"
#include "summary/Summary.h"
#include "summary/Uncorrectable.h"
#include "verify/Dimm.h"
#include "verify/Edac.h"
#include "workers/Pagesize.h"

// The longest final pause of the parent, in seconds; the next tick ends it sooner.
constexpr int kFinalPauseSeconds = 15;

// Decimal text to a 32-bit int the way atoi reads it (leading blanks, one sign,
// digits up to the first other character, 0 without digits); values beyond the
// 32-bit range are held at its ends instead of being undefined.
static int DecimalInt(const char* szText)
{
    const long long n = strtoll(szText, nullptr, 10);
    if (n > INT_MAX)
        return INT_MAX;
    if (n < INT_MIN)
        return INT_MIN;
    return static_cast<int>(n);
}

// One command-line option. --help is printed from these rows, so no option can be
// left out of it; a new option is one row and the function that applies its value.
struct OptionRow {
    const char* szLong;                  // long name without "--", null: short only
    int cShort;                          // its letter, 0: long only
    int fValue;                          // 1: takes a value
    const char* szValue;                 // the value's name in --help
    const char* szHelp;                  // what it does, for --help
    int (*pfnSet)(const char* szValue);  // applies it; 0, or -1 after its own line
};

static int SetLargePages(const char*)
{
    lpageflag = 1;
    return 0;
}

static int SetFileBackPath(const char* szValue)
{
    filebackpath = szValue;
    return 0;
}

static int SetFileBackSize(const char* szValue)
{
    filebacksize = DecimalInt(szValue);
    return 0;
}

static int SetAccessRate(const char*)
{
    accessRate = 1;
    return 0;
}

static int SetAccessTime(const char*)  // the value is required by the parser but not used
{
    accessTime = 1;
    return 0;
}

static int SetLogInfo(const char*)  // likewise
{
    logInfo = 1;
    return 0;
}

// A whole decimal number of at least 1; anything else is refused on standard error.
static int SetMaxErrors(const char* szValue)
{
    char* pEnd = nullptr;
    errno = 0;
    const long long n = strtoll(szValue, &pEnd, 10);
    if (errno != 0 || pEnd == szValue || *pEnd != '\0' || n < 1) {
        fprintf(stderr, "Error: --max-errors needs a whole number of at least 1, not '%s'\n",
                szValue);
        return -1;
    }
    nMaxErrors = n;
    return 0;
}

static int SetSummaryFile(const char* szValue)
{
    szSummaryFile = szValue;
    return 0;
}

static int SetMetricsFile(const char* szValue)
{
    szMetricsFile = szValue;
    return 0;
}

// Any text but an empty one: a sample whose label is empty has no such label at all.
static int SetMetricsLabel(const char* szValue)
{
    if (szValue[0] == '\0') {
        fprintf(stderr, "Error: --metrics-label needs a text of at least one character\n");
        return -1;
    }
    szMetricsLabel = szValue;
    return 0;
}

static int SetLogDir(const char* szValue)
{
    szLogDir = szValue;
    return 0;
}

// A whole decimal number from 0 to 4294967295 (a seed of the generator); anything else
// is refused on standard error.
static int SetSeed(const char* szValue)
{
    char* pEnd = nullptr;
    errno = 0;
    const long long n = strtoll(szValue, &pEnd, 10);
    if (errno != 0 || pEnd == szValue || *pEnd != '\0' || n < 0 || n > 4294967295LL) {
        fprintf(stderr, "Error: --seed needs a whole number from 0 to 4294967295, not '%s'\n",
                szValue);
        return -1;
    }
    nSeedOption = n;
    return 0;
}

// A hugetlbfs mount made by the operator: a pool of large pages, as with -L.
static int SetHugefsDir(const char* szValue)
{
    szHugefsDir = szValue;
    lpageflag = 1;
    return 0;
}

static int SetMceEarly(const char*)
{
    fMceEarly = 1;
    return 0;
}

static int SetDimmMap(const char* szValue)
{
    szDimmMapFile = szValue;
    return 0;
}

static int SetRetire(const char*)
{
    fRetire = 1;
    return 0;
}

static int PrintHelp(const char*);
static int PrintVersion(const char*);

// The short options keep the letters, values and order they always had (see
// kShortOptions below).
static constexpr OptionRow kOptions[] = {
    {nullptr, 'f', 1, "size",
     "Pool backed by the file <directory>/file.<pid> (size in KB; -1: no file)",
     SetFileBackSize},
    {nullptr, 'd', 1, "directory", "Directory of the native backing file (default /temp)",
     SetFileBackPath},
    {nullptr, 'r', 0, nullptr, "Access-rate log /tmp/<pid>.access_rate.out per process",
     SetAccessRate},
    {nullptr, 't', 1, "value",
     "Access-time log /tmp/<pid>.access_time.out per process (the value is ignored)",
     SetAccessTime},
    {nullptr, 'x', 1, "value", "Info log /tmp/<pid>.long_info.out (the value is ignored)",
     SetLogInfo},
    {nullptr, 'L', 0, nullptr, "Pool of large pages on hugetlbfs, mounted at /mnt/hugefs",
     SetLargePages},
    {"max-errors", 0, 1, "N", "A checker reports up to N bad pages, then a summary",
     SetMaxErrors},
    {"summary", 0, 1, "FILE", "Write the JSON run summary to FILE at the end of the run",
     SetSummaryFile},
    {"metrics", 0, 1, "FILE", "Write the run's metrics to FILE at its end (Prometheus text format)",
     SetMetricsFile},
    {"metrics-label", 0, 1, "TEXT",
     "Label the metrics profile=\"TEXT\" (default: the script's file name)", SetMetricsLabel},
    {"seed", 0, 1, "N", "Seed the generators with N (each child with N + its index)", SetSeed},
    {"log-dir", 0, 1, "DIR", "Write the logs into DIR instead of /tmp", SetLogDir},
    {"hugefs-dir", 0, 1, "DIR", "Pool of large pages on the hugetlbfs mounted at DIR (as -L)",
     SetHugefsDir},
    {"mce-early", 0, 0, nullptr,
     "Children ask for early warning of memory errors on pages not yet touched", SetMceEarly},
    {"dimm-map", 0, 1, "FILE", "Name bad pages' DIMMs from FILE: lines <first>-<last> <label>",
     SetDimmMap},
    {"retire", 0, 0, nullptr, "At the end, ask the kernel to take each bad page out (soft offline)",
     SetRetire},
    {"help", 0, 0, nullptr, "Print this help and exit", PrintHelp},
    {"version", 0, 0, nullptr, "Print the version and exit", PrintVersion},
};
constexpr int kOptionCount = static_cast<int>(sizeof kOptions / sizeof kOptions[0]);
constexpr int kLongOnlyBase = 256;  // getopt_long's value for long-only row k: 256 + k

// The short options as getopt_long reads them, written out so that the string the
// parser gets can be read here; it must be the table's letters in order, each followed
// by ':' when it takes a value. The leading '+' stops at the script file name, so a
// negative run time after it is an operand and not an option.
static constexpr char kShortOptions[] = "+f:d:rt:x:L";

// Whether szShort is '+' and the table's short options in order.
static constexpr bool ShortOptionsMatchTable(const char* szShort)
{
    int n = 0;
    if (szShort[n++] != '+')
        return false;
    for (const OptionRow& row : kOptions) {
        if (row.cShort == 0)
            continue;
        if (szShort[n++] != row.cShort)
            return false;
        if (row.fValue && szShort[n++] != ':')
            return false;
    }
    return szShort[n] == '\0';
}
static_assert(ShortOptionsMatchTable(kShortOptions),
              "the short option string and the option table disagree");

static int PrintHelp(const char*)
{
    printf("Usage: pagestress [options] <cmd-filename> [time to run (seconds) 0=once]\n");
    printf("Options come before the script file; everything after it is an operand.\n");
    for (const OptionRow& row : kOptions) {
        char szName[64];
        if (row.szLong != nullptr)
            snprintf(szName, sizeof szName, "--%s%s%s", row.szLong, row.fValue ? " " : "",
                     row.fValue ? row.szValue : "");
        else
            snprintf(szName, sizeof szName, "-%c%s%s", row.cShort, row.fValue ? " " : "",
                     row.fValue ? row.szValue : "");
        printf("  %-18s %s\n", szName, row.szHelp);
    }
    exit(0);
}

static int PrintVersion(const char*)
{
    printf("pagestress %s\n", PAGESTRESS_VERSION);
    exit(0);
}

// Sets the option globals from argv. Returns 0, or the parser's code for an unknown
// option, a missing value or a value its row refused ('?').
static int ParseOptions(int argc, char** argv)
{
    option longOptions[kOptionCount + 1] = {};
    int nLong = 0;
    for (int k = 0; k < kOptionCount; ++k) {
        const OptionRow& row = kOptions[k];
        if (row.szLong != nullptr) {
            const int nVal = row.cShort != 0 ? row.cShort : kLongOnlyBase + k;
            longOptions[nLong++] = {row.szLong, row.fValue ? required_argument : no_argument,
                                    nullptr, nVal};
        }
    }

    optind = 0;  // full re-initialisation of the parser, also for a second call
    int opt;
    while ((opt = getopt_long(argc, argv, kShortOptions, longOptions, nullptr)) != -1) {
        const OptionRow* pRow = nullptr;
        for (int k = 0; k < kOptionCount && pRow == nullptr; ++k) {
            const int nVal = kOptions[k].cShort != 0 ? kOptions[k].cShort : kLongOnlyBase + k;
            if (opt == nVal)
                pRow = &kOptions[k];
        }
        if (pRow == nullptr)
            return opt;
        if (pRow->pfnSet(optarg) != 0)
            return '?';
    }
    return 0;
}

// With -L: the large page size and the hugetlbfs mount, which is recorded in the
// machine state before it is made. A hugetlbfs that no run of the tool mounted at
// /mnt/hugefs is used as --hugefs-dir would use it, never mounted over or unmounted. Ends
// the process with -1 when either fails, when the mount point is refused (what is there
// is said in the line), or when the state cannot be kept (after CheckMachineState's line).
static void SetUpLargePages()
{
    const bool fForeign = szHugefsDir == nullptr && ForeignHugetlbfsMounted();
    if (fForeign)
        szHugefsDir = kHugefsMountPoint;
    const int nKB = getlpagesize();
    if (nKB <= 0) {  // a size of 0 would make every page count a division by zero
        puts("Error: Can't get large page size");
        exit(-1);
    }
    lpagesize = nKB;
    printf("Info: Large page size on this machine - %lldKB\n", lpagesize);
    lpagesize <<= 10;
    if (fForeign)
        puts("Info: /mnt/hugefs is a hugetlbfs mount that this tool did not make: the pool uses it "
             "as --hugefs-dir /mnt/hugefs would, and it stays mounted.");
    if (szHugefsDir == nullptr && CheckMachineState() != 0)
        exit(-1);
    if (config_hugefs() != 0) {
        const int err = errno;
        const char* szWhy = MountPointRefusal();
        printf("Error: Configuring default hugefs fail: %s. --hugefs-dir DIR uses an existing "
               "hugetlbfs mount instead.\n",
               szWhy[0] != '\0' ? szWhy : strerror(err));
        exit(-1);
    }
    puts("Info: Configuring default hugefs done");
}

// The highest max_map_count the script's growths and remaps ask for, from its MEMSIZE
// and PAGESIZE rows at the run's page size (a remap as of the largest pool before it);
// 0 when it grows no pool.
static long long ScriptMapCount()
{
    long long nMaxPages = 0;
    long long nNeed = 0;
    for (int i = 0; i < nCmds; ++i) {
        if (strcmp(szCmd[i], "MEMSIZE") == 0) {
            const long long nPagesWanted = nCmdParm[i] > 0 ? KbToPages(nCmdParm[i]) : 0;
            if (nPagesWanted <= 0 || nPagesWanted > kMaxPages)
                continue;  // a pool of no page, or one MemSize refuses: nothing is raised
            nMaxPages = nPagesWanted > nMaxPages ? nPagesWanted : nMaxPages;
            const long long nValue = MapCountForPool(nPagesWanted);
            nNeed = nValue > nNeed ? nValue : nNeed;
        } else if (strcmp(szCmd[i], "PAGESIZE") == 0 && nCmdParm[i] > 0 && nMaxPages > 0) {
            const long long nValue = MapCountForRemap(nMaxPages);
            nNeed = nValue > nNeed ? nValue : nNeed;
        }
    }
    return nNeed;
}

// Before the first cycle: a script that will raise max_map_count, which this run may
// write, needs the machine state to record it; without it the run stops here, having
// changed nothing. Ends the process with -1 after CheckMachineState's line.
static void CheckScriptMachineState()
{
    const char* szMapCount = "/proc/sys/vm/max_map_count";
    if (ScriptMapCount() > ReadSysctlNumber(szMapCount) && access(szMapCount, W_OK) == 0 &&
        CheckMachineState() != 0)
        exit(-1);
}

// Runs global cycles until the run time has passed; a child leaves after its first
// pass. Returns 0, or -1 when the script could not be read.
static int RunCycles(const char* szScript, int tRunTime)
{
    int nCycle = 0;
    bool fSharesShown = false; // the line on sizes in % comes once per run
    do {
        if (ReadCmds(szScript) != 0)
            return -1;
        if (nCycle == 0)
            CheckScriptMachineState();
        if (fCmdShares != 0 && !fSharesShown) {
            printf("Info: Sizes in %% are of %lld KB available at start.\n", nAvailableAtStartKB);
            fSharesShown = true;
        }
        SummaryNoteScript(szScript);
        printf("Info: Global cycle #%d\n", nCycle);
        nGlobalCycle = nCycle;
        ++nCycle;
        fCycleWaited = 0;
        (void)MemSize(0);  // the parent's pool is always empty: nothing can fail
        nThreads = 1;
        tCurrentDuration.store(0);
        fIterations = 0;
        ParseCmds();
        if (fIsSpawned != 0)
            break;
        // Every child forked in this cycle ends in it, so none is left a zombie.
        ReapAllChildren();
        StopIfSignalled();
        // A cycle that waited for nothing (no child, no WAIT) would make the next one
        // start at once, over and over: it waits for the next tick first.
        if (fCycleWaited == 0 && tGlobalDuration.load() < tRunTime)
            SleepToTick(1);
        StopIfSignalled();
    } while (tGlobalDuration.load() < tRunTime);
    return 0;
}

// The end of any process of the run, also a fatal one: what exit would leave behind.
static void ReleaseAtExit() { ReleaseProcessResources(); }

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, before anything
// else is opened: a file of the run would otherwise get that number, and what is printed
// would be written into it (into the pool, when it is a backing file). Output to a
// descriptor that was closed is lost, as for a reader that went away. Ends the process
// with -1 when /dev/null cannot be opened.
static void KeepStandardDescriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number: this one, as the ones below it are open.
        if (open("/dev/null", O_RDWR) != fd)
            exit(-1);
    }
}

int DriverMain(int argc, char** argv)
{
    KeepStandardDescriptors();
    // Whole lines, one write each: lines of several processes sharing a pipe or a file
    // never cut into each other.
    (void)setvbuf(stdout, nullptr, _IOLBF, 0);  // cannot fail before the first output
    pfnEndOnSignal = EndOnSignal;  // how the waits below the driver end an interrupted run
    pfnCommandFacts = CommandFactsOf;  // what each keyword is, for the summary and the metrics
    InstallStopHandlers();
    nRunPid = getpid();
    (void)atexit(ReleaseAtExit);  // fails only when the registry is full, which it is not
    const int opt = ParseOptions(argc, argv);
    if (opt != 0) {
        fprintf(stderr, "Invalid option %d....\n", opt);
        return -1;
    }
    if (optind >= argc) {
        printf("Info: Usage %s [-L default lpage support] [-x] [-r] [-t] [-f filebacksize] "
               "<cmd-filename> [time to run (seconds) 0=once]\n",
               argv[0]);
        exit(-1);
    }
    const char* szScript = argv[optind];
    const int tRunTime = optind + 1 < argc ? DecimalInt(argv[optind + 1]) : 0;  // seconds

    if (filebacksize != -1 && lpageflag) {
        puts("Error: Can't have filebacked mmap on native fs and hugetlbfs.");
        return -1;
    }
    // The outputs are checked before the machine is changed: the logs' directory must
    // exist, and the summary's path must be one the run can write at its end.
    if (szLogDir != nullptr) {
        struct stat st {};
        if (stat(szLogDir, &st) != 0 || !S_ISDIR(st.st_mode)) {
            printf("Error: Log directory %s is not a directory.\n", szLogDir);
            exit(1);
        }
    }
    if (SummaryBegin(argc, argv, szScript, tRunTime) != 0)
        exit(1);
    // Before the run changes anything (with -L the huge pages it reserves are no longer
    // available): the whole that sizes in % are shares of, in every cycle and child.
    nAvailableAtStartKB = MeminfoKB("/proc/meminfo", "MemAvailable");
    if (DimmStart() != 0)  // the DIMM map and where the kernel's reports stand now
        exit(1);
    nativePagesize = getpagesize();
    if (lpageflag)
        SetUpLargePages();
    nPagesize = lpageflag ? lpagesize : nativePagesize;
    printf("Info: Executing script for %d seconds (0 means 1 iteration). Current pagesize = "
           "%lld bytes\n",
           tRunTime, nPagesize);

    if (logInfo)
        InitLogInfo();
    if (accessRate)
        InitAccessRate();
    if (accessTime)
        InitAccessTime();
    EdacStart();  // the memory-error counts that the checkers compare against
    // What the machine says is installed, for the summary, and a warning when the kernel
    // sees less than that by more than a DIMM: the EDAC tree's DIMMs now, dmidecode's
    // devices once the children have ended (below).
    ReadEdacInstalled(EdacRoot(), &installedEdac);
    const long long nMemTotalKB = MeminfoKB("/proc/meminfo", "MemTotal");
    (void)WarnInstalledGap(installedEdac, "EDAC", nMemTotalKB);  // the line is the report
    pfnCounterRises = EdacRises;  // and the metrics, at the end of the run
    StartTick();
    nSeed = nSeedOption >= 0 ? nSeedOption : time(nullptr);
    SeedRandom(static_cast<unsigned>(nSeed));

    int nStatus = RunCycles(szScript, tRunTime);
    // Children still alive (none after a normal cycle) are waited for, so no failed child
    // goes uncounted and none is left behind when the parent ends.
    if (fIsSpawned == 0) {
        ReapAllChildren();
        // dmidecode is a process of its own: it runs when the run's children have ended,
        // so that it never stands beside them, and whoever looks for the run's children
        // (a monitor, a test) finds only them.
        ReadDmidecodeInstalled(&installedDmi);
        (void)WarnInstalledGap(installedDmi, "dmidecode", nMemTotalKB);  // the line is the report
    }

    if (accessRate)
        ClearAccessRate();
    if (accessTime)
        ClearAccessTime();
    printf("Info: Completed. fIsSpawned = %d nChildID = %d\n", fIsSpawned, nChildID);
    if (fIsSpawned != 0) {
        (void)ReportSetAside("exit");
        nStatus = SetAsideStatus(nStatus);  // a child that set aside pages says so
    }
    if (fIsSpawned == 0) {
        PrintFailedChildren();
        if (nFailedChildren > 0)
            printf("Error: %d childred failed to exit with 0 status\n", nFailedChildren);
        ExcludeBadMemory();
        SleepToTick(kFinalPauseSeconds);
        StopIfSignalled();
        sync();
        cleanup();
        // A failed child fails the run unless the parent has a status of its own.
        if (nStatus == 0)
            nStatus = nFirstChildFailure;
        nStatus = SummaryWrite(nStatus, 0); // a run that lost its summary or metrics fails
    }
    return nStatus;
}
