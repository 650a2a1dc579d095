// The command line of the binary: options, operands, refusals, the run time, the
// exit statuses a shell sees, --help, --version and --max-errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/RunTool.h"

namespace {

// Runs the pagestress binary as a separate process with chosen arguments and compares its exit
// status, standard output and standard error with expected text. A test either fills a ToolOptions
// and calls RunTool, or hands script text, options and operands to RunScript; both give back a
// ToolResult whose lines are counted or compared as a whole. Most tests walk a table of cases, and
// SCOPED_TRACE names the row when a check fails. The tests share just two constants and one helper
// and pass no state on, so they can run in any order. The expected strings repeat the tool's
// wording exactly, so a changed message has to change here too.
const std::string kUsage = std::string("Info: Usage ") + PAGESTRESS_BIN +
                           " [-L default lpage support] [-x] [-r] [-t] [-f filebacksize] "
                           "<cmd-filename> [time to run (seconds) 0=once]";
// The parent's closing line, told from a child's by fIsSpawned = 0 and nChildID = -1. It is
// expected even when the script file cannot be opened, so its presence does not mean success.
const std::string kParentDone = "Info: Completed. fIsSpawned = 0 nChildID = -1";

// Builds the start line from the run time as the tool echoes it, so a negative value stays
// negative. The page size is read in the test process, which matches because both processes run on
// the same machine.
std::string ExecutingLine(int tRunTime)
{
    return "Info: Executing script for " + std::to_string(tRunTime) +
           " seconds (0 means 1 iteration). Current pagesize = " +
           std::to_string(getpagesize()) + " bytes";
}

TEST(CommandLineTest, NoOperandPrintsTheUsageLine)
{
    ToolOptions opt;
    opt.noScript = true;
    const ToolResult res = RunTool(opt);
    // An exit status keeps only the low 8 bits, so an exit value of -1 arrives here as 255.
    EXPECT_EQ(255, res.status);
    // Comparing the whole vector also proves that nothing else was printed. The line contains
    // PAGESTRESS_BIN, so the tool has to show the path it was started with.
    EXPECT_EQ(std::vector<std::string>{kUsage}, res.out);
    EXPECT_TRUE(res.err.empty());
}

TEST(CommandLineTest, UnknownOptionsAndMissingValuesAreRefusedOnStandardError)
{
    // -q is unknown, and -f, -d, -t and -x each lack their value. In the last row a valid -r comes
    // first and a script name last, yet -Z still stops the run.
    const std::vector<std::vector<std::string>> kArgs = {
        {"-q"}, {"-f"}, {"-d"}, {"-t"}, {"-x"}, {"-r", "-Z", "script.txt"},
    };
    for (const auto& args : kArgs) {
        SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
        ToolOptions opt;
        opt.noScript = true;
        opt.options = args;
        const ToolResult res = RunTool(opt);
        EXPECT_EQ(255, res.status);
        EXPECT_EQ(1, res.CountErr("Invalid option 63...."));
        EXPECT_EQ(2u, res.err.size()) << "the parser's own diagnostic, then ours";
        EXPECT_TRUE(res.out.empty()) << res.outText;
    }
}

// -t takes "script.txt" as its value, so "30" becomes the script and there is no
// run time.
TEST(CommandLineTest, AValueOptionTakesTheNextArgument)
{
    ToolOptions opt;
    opt.noScript = true;
    opt.options = {"-t", "script.txt", "30"};
    const ToolResult res = RunTool(opt);
    // The captured output is already in res, so the log files that -t asks for can go before the
    // checks.
    res.RemoveLogs();
    EXPECT_EQ(255, res.status);
    // The run time shown is 0 because no operand is left after "30".
    EXPECT_EQ(1, res.Count(ExecutingLine(0)));
    EXPECT_EQ(1, res.Count("Error: Can't open cmd file 30. No such file or directory."));
    EXPECT_EQ(0, res.CountPrefix("Info: Global cycle"));
    EXPECT_EQ(1, res.Count(kParentDone));
}

// -f with -L is refused before anything is set up; -f -1 means no -f at all.
TEST(CommandLineTest, FileBackingWithLargePagesIsRefused)
{
    struct Case {
        const char* szSize;
        bool fRefused;
    };
    // A size of 0 counts as a request for file backing and is refused like 5; of these values only
    // -1 gets past the check.
    const Case kCases[] = {{"5", true}, {"0", true}, {"-1", false}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string("-f ") + c.szSize);
        ToolOptions opt;
        opt.script = "WAIT 0\n";
        opt.options = {"-f", c.szSize, "-L"};
        // Without CAP_SYS_ADMIN the mount cannot succeed, so an accepted -L stops at
        // its own set-up and never raises the huge page count.
        opt.prefix = {"setpriv", "--inh-caps=-all", "--bounding-set=-all", "--"};
        const ToolResult res = RunTool(opt);
        // Refused and accepted rows both end with 255, so the status cannot tell them apart; the
        // messages below do.
        EXPECT_EQ(255, res.status);
        const int nRefused = res.Count("Error: Can't have filebacked mmap on native fs and hugetlbfs.");
        if (c.fRefused) {
            // The refusal must be the whole output: any line from a set-up step before it would
            // break the equality.
            EXPECT_EQ(std::vector<std::string>{"Error: Can't have filebacked mmap on native fs and hugetlbfs."},
                      res.out);
        } else {
            EXPECT_EQ(0, nRefused);
            // Adding the two counts accepts either failure message, but requires exactly one of
            // them in total.
            EXPECT_EQ(1, res.Count("Error: Can't get large page size") +
                             res.CountPrefix("Error: Configuring default hugefs fail: "))
                << res.outText;
        }
    }
}

