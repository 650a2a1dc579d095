// The run's two output files, the summary and the metrics, are checked alike: at start-up
// the same paths are refused for the same reasons, each with its own line; at the end a
// path that has become one the run must not write is said, nothing is written through it,
// and a run that would have ended with 0 ends with 1, which the other file then records.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/Globals.h"
#include "common/Options.h"
#include "summary/Summary.h"
#include "support/Capture.h"
#include "support/Guards.h"
#include "support/SummaryRun.h"

namespace {

namespace fs = std::filesystem;

// One path the run must not replace, made in dir by make; szWhy is the reason given.
struct RefusedPath {
    const char* szName;
    const char* szWhy;
    bool fRoot; // making it needs root
    bool (*make)(const std::string& path);
};

const RefusedPath kRefused[] = {
    {"a symbolic link", "it is a symbolic link", false,
     [](const std::string& path) { return symlink("/etc/hostname", path.c_str()) == 0; }},
    {"a directory", "it is not a regular file", false,
     [](const std::string& path) { return mkdir(path.c_str(), 0755) == 0; }},
    {"a file of another user", "it is a file of another user (uid 65534)", true,
     [](const std::string& path) {
         return WriteFile(path, "theirs\n") && chown(path.c_str(), 65534, 65534) == 0;
     }},
    {"a path in a directory that does not exist", "its directory does not exist", false,
     [](const std::string&) { return true; }},
};

// The path of case c in dir: below a missing directory for the last case.
std::string PathIn(const std::string& dir, const RefusedPath& c)
{
    return c.szWhy == std::string("its directory does not exist") ? dir + "/none/out"
                                                                  : dir + "/out";
}

TEST(OutputPathTest, SummaryAndMetricsRefuseTheSamePathsAtStartUp)
{
    char szArg0[] = "pagestress";
    char* argv[] = {szArg0, nullptr};
    for (const RefusedPath& c : kRefused) {
        SCOPED_TRACE(c.szName);
        if (c.fRoot && geteuid() != 0)
            continue; // giving a file to another user needs root
        ScratchDir dir;
        ASSERT_FALSE(dir.path.empty());
        const std::string path = PathIn(dir.path, c);
        ASSERT_TRUE(c.make(path));
        for (const bool fSummary : {true, false}) {
            ResetGlobals();
            (fSummary ? szSummaryFile : szMetricsFile) = path.c_str();
            const std::string line = std::string("Error: Can't write the ") +
                                     (fSummary ? "summary " : "metrics ") + path + ": " + c.szWhy +
                                     ".";
            EXPECT_EQ(CaptureStdout([&] { EXPECT_EQ(SummaryBegin(1, argv, "gate.txt", 0), -1); }),
                      std::vector<std::string>{line})
                << (fSummary ? "--summary" : "--metrics");
        }
    }
    ResetGlobals();
}

// What becomes of the outputs of one run at its end.
struct EndCase {
    const char* szName;
    int nStatus;         // the status the run would end with
    bool fSummaryLost;   // a directory is put at the summary's path during the run
    bool fMetricsLost;   // the metrics' directory is removed during the run
    int nExit;           // the status it ends with
    const char* szLines; // what it prints (a pattern)
};

TEST(OutputPathTest, OutputLostAtTheEndFailsARunThatPassed)
{
    const EndCase kCases[] = {
        {"both written", 0, false, false, 0, "^$"},
        {"summary lost", 0, true, false, 1,
         "^Error: Can't write the summary [^ ]+/run.json: it is not a regular file\\.\n$"},
        {"metrics lost", 0, false, true, 1,
         "^Error: Can't write the metrics [^ ]+/run.prom: its directory does not exist\\.\n$"},
        {"a failed run keeps its own status", 247, true, false, 247,
         "^Error: Can't write the summary [^ ]+: it is not a regular file\\.\n$"},
    };
    testing::FLAGS_gtest_death_test_style = "fast";
    char szArg0[] = "pagestress";
    char* argv[] = {szArg0, nullptr};
    for (const EndCase& c : kCases) {
        SCOPED_TRACE(c.szName);
        ScratchDir dir;
        ASSERT_FALSE(dir.path.empty());
        const std::string summary = dir.path + "/run.json";
        const std::string metricsDir = dir.path + "/textfiles";
        const std::string metrics = metricsDir + "/run.prom";
        ASSERT_EQ(mkdir(metricsDir.c_str(), 0755), 0);
        EXPECT_EXIT(
            {
                dup2(STDERR_FILENO, STDOUT_FILENO);
                ResetGlobals();
                szSummaryFile = summary.c_str();
                szMetricsFile = metrics.c_str();
                if (SummaryBegin(1, argv, "gate.txt", 0) != 0)
                    _exit(100);
                if (c.fSummaryLost)
                    (void)mkdir(summary.c_str(), 0755);
                if (c.fMetricsLost)
                    (void)rmdir(metricsDir.c_str());
                const int nExit = SummaryWrite(c.nStatus, 0);
                fflush(nullptr);
                _exit(nExit);
            },
            testing::ExitedWithCode(c.nExit), c.szLines);
        // The file that was written records the status the run ended with.
        if (!c.fSummaryLost) {
            const nlohmann::json doc = ReadJson(summary);
            ASSERT_TRUE(doc.is_object()) << ReadFile(summary);
            EXPECT_EQ(doc["exit_status"], c.nExit);
            EXPECT_EQ(doc["verdict"], c.nExit == 0 ? "pass" : "error");
        }
        if (!c.fMetricsLost) {
            const std::string text = ReadFile(metrics);
            EXPECT_NE(text.find("\npagestress_run_exit_status{profile=\"gate.txt\"} " +
                                std::to_string(c.nExit) + "\n"),
                      std::string::npos)
                << text;
            EXPECT_NE(text.find(std::string("\npagestress_run_success{profile=\"gate.txt\"} ") +
                                (c.nExit == 0 ? "1" : "0") + "\n"),
                      std::string::npos)
                << text;
        }
        if (c.fSummaryLost) // nothing was written into what is at the path now
            EXPECT_TRUE(fs::is_directory(summary) && fs::is_empty(summary));
    }
}

} // namespace
