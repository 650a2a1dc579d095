// ParseCmds and the settings commands: keyword matching, every setter's lines and
// limits, the return codes and exit statuses of failing rows, UNSPAWN, PAGESIZE's
// exits and the implicit spawn.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <pthread.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/Globals.h"
#include "common/Options.h"
#include "common/PoolState.h"
#include "common/ProcState.h"
#include "common/ScriptState.h"
#include "instrument/Log.h"
#include "script/Interp.h"
#include "support/Capture.h"

// Worker starts to refuse before passing the rest on (linked with --wrap=pthread_create).
static int nFailThreadStarts = 0;

// With --wrap the linker binds this name to the library's own pthread_create. C linkage keeps the
// name unmangled, so that it matches.
extern "C" int __real_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// Calls to pthread_create land here at link time. With nFailThreadStarts at 1 the first call is
// refused and the second goes through. The counter is a plain int, so set it before any worker
// runs.
extern "C" int __wrap_pthread_create(pthread_t* th, const pthread_attr_t* attr,
                                     void* (*body)(void*), void* arg)
{
    if (nFailThreadStarts > 0) {
        --nFailThreadStarts;
        // The pthread calls return the error number instead of setting errno, and EAGAIN is what a
        // real shortage of resources gives. *th is left unset, so a caller must not join it.
        return EAGAIN;
    }
    return __real_pthread_create(th, attr, body, arg);
}

namespace {

using Rows = std::vector<std::pair<const char*, const char*>>;

// Fills the command table as ReadCmds would (the number as atoi gives it).
void Load(const Rows& rows)
{
    // Starting again from row 0 replaces the table of an earlier case. Rows beyond the new count
    // may still hold old text, but they no longer belong to the table.
    nCmds = 0;
    for (const auto& [szKey, szParam] : rows) {
        snprintf(szCmd[nCmds], kCmdLen, "%s", szKey);
        snprintf(szCmdParam[nCmds], kCmdLen, "%s", szParam);
        // Text without a leading number gives 0, so {"USE", "ITERATION"} has the number 0 and its
        // meaning lies in szCmdParam.
        nCmdParm[nCmds] = atoi(szParam);
        ++nCmds;
    }
}

// A regular expression that matches the lines in order, one after the other; "<pid>"
// stands for a process id.
std::string LinesRegex(const std::vector<std::string>& lines)
{
    // The result has no anchors, and a death test searches for its pattern anywhere in the output,
    // so other lines may come before. Between the given lines nothing may intrude, because each
    // one carries its own newline. "<pid>: Return code: -21" becomes "[0-9]+: Return code: -21"
    // and a newline.
    std::string re;
    for (const auto& line : lines) {
        for (std::string::size_type i = 0; i < line.size(); ++i) {
            // compare() stops at the end of the line, so a tail shorter than five characters
            // simply does not match.
            if (line.compare(i, 5, "<pid>") == 0) {
                re += "[0-9]+";
                // The loop's own ++i adds the fifth step, which puts i just past "<pid>".
                i += 4;
                continue;
            }
            // Texts such as "mlock range [0, -1]" or "log[" hold characters that a regular
            // expression would read as syntax. Unescaped, they would match something else or fail
            // to compile.
            if (std::string("\\^$.|?*+()[]{}").find(line[i]) != std::string::npos)
                re += '\\';
            re += line[i];
        }
        re += '\n';
    }
    return re;
}

// Registered inside a dying statement: prints the error count, the thread count and
// what the info log holds, after every line the process printed before exit().
void DumpStateAtExit()
{
    // This goes through the same stdout buffer as the lines of ParseCmds, so it comes after them.
    // The exit handlers run before exit() flushes the streams, so the text still gets out.
    printf("state nErrors=%lld nThreads=%d\n", nErrors.load(), nThreads);
    if (fpInfoLog != nullptr) {
        // The log was last written to. Flushing and rewinding is what allows the same stream to be
        // read, from its first byte.
        fflush(fpInfoLog);
        rewind(fpInfoLog);
        printf("log[");
        // c is an int so that EOF stays distinct from every byte value. A log of one line prints
        // as "log[" with that line, then "]" on a line of its own, since the logged newline comes
        // before the bracket.
        for (int c = getc(fpInfoLog); c != EOF; c = getc(fpInfoLog))
            putchar(c);
        printf("]\n");
    }
}

// Runs the table with stdout on stderr, so that the death test sees its lines.
void ParseToStderr()
{
    // A death test compares what its process wrote to stderr, while the interpreter prints to
    // stdout. The redirection lasts for the rest of the process, so call this only inside a death
    // test statement.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    atexit(DumpStateAtExit);
    // The row under test must end the process. If ParseCmds returned, the death test would fail
    // because its statement did not die.
    ParseCmds();
}

// SetUp runs once per test, not once per table entry. Tests that loop over cases therefore repeat
// ResetGlobals() and, where they parse a table, set spawn_done again after it.
class InterpTest : public testing::Test {
protected:
    void SetUp() override
    {
        ResetGlobals();
        spawn_done = 1;   // no implicit fork unless a test asks for one
        nFailThreadStarts = 0;
    }
    void TearDown() override { nFailThreadStarts = 0; }