// Options that need no memory work leave a plain run unchanged.
TEST(CommandLineTest, FileBackingOptionsAloneAreAccepted)
{
    // The directory need not exist, since a script with nothing but WAIT 0 never asks for a pool.
    const std::vector<std::vector<std::string>> kOptions = {{"-d", "/nonexistent"}, {"-f", "-1"}, {"-f", "8"}};
    for (const auto& options : kOptions) {
        SCOPED_TRACE(options[0] + " " + options[1]);
        const ToolResult res = RunScript("WAIT 0\n", options);
        EXPECT_EQ(0, res.status);
        EXPECT_EQ(1, res.Count("Info: Global cycle #0"));
        // The single WAIT row gives this line twice, although the run has one cycle and one child.
        EXPECT_EQ(2, res.Count("Info: Wait 0 seconds."));
        EXPECT_EQ(1, res.Count("Info: Completed. fIsSpawned = 1 nChildID = 0"));
        EXPECT_EQ(1, res.Count(kParentDone));
    }
}

// --help prints the usage and every option, --version the version: on standard output,
// status 0, nothing run.
TEST(CommandLineTest, HelpAndVersion)
{
    // One element per output line, compared in order and to the space. Neighbouring literals
    // without a comma join into one element, so a forgotten comma merges two help lines and the
    // comparison fails.
    const std::vector<std::string> kHelp = {
        "Usage: pagestress [options] <cmd-filename> [time to run (seconds) 0=once]",
        "Options come before the script file; everything after it is an operand.",
        "  -f size            Pool backed by the file <directory>/file.<pid> (size in KB; -1: no "
        "file)",
        "  -d directory       Directory of the native backing file (default /temp)",
        "  -r                 Access-rate log /tmp/<pid>.access_rate.out per process",
        "  -t value           Access-time log /tmp/<pid>.access_time.out per process (the value "
        "is ignored)",
        "  -x value           Info log /tmp/<pid>.long_info.out (the value is ignored)",
        "  -L                 Pool of large pages on hugetlbfs, mounted at /mnt/hugefs",
        "  --max-errors N     A checker reports up to N bad pages, then a summary",
        "  --summary FILE     Write the JSON run summary to FILE at the end of the run",
        "  --metrics FILE     Write the run's metrics to FILE at its end (Prometheus text format)",
        "  --metrics-label TEXT Label the metrics profile=\"TEXT\" (default: the script's file "
        "name)",
        "  --seed N           Seed the generators with N (each child with N + its index)",
        "  --log-dir DIR      Write the logs into DIR instead of /tmp",
        "  --hugefs-dir DIR   Pool of large pages on the hugetlbfs mounted at DIR (as -L)",
        "  --mce-early        Children ask for early warning of memory errors on pages not yet touched",
        "  --dimm-map FILE    Name bad pages' DIMMs from FILE: lines <first>-<last> <label>",
        "  --retire           At the end, ask the kernel to take each bad page out (soft offline)",
        "  --help             Print this help and exit",
        "  --version          Print the version and exit",
    };
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> out;
    };
    // In the second row the bad value "x" would give status 255 if it were read, so status 0 shows
    // that parsing stopped at --help. "--vers" works only while no other long option starts with
    // those letters.
    const Case kCases[] = {
        {{"--help"}, kHelp},
        {{"-r", "--help", "--max-errors", "x"}, kHelp},  // it acts where it stands
        {{"--version"}, {std::string("pagestress ") + PAGESTRESS_VERSION}},
        {{"--vers"}, {std::string("pagestress ") + PAGESTRESS_VERSION}},  // a unique prefix
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.options.front());
        ToolOptions opt;
        opt.noScript = true;
        opt.options = c.options;
        const ToolResult res = RunTool(opt);
        EXPECT_EQ(0, res.status);
        EXPECT_EQ(c.out, res.out);
        EXPECT_TRUE(res.err.empty()) << res.errText;
    }
}

