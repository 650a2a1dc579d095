// The command line of the binary: options, operands, refusals, the run time and the
// exit statuses a shell sees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/RunTool.h"

namespace {

const std::string kUsage = std::string("Info: Usage ") + PAGESTRESS_BIN +
                           " [-L default lpage support] [-x] [-r] [-t] [-f filebacksize] "
                           "<cmd-filename> [time to run (seconds) 0=once]";
const std::string kParentDone = "Info: Completed. fIsSpawned = 0 nChildID = -1";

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
    EXPECT_EQ(255, res.status);
    EXPECT_EQ(std::vector<std::string>{kUsage}, res.out);
    EXPECT_TRUE(res.err.empty());
}

TEST(CommandLineTest, UnknownOptionsAndMissingValuesAreRefusedOnStandardError)
{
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
    res.RemoveLogs();
    EXPECT_EQ(255, res.status);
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
        EXPECT_EQ(255, res.status);
        const int nRefused = res.Count("Error: Can't have filebacked mmap on native fs and hugetlbfs.");
        if (c.fRefused) {
            EXPECT_EQ(std::vector<std::string>{"Error: Can't have filebacked mmap on native fs and hugetlbfs."},
                      res.out);
        } else {
            EXPECT_EQ(0, nRefused);
            EXPECT_EQ(1, res.Count("Error: Can't get large page size") +
                             res.Count("Error: Configuring default hugefs fail"))
                << res.outText;
        }
    }
}

// Options that need no memory work leave a plain run unchanged.
TEST(CommandLineTest, FileBackingOptionsAloneAreAccepted)
{
    const std::vector<std::vector<std::string>> kOptions = {{"-d", "/nonexistent"}, {"-f", "-1"}, {"-f", "8"}};
    for (const auto& options : kOptions) {
        SCOPED_TRACE(options[0] + " " + options[1]);
        const ToolResult res = RunScript("WAIT 0\n", options);
        EXPECT_EQ(0, res.status);
        EXPECT_EQ(1, res.Count("Info: Global cycle #0"));
        EXPECT_EQ(2, res.Count("Info: Wait 0 seconds."));
        EXPECT_EQ(1, res.Count("Info: Completed. fIsSpawned = 1 nChildID = 0"));
        EXPECT_EQ(1, res.Count(kParentDone));
    }
}

// A missing, zero, negative or non-numeric run time gives exactly one cycle.
TEST(CommandLineTest, RunTimeWithoutPositiveValueRunsOneCycle)
{
    struct Case {
        std::vector<std::string> operands;
        int tShown;
    };
    const Case kCases[] = {{{}, 0}, {{"0"}, 0}, {{"-3"}, -3}, {{"abc"}, 0}, {{"0", "7"}, 0}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.operands.empty() ? "none" : c.operands[0]);
        const ToolResult res = RunScript("", {}, c.operands);   // no rows: no child
        EXPECT_EQ(0, res.status);
        EXPECT_EQ(1, res.Count(ExecutingLine(c.tShown)));
        EXPECT_EQ(1, res.Count("Info: Global cycle #0"));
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
        opt.prefix = {"/bin/sh", "-c", "\"$@\"; echo \"status $?\"", "sh"};
        const ToolResult res = RunTool(opt);
        EXPECT_EQ(0, res.status);
        EXPECT_EQ(1, res.Count(c.szStatus)) << res.outText;
    }
}

}  // namespace