    // Runs the table inside the test process itself and returns the printed lines. Use it only for
    // tables whose rows all return; a row that calls exit() would take the whole test program with
    // it.
    std::vector<std::string> Parse(const Rows& rows)
    {
        Load(rows);
        return CaptureStdout([] { ParseCmds(); });
    }
};

TEST_F(InterpTest, KeywordsMatchWholeAndExactly)
{
    // Each would end the process if it were taken for the command it resembles.
    const Rows rows = {{"thread", "999"},   {"Thread", "999"},  {"THREAD2", "999"},
                       {"THREA", "999"},    {"THREAD ", "999"}, {"memsize", "-1"},
                       {"Memsize", "-1"},   {"MEMSIZE2", "-1"}, {"MLOCK2", "-1"},
                       {"setwsn", "0"},     {"SPAWNX", "-1"},   {"PAGESIZE2", "0"},
                       {"UNSPAWN2", "0"},   {"use", "ITERATION"}, {"", "1"}};
    // UNSPAWN is passed over in the parent, so a false match of UNSPAWN2 could only show in a
    // child.
    fIsSpawned = 1;
    EXPECT_TRUE(Parse(rows).empty());
    EXPECT_EQ(nThreads, 1);
    EXPECT_EQ(fIterations, 0);
    EXPECT_EQ(nErrors.load(), 0);
}

// The call and the reading of the setting are functions, so they run after the loop has reset the
// globals and not while the table is built.
struct SetterCase {
    const char* szName;
    std::function<int()> call;
    int rc;
    std::string line;
    std::function<long long()> value;   // the setting afterwards
    long long want;
};

TEST_F(InterpTest, SettersAcceptAndRefuse)
{
    auto threads = [] { return static_cast<long long>(nThreads); };
    auto ws = [] { return static_cast<long long>(nWS); };
    auto alpha = [] { return static_cast<long long>(nWSAlpha); };
    auto mlock = [] { return nMlock; };
    // The rows sit on both sides of each limit: 0 to 256 threads, 1 to 256 for nWS, 1 to 100
    // percent for alpha. A refused row shows the value after a reset, 1 thread or -1.
    // SetMlockPages takes KB and rounds down to whole pages: 1024 KB in 4096-byte pages is 1048576
    // / 4096 = 256.
    const std::vector<SetterCase> cases = {
        {"thread 0", [] { return SetThread(0); }, 0, "Info: SetThread 0. Now 0 threads.", threads, 0},
        {"thread 256", [] { return SetThread(256); }, 0, "Info: SetThread 256. Now 256 threads.",
         threads, 256},
        {"thread 257", [] { return SetThread(257); }, -1, "Error: SetThread 257. Now 1 threads.",
         threads, 1},
        {"thread -1", [] { return SetThread(-1); }, -1, "Error: SetThread -1. Now 1 threads.",
         threads, 1},
        {"wsn 1", [] { return SetWSNumber(1); }, 0, "Info: SetWSNumber 1.", ws, 1},
        {"wsn 256", [] { return SetWSNumber(256); }, 0, "Info: SetWSNumber 256.", ws, 256},
        {"wsn 0", [] { return SetWSNumber(0); }, -1, "Error: SetWSNumber 0. Max is 256. Now -1", ws,
         -1},
        {"wsn 257", [] { return SetWSNumber(257); }, -1,
         "Error: SetWSNumber 257. Max is 256. Now -1", ws, -1},
        {"alpha 1", [] { return SetWSAlpha(1); }, 0, "Info: SetWSAlpha 1%", alpha, 1},
        {"alpha 100", [] { return SetWSAlpha(100); }, 0, "Info: SetWSAlpha 100%", alpha, 100},
        {"alpha 0", [] { return SetWSAlpha(0); }, -1, "Error: SetWSAlpha 0. Now -1", alpha, -1},
        {"alpha 101", [] { return SetWSAlpha(101); }, -1, "Error: SetWSAlpha 101. Now -1", alpha,
         -1},
        {"mlock 1024 KB", [] { return SetMlockPages(1024); }, 0, "Info: Will mlock first 256 pages.",
         mlock, 256},
        {"mlock 0", [] { return SetMlockPages(0); }, 0, "Info: Will mlock first 0 pages.", mlock, 0},
        {"mlock 1 KB in 2 MB pages",
         [] {
             // Overrides the 4096 set by the loop, before the conversion reads it: 1024 bytes /
             // 2097152 rounds down to 0 pages, which is accepted.
             nPagesize = 2048 * 1024;
             return SetMlockPages(1);
         },
         0, "Info: Will mlock first 0 pages.", mlock, 0},
        {"mlock 4096 KB in 2 MB pages",
         [] {
             // 4096 KB is 4194304 bytes, exactly two pages of 2097152.
             nPagesize = 2048 * 1024;
             return SetMlockPages(4096);
         },
         0, "Info: Will mlock first 2 pages.", mlock, 2},
        {"mlock -1", [] { return SetMlockPages(-1); }, -1,
         "Error: MemSize invalid mlock range [0, -1]", mlock, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szName);
        // The reset has to come first: refused rows expect the initial values, and the page counts
        // depend on the nPagesize set after it.
        ResetGlobals();
        nPagesize = 4096;
        // No case expects 99, so the comparison can only pass with a value that the setter
        // returned.
        int rc = 99;
        const auto out = CaptureStdout([&] { rc = c.call(); });
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(out, std::vector<std::string>{c.line});
        EXPECT_EQ(c.value(), c.want);
    }
}

TEST_F(InterpTest, RefusedSettingKeepsTheLastAccepted)
{
    // Each setter first accepts a value and then refuses one. The refusal must report and keep the
    // accepted value, so a setter that stored before checking would show here.
    const auto out = CaptureStdout([] {
        EXPECT_EQ(SetThread(4), 0);
        EXPECT_EQ(SetThread(300), -1);
        EXPECT_EQ(SetWSNumber(8), 0);
        EXPECT_EQ(SetWSNumber(-5), -1);
        EXPECT_EQ(SetWSAlpha(50), 0);
        EXPECT_EQ(SetWSAlpha(200), -1);
    });
    const std::vector<std::string> want = {
        "Info: SetThread 4. Now 4 threads.",    "Error: SetThread 300. Now 4 threads.",
        "Info: SetWSNumber 8.",                 "Error: SetWSNumber -5. Max is 256. Now 8",
        "Info: SetWSAlpha 50%",                 "Error: SetWSAlpha 200. Now 50",
    };
    EXPECT_EQ(out, want);
    EXPECT_EQ(nThreads, 4);
    EXPECT_EQ(nWS, 8);
    EXPECT_EQ(nWSAlpha, 50);
}

TEST_F(InterpTest, GetSolarisAlignMemKBReturnsItsArgument)
{
    // 1LL << 40 does not fit in 32 bits, so a narrowing inside the function would show, as would a
    // clamp of negative numbers or a rounding of 1.
    for (long long n : {-5LL, 0LL, 1LL, 4096LL, 1LL << 40})
        EXPECT_EQ(GetSolarisAlignMemKB(n), n);
}

// One table that ParseCmds runs to its end without leaving the process: the exact lines it prints,
// and a check of the globals afterwards.
struct PassCase {
    const char* szName;
    int fChild;   // fIsSpawned for the pass
    Rows rows;
    std::vector<std::string> lines;
    std::function<void()> check;
};

TEST_F(InterpTest, SettingsCommandsInAPass)
{
    // Many tables end in a THREAD row, whose line proves that the pass went on after the row
    // before it. WAIT -1 is such a case: it prints an error, yet unlike a refused THREAD it does
    // not end the process.
    const std::vector<PassCase> cases = {
        {"settings in order",
         0,
         {{"THREAD", "0"}, {"SETWSN", "256"}, {"SETWSALPHA", "100"}, {"MLOCK", "1024"}},
         {"Info: SetThread 0. Now 0 threads.", "Info: SetWSNumber 256.", "Info: SetWSAlpha 100%",
          "Info: Will mlock first 256 pages."},
         [] {
             EXPECT_EQ(nThreads, 0);
             EXPECT_EQ(nWS, 256);
             EXPECT_EQ(nWSAlpha, 100);
             EXPECT_EQ(nMlock, 256);
         }},
        {"THREAD 256 in a child",
         1,
         {{"THREAD", "256"}},
         {"Info: SetThread 256. Now 256 threads."},
         [] { EXPECT_EQ(nThreads, 256); }},
        {"USE ITERATION", 0, {{"USE", "ITERATION"}}, {}, [] { EXPECT_EQ(fIterations, 1); }},
        {"USE DURATION after ITERATION",
         0,
         {{"USE", "ITERATION"}, {"USE", "DURATION"}},
         {},
         [] { EXPECT_EQ(fIterations, 0); }},
        {"USE iteration changes nothing",
         0,
         {{"USE", "iteration"}, {"USE", "ITERATIONS"}, {"USE", "1"}},
         {},
         [] { EXPECT_EQ(fIterations, 0); }},
        {"USE other text keeps ITERATION",
         0,
         {{"USE", "ITERATION"}, {"USE", "duration"}},
         {},
         [] { EXPECT_EQ(fIterations, 1); }},
        {"UNSPAWN in the parent does nothing",
         0,
         {{"UNSPAWN", "0"}, {"THREAD", "3"}},
         {"Info: SetThread 3. Now 3 threads."},
         [] { EXPECT_EQ(nThreads, 3); }},
        {"WAIT -1 is refused and the next row runs",
         0,
         {{"WAIT", "-1"}, {"THREAD", "2"}},
         {"Error: Wait -1.", "Info: SetThread 2. Now 2 threads."},
         [] { EXPECT_EQ(nThreads, 2); }},
        {"SPAWN in a child forks nothing",
         1,
         {{"SPAWN", "3"}, {"THREAD", "2"}},
         {"Info: fIsSpawned is 1", "Info: SetThread 2. Now 2 threads."},
         [] {
             EXPECT_EQ(nChildren, 0);
             EXPECT_EQ(spawn_done, 1);
         }},
        {"memory commands succeed at once in the parent",
         0,
         {{"MEMSIZE", "4096"},
          {"SETPSTART", "0"},
          {"SETPEND", "4096"},
          {"VERIFYINCR", "4096"},
          {"VERIFYFF", "4096"},
          {"VERIFYNULL", "4096"},
          {"VERIFYCYCLE", "4096"},
          {"VERIFYRANDOM", "4096"}},
         {},
         [] {
             // The parent passes over these rows without a line, and MEMSIZE 4096 leaves nPages at
             // 0.
             EXPECT_EQ(nPages, 0);
             EXPECT_EQ(nErrors.load(), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szName);
        ResetGlobals();
        spawn_done = 1;
        nPagesize = 4096;
        // This must follow ResetGlobals(), which would undo it. The value selects whether the rows
        // run as parent or as spawned child.
        fIsSpawned = c.fChild;
        EXPECT_EQ(Parse(c.rows), c.lines);
        // check() reads the globals that this pass left, so it has to run before the next case
        // resets them.
        c.check();
    }
}

TEST_F(InterpTest, ImplicitSpawnInAChildMarksItDone)
{
    // A child's DoSpawn forks nothing, so the implicit spawn can be seen here safely.
    fIsSpawned = 1;
    // Asks for the implicit spawn that SetUp turned off.
    spawn_done = 0;
    // Two THREAD rows but a single "fIsSpawned is 1" line, ahead of both: the spawn happens once,
    // before the first row runs.
    auto out = Parse({{"THREAD", "2"}, {"THREAD", "3"}});
    EXPECT_EQ(out, (std::vector<std::string>{"Info: fIsSpawned is 1",
                                             "Info: SetThread 2. Now 2 threads.",
                                             "Info: SetThread 3. Now 3 threads."}));
    EXPECT_EQ(spawn_done, 1);

    // A table with a SPAWN row anywhere never spawns implicitly.
    spawn_done = 0;
    // The SPAWN row stands last, so the table must be searched before THREAD runs. The one spawn
    // line comes after THREAD's line and is the row's own, and spawn_done stays 0.
    out = Parse({{"THREAD", "2"}, {"SPAWN", "0"}});
    EXPECT_EQ(out, (std::vector<std::string>{"Info: SetThread 2. Now 2 threads.",
                                             "Info: fIsSpawned is 1"}));
    EXPECT_EQ(spawn_done, 0);

    // An empty table does nothing at all.
    nCmds = 0;
    EXPECT_TRUE(CaptureStdout([] { ParseCmds(); }).empty());
    EXPECT_EQ(spawn_done, 0);
}

TEST_F(InterpTest, ImplicitSpawnForksOneChildThatRunsTheRows)
{
    // The statement's process plays the parent: it forks child 0, which runs the
    // rows and ends at UNSPAWN with 236, while the parent passes over UNSPAWN.
    spawn_done = 0;
    Load({{"THREAD", "2"}, {"UNSPAWN", "0"}});
    // Status 236 is the return code -20 in 8 bits, 256 - 20. The second wait() must fail with
    // ECHILD, which proves that a single child was forked. The child's lines come before the
    // parent's last line because the parent prints it after the wait. 42 tells this success apart
    // from an exit inside ParseCmds.
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            ParseCmds();
            int nStatus = 0;
            const pid_t pid = wait(&nStatus);
            printf("parent spawn_done=%d nThreads=%d\n", spawn_done, nThreads);
            fflush(stdout);
            const bool fOk = pid > 0 && WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 236 &&
                             wait(&nStatus) < 0 && errno == ECHILD;
            exit(fOk ? 42 : 1);
        },
        testing::ExitedWithCode(42),
        "Info: Spawned child exiting\\.\n[0-9]+: Return code: -20\n(.|\n)*"
        "parent spawn_done=1 nThreads=2\n");
}

// nErrorsBefore comes last and has a default, so that just the cases that start with counted
// errors need to give it.
struct DeathCase {
    const char* szName;
    int fChild;
    Rows rows;
    int nStatus;
    std::vector<std::string> lines;   // the process's last lines, state line included
    long long nErrorsBefore = 0;
};

TEST_F(InterpTest, FailingRowsEndTheProcess)
{
    // An exit status keeps the low 8 bits of the return code: -21 gives 256 - 21 = 235, -17 gives
    // 239, -1 gives 255. PAGESIZE prints no return code and exits with the error count instead.
    // Where THREAD 5 follows the failing row, the state line still shows the old thread count, so
    // that row did not run.
    const std::vector<DeathCase> cases = {
        {"THREAD 257",
         0,
         {{"THREAD", "257"}, {"THREAD", "5"}},
         235,
         {"Error: SetThread 257. Now 1 threads.", "Error: SetThread to 257. Exiting.",
          "<pid>: Return code: -21", "state nErrors=0 nThreads=1"}},
        {"THREAD -1 after THREAD 4",
         1,
         {{"THREAD", "4"}, {"THREAD", "-1"}},
         235,
         {"Info: SetThread 4. Now 4 threads.", "Error: SetThread -1. Now 4 threads.",
          "Error: SetThread to -1. Exiting.", "<pid>: Return code: -21",
          "state nErrors=0 nThreads=4"}},
        {"SETWSN 0",
         0,
         {{"SETWSN", "0"}},
         239,
         {"Error: SetWSNumber 0. Max is 256. Now -1", "Error: exiting", "<pid>: Return code: -17",
          "state nErrors=0 nThreads=1"}},
        {"SETWSN 257",
         1,
         {{"SETWSN", "8"}, {"SETWSN", "257"}},
         239,
         {"Info: SetWSNumber 8.", "Error: SetWSNumber 257. Max is 256. Now 8", "Error: exiting",
          "<pid>: Return code: -17", "state nErrors=0 nThreads=1"}},
        {"SETWSALPHA 0",
         0,
         {{"SETWSALPHA", "0"}},
         238,
         {"Error: SetWSAlpha 0. Now -1", "Error: exiting", "<pid>: Return code: -18",
          "state nErrors=0 nThreads=1"}},
        {"SETWSALPHA 101",
         1,
         {{"SETWSALPHA", "101"}},
         238,
         {"Error: SetWSAlpha 101. Now -1", "Error: exiting", "<pid>: Return code: -18",
          "state nErrors=0 nThreads=1"}},
        {"MLOCK -1 counts an error",
         0,
         {{"MLOCK", "-1"}, {"THREAD", "5"}},
         255,
         {"Error: MemSize invalid mlock range [0, -1]", "<pid>: Return code: -1",
          "state nErrors=1 nThreads=1"}},
        {"SPAWN -1",
         0,
         {{"SPAWN", "-1"}},
         237,
         {"Error: Spawn -1", "Error: Spawning. Exiting.", "<pid>: Return code: -19",
          "state nErrors=0 nThreads=1"}},
        {"UNSPAWN in a child",
         1,
         {{"THREAD", "2"}, {"UNSPAWN", "0"}, {"THREAD", "5"}},
         236,
         {"Info: SetThread 2. Now 2 threads.", "Info: Spawned child exiting.",
          "<pid>: Return code: -20", "state nErrors=0 nThreads=2"}},
        {"PAGESIZE 0 with no error exits 0",
         0,
         {{"PAGESIZE", "0"}, {"THREAD", "5"}},
         0,
         {"Error: Pagesize 0 KB. Exiting.", "state nErrors=0 nThreads=1"}},
        {"PAGESIZE 0 in a child",
         1,
         {{"PAGESIZE", "0"}},
         0,
         {"Error: Pagesize 0 KB. Exiting.", "state nErrors=0 nThreads=1"}},
        {"PAGESIZE -4 exits with the error count",
         0,
         {{"PAGESIZE", "-4"}},
         3,
         {"Error: Pagesize -4 KB. Exiting.", "state nErrors=3 nThreads=1"},
         3},
        // A count of 256 would read as 0, success, in the low 8 bits of a status.
        {"PAGESIZE 0 never exits 0 with errors counted",
         1,
         {{"PAGESIZE", "0"}},
         255,
         {"Error: Pagesize 0 KB. Exiting.", "state nErrors=256 nThreads=1"},
         256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szName);
        ResetGlobals();
        spawn_done = 1;
        fIsSpawned = c.fChild;
        // The death test's process starts with the globals as they are set here. What it changes
        // stays in that process, so the state can be seen only through the line printed at exit.
        nErrors = c.nErrorsBefore;
        Load(c.rows);
        // ExitedWithCode also demands a normal exit; a crash by a signal fails the case whatever
        // it printed.
        EXPECT_EXIT(ParseToStderr(), testing::ExitedWithCode(c.nStatus), LinesRegex(c.lines));
    }
}

TEST_F(InterpTest, WorkerCommandsFailWhenAWorkerCannotStart)
{
    struct WorkerCase {
        const char* szKey;
        int nStatus;
        std::string mode;
        std::string line;   // the interpreter's failure line
        std::string rcLine;
    };
    // The five WRITE commands have a code each, -3 to -7, which gives the statuses 253 to 249.
    // WSTOUCH and SEQTOUCH share -16, status 240, so only the case name tells them apart.
    const WorkerCase cases[] = {
        {"WRITERANDOM", 253, "WRITE", "Error: Write WRITERANDOM. Exiting", "<pid>: Return code: -3"},
        {"WRITECYCLE", 252, "WRITE", "Error: Write WRITECYCLE. Exiting", "<pid>: Return code: -4"},
        {"WRITEFF", 251, "WRITE", "Error: Write WRITEFF. Exiting", "<pid>: Return code: -5"},
        {"WRITENULL", 250, "WRITE", "Error: Write WRITENULL. Exiting", "<pid>: Return code: -6"},
        {"WRITEINCR", 249, "WRITE", "Error: Write WRITEINCR. Exiting", "<pid>: Return code: -7"},
        {"WSTOUCH", 240, "TOUCH", "Error: exiting", "<pid>: Return code: -16"},
        {"SEQTOUCH", 240, "TOUCH", "Error: exiting", "<pid>: Return code: -16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szKey);
        ResetGlobals();
        spawn_done = 1;
        // A reset leaves nWS at -1, outside the 1 to 256 that SetWSNumber accepts.
        nWS = 1;
        Load({{c.szKey, "4"}});
        // The refusal is set inside the statement, so it is used up in the dying process and the
        // test process keeps its 0. One refusal is enough, since nThreads is 1. The state line
        // shows that these failures add nothing to nErrors.
        EXPECT_EXIT(
            {
                nFailThreadStarts = 1;
                ParseToStderr();
            },
            testing::ExitedWithCode(c.nStatus),
            LinesRegex({"Error: <pid>: Unable to create worker thread for " + c.mode, c.line,
                        c.rcLine, "state nErrors=0 nThreads=1"}));
    }

    // A failed PAGESIZE counts one error and exits with the count, without a return code.
    ResetGlobals();
    spawn_done = 1;
    // 8 KB passes the check that stops 0 and -4, so the exit comes from the refused worker and not
    // from the value.
    Load({{"PAGESIZE", "8"}});
    EXPECT_EXIT(
        {
            nFailThreadStarts = 1;
            ParseToStderr();
        },
        testing::ExitedWithCode(1),
        LinesRegex({"Error: <pid>: Unable to create worker thread for PAGESIZE", "Error: exiting",
                    "state nErrors=1 nThreads=1"}));
}

TEST_F(InterpTest, WorkerCommandsGoOnWhenEveryWorkerStarts)
{
    // Nothing is refused here, so real workers start and finish within the test process.
    for (const char* szKey : {"WRITEINCR", "WRITENULL", "WSTOUCH", "SEQTOUCH"}) {
        SCOPED_TRACE(szKey);
        ResetGlobals();
        spawn_done = 1;
        nWS = 1;
        const auto out = Parse({{szKey, "0"}, {"THREAD", "2"}});
        // back() on an empty vector is undefined, so the test has to stop here if nothing was
        // printed.
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back(), "Info: SetThread 2. Now 2 threads.");
        // rfind with position 0 looks at the start of the line alone: it gives 0 for a line that
        // begins with "Error" and npos for one that merely contains the word.
        for (const auto& line : out)
            EXPECT_NE(line.rfind("Error", 0), 0u) << line;
    }
}

TEST_F(InterpTest, ReturnCodeLineGoesThroughTheInfoLog)
{
    // Only the return-code line reaches the info log; the setter's lines do not.
    Load({{"THREAD", "1"}, {"THREAD", "257"}});
    // The log is opened inside the statement, so it belongs to the dying process. tmpfile() opens
    // it for writing and reading, which DumpStateAtExit needs to print it back. "log[" directly
    // followed by the return-code line, then "]", shows that the log holds that one line.
    EXPECT_EXIT(
        {
            logInfo = 1;
            fpInfoLog = tmpfile();
            ParseToStderr();
        },
        testing::ExitedWithCode(235),
        LinesRegex({"Info: SetThread 1. Now 1 threads.", "Error: SetThread 257. Now 1 threads.",
                    "Error: SetThread to 257. Exiting.", "<pid>: Return code: -21",
                    "state nErrors=0 nThreads=1", "log[<pid>: Return code: -21", "]"}));
}

}  // namespace