// --max-errors takes a whole number of at least 1, --seed one from 0 to 4294967295;
// anything else is refused with its own line and the parser's code, as a bad short
// option is.
TEST(CommandLineTest, NumericLongOptionValuesAreChecked)
{
    struct Case {
        std::vector<std::string> options;
        std::string errLine;  // before "Invalid option 63...."
    };
    // 4294967296 is one above the largest seed, and "4x" and "12ab" show that trailing characters
    // are not ignored. "-1" after --seed is taken as its value, not as an option. The last two
    // rows expect the parser's own message, which starts with the program's path.
    const Case kCases[] = {
        {{"--max-errors", "0"}, "Error: --max-errors needs a whole number of at least 1, not '0'"},
        {{"--max-errors=-3"}, "Error: --max-errors needs a whole number of at least 1, not '-3'"},
        {{"--max-errors", "4x"}, "Error: --max-errors needs a whole number of at least 1, not '4x'"},
        {{"--max-errors", ""}, "Error: --max-errors needs a whole number of at least 1, not ''"},
        {{"--seed", "-1"}, "Error: --seed needs a whole number from 0 to 4294967295, not '-1'"},
        {{"--seed=4294967296"},
         "Error: --seed needs a whole number from 0 to 4294967295, not '4294967296'"},
        {{"--seed", "12ab"}, "Error: --seed needs a whole number from 0 to 4294967295, not '12ab'"},
        {{"--max-errors"}, std::string(PAGESTRESS_BIN) + ": option '--max-errors' requires an "
                                                         "argument"},
        {{"--no-such-option"}, std::string(PAGESTRESS_BIN) + ": unrecognized option "
                                                             "'--no-such-option'"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.options.front());
        ToolOptions opt;
        opt.noScript = true;
        opt.options = c.options;
        const ToolResult res = RunTool(opt);
        EXPECT_EQ(255, res.status);
        // The extra parentheses are needed because the preprocessor does not treat braces as
        // grouping and would split the macro's arguments at the comma inside them. The order
        // matters as well: the specific line first, then the general one.
        EXPECT_EQ((std::vector<std::string>{c.errLine, "Invalid option 63...."}), res.err);
        EXPECT_TRUE(res.out.empty()) << res.outText;
    }
}

// A long option after the script file is an operand like any other: the script runs.
TEST(CommandLineTest, LongOptionsAfterTheScriptAreOperands)
{
    // The same kind of word stands on both sides of the script: --max-errors 3 before it is parsed
    // as an option, --help after it is not.
    const ToolResult res = RunScript("", {"--max-errors", "3"}, {"--help"});
    EXPECT_EQ(0, res.status);
    EXPECT_EQ(1, res.Count(ExecutingLine(0)));
    // "Usage:" begins the help text; the usage line for a missing operand begins with "Info: " and
    // would not be counted here.
    EXPECT_EQ(0, res.CountPrefix("Usage:"));
    EXPECT_EQ(1, res.Count(kParentDone));
}

// A missing, zero, negative or non-numeric run time gives exactly one cycle.
TEST(CommandLineTest, RunTimeWithoutPositiveValueRunsOneCycle)
{
    struct Case {
        std::vector<std::string> operands;
        int tShown;
    };
    // -3 is echoed as given although it runs one cycle like 0, while "abc" is shown as 0. In the
    // last row the 7 has no effect, because only the first operand after the script is the run
    // time.
    const Case kCases[] = {{{}, 0}, {{"0"}, 0}, {{"-3"}, -3}, {{"abc"}, 0}, {{"0", "7"}, 0}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.operands.empty() ? "none" : c.operands[0]);
        const ToolResult res = RunScript("", {}, c.operands);   // no rows: no child
        EXPECT_EQ(0, res.status);
        EXPECT_EQ(1, res.Count(ExecutingLine(c.tShown)));
        EXPECT_EQ(1, res.Count("Info: Global cycle #0"));
        // Cycle #0 seen once and cycle #1 not at all together prove that exactly one cycle ran.
        EXPECT_EQ(0, res.Count("Info: Global cycle #1"));
        EXPECT_EQ(1, res.Count(kParentDone));
    }
}

// The status as a shell sees it, for each way a run ends.
TEST(CommandLineTest, ExitStatusesAsAShellSeesThem)
{
    struct Case {
        const char* szScript;   // in tests/e2e/scripts
        std::vector<std::string> options;
        const char* szStatus;
    };
    // A negative return value v from -255 to -1 reaches the shell as 256 + v, so -2 would show as
    // 254. The first and last rows use the same script, so the change from 0 to 255 comes from -q
    // alone.
    const Case kCases[] = {
        {"wait-zero.txt", {}, "status 0"},
        {"thread-too-many.txt", {}, "status 235"},
        {"spawn-negative.txt", {}, "status 237"},
        {"unspawn-last.txt", {}, "status 0"},
        {"child-memsize-fails.txt", {}, "status 254"},
        {"wait-zero.txt", {"-q"}, "status 255"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.szScript);
        ToolOptions opt;
        opt.scriptPath = ScriptFile(c.szScript);
        opt.options = c.options;
        // The word after the -c text becomes $0, so "$@" expands to exactly the tool's command
        // line with its quoting intact. The echo must follow directly, since $? holds the status
        // of the latest command.
        opt.prefix = {"/bin/sh", "-c", "\"$@\"; echo \"status $?\"", "sh"};
        const ToolResult res = RunTool(opt);
        // This is the status of the shell, whose last command is the echo, so it is 0 even when
        // the tool fails; the tool's own status is in the echoed line.
        EXPECT_EQ(0, res.status);
        EXPECT_EQ(1, res.Count(c.szStatus)) << res.outText;
    }
}

}  // namespace
