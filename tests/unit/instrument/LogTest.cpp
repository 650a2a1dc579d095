// LogPrintf and the info log: the 255-character cut (4095 for LogPrintfLong), text
// printed as text, whole messages from many threads and processes, and InitLogInfo's
// file, lines and exits.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/Globals.h"
#include "common/Options.h"
#include "common/ProcState.h"
#include "instrument/Log.h"
#include "support/Capture.h"
#include "support/Guards.h"

namespace {

// Exercises the log printer through two shared globals, the stream fpInfoLog and the flag logInfo,
// comparing captured stdout with what reached the log. Most tests call UseTempLog, print inside a
// capture and read back with LogText. The InitLogInfo tests use the real file in /tmp, whose name
// carries the process id. The fixture closes the stream before and after each test, so no test
// inherits an open log. The tests with many writers compare lines as multisets, because the order
// between writers is not fixed.
std::string InfoLogPath()
{
    return "/tmp/" + std::to_string(getpid()) + ".long_info.out";
}

class LogTest : public testing::Test {
protected:
    void SetUp() override
    {
        ResetGlobals();
        CloseLog();
    }
    void TearDown() override
    {
        CloseLog();
        unlink(InfoLogPath().c_str());
    }

    static void CloseLog()
    {
        if (fpInfoLog != nullptr)
            fclose(fpInfoLog);
        // CloseLog runs several times per test; the null keeps the next call from closing the same
        // stream twice.
        fpInfoLog = nullptr;
    }

    // Points the info log at a fresh temporary file and turns it on.
    static void UseTempLog()
    {
        fpInfoLog = tmpfile();
        ASSERT_NE(fpInfoLog, nullptr);
        logInfo = 1;
    }

    // Everything written into the info log so far.
    static std::string LogText()
    {
        fflush(fpInfoLog);
        std::string text;
        rewind(fpInfoLog);
        // c is an int so that EOF stays distinct from a byte of value 255. Reading to the end also
        // leaves the position there, so later messages are appended.
        for (int c = getc(fpInfoLog); c != EOF; c = getc(fpInfoLog))
            text += static_cast<char>(c);
        return text;
    }
};

struct MessageCase {
    const char* szName;
    std::function<void()> print;
    std::string text;   // what stdout (and the log) must receive
};

TEST_F(LogTest, FormatsCutsAndPrintsAsText)
{
    const std::string s254(254, 'a');
    const std::string s300(300, 'b');
    // The lambdas hold s254 and s300 by reference, so both strings must outlive this table.
    const std::vector<MessageCase> cases = {
        {"plain line", [] { LogPrintf("Info: %d: MemSize unchanged at %lld KB\n", 7, 64LL); },
         "Info: 7: MemSize unchanged at 64 KB\n"},
        {"255 characters come out whole", [&] { LogPrintf("%s\n", s254.c_str()); }, s254 + "\n"},
        {"300 characters are cut to 255 without newline",
         [&] {
             // The message is 301 characters with its newline. The cut keeps 255 and loses the
             // newline, so "next" follows on the same line.
             LogPrintf("%s\n", s300.c_str());
             LogPrintf("next\n");
         },
         s300.substr(0, 255) + "next\n"},
        {"a percent sign in an argument stays literal",
         [] { LogPrintf("Error: Write %s. Exiting\n", "W%sX%d%n%%"); },
         "Error: Write W%sX%d%n%%. Exiting\n"},
        {"a percent sign in the format", [] { LogPrintf("Info: SetWSAlpha %d%%\n", 5); },
         "Info: SetWSAlpha 5%\n"},
        {"empty message", [] { LogPrintf("%s", ""); }, ""},
        {"the long variant prints 300 characters whole",
         [&] { LogPrintfLong("%s\n", s300.c_str()); }, s300 + "\n"},
        {"the long variant cuts after 4095 characters",
         [] {
             LogPrintfLong("%s\n", std::string(5000, 'c').c_str());
             LogPrintfLong("next %d%%\n", 5);
         },
         std::string(4095, 'c') + "next 5%\n"},
    };
    for (const bool fLog : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.szName) + (fLog ? " with the info log" : ""));
            // Each case starts with no stream and the flag off; otherwise text from the case
            // before would still be in the log.
            CloseLog();
            logInfo = 0;
            if (fLog)
                UseTempLog();
            EXPECT_EQ(CaptureStdoutText(c.print), c.text);
            if (fLog)
                EXPECT_EQ(LogText(), c.text);
        }
    }
}

TEST_F(LogTest, LogFlagWithoutAnOpenLogOnlyPrints)
{
    logInfo = 1;
    EXPECT_EQ(CaptureStdoutText([] { LogPrintf("Info: %d: x\n", 1); }), "Info: 1: x\n");
}

TEST_F(LogTest, LogIsWrittenOnlyWithTheFlag)
{
    UseTempLog();
    // UseTempLog has just set the flag. Clearing it leaves an open stream with logging off, the
    // state under test.
    logInfo = 0;
    EXPECT_EQ(CaptureStdoutText([] { LogPrintf("Info: quiet\n"); }), "Info: quiet\n");
    EXPECT_EQ(LogText(), "");
}

TEST_F(LogTest, LogCopyIsFlushedAtOnce)
{
    UseTempLog();
    (void)CaptureStdoutText([] { LogPrintf("Info: %d: now\n", 3); });
    // Read through a second descriptor: nothing may wait in the stream's buffer.
    const std::string path = "/proc/self/fd/" + std::to_string(fileno(fpInfoLog));
    // LogText would not do here, since its own fflush would hide a missing one. Opening the /proc
    // path gives a separate read position starting at 0.
    EXPECT_EQ(ReadFile(path), "Info: 3: now\n");
}

// Lines of the form "Info: <t>: <i> xxx...x" of a fixed length, one per call.
std::string ThreadLine(int t, int i)
{
    // The longest line used, "Info: 7: 299 " plus 150 x, is 163 characters: it fits this buffer
    // and, with its newline, stays below the 255 cut.
    char szLine[256];
    snprintf(szLine, sizeof szLine, "Info: %d: %d %s", t, i, std::string(150, 'x').c_str());
    return szLine;
}

// Checks that text holds exactly nThreads x nEach whole lines of ThreadLine.
void ExpectAllLinesWhole(const std::string& text, int nThreads, int nEach)
{
    // A multiset ignores order but still counts duplicates, so a line written twice is noticed
    // where a plain set would hide it.
    std::multiset<std::string> got;
    for (const auto& line : SplitLines(text))
        got.insert(line);
    std::multiset<std::string> want;
    for (int t = 0; t < nThreads; ++t) {
        for (int i = 0; i < nEach; ++i)
            want.insert(ThreadLine(t, i));
    }
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "some message was split, mixed or lost";
}

TEST_F(LogTest, ConcurrentCallsEachPrintWholeLines)
{
    UseTempLog();
    constexpr int kThreads = 8;
    constexpr int kEach = 300;
    const std::string out = CaptureStdoutText([] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < kEach; ++i)
                    LogPrintf("Info: %d: %d %s\n", t, i, std::string(150, 'x').c_str());
            });
        }
        // Joining inside the capture ensures that all 8 x 300 = 2400 lines are printed before it
        // ends.
        for (auto& th : threads)
            th.join();
    });
    ExpectAllLinesWhole(out, kThreads, kEach);
    ExpectAllLinesWhole(LogText(), kThreads, kEach);
}

TEST_F(LogTest, ChildrenWriteWholeLinesIntoTheInheritedLog)
{
    // The log is opened before the forks so that the children share one file offset, and each
    // write lands after the previous one.
    UseTempLog();
    constexpr int kChildren = 4;
    constexpr int kEach = 200;
    (void)CaptureStdoutText([] {
        // Empties the stdio buffers before forking; pending text would otherwise be copied into
        // each child and written again.
        fflush(nullptr);
        for (int t = 0; t < kChildren; ++t) {
            const pid_t pid = fork();
            if (pid == 0) {
                for (int i = 0; i < kEach; ++i)
                    LogPrintf("Info: %d: %d %s\n", t, i, std::string(150, 'x').c_str());
                // _exit does not flush stdio, so captured output still in the buffer would be lost
                // without this.
                fflush(stdout);
                _exit(0);
            }
            ASSERT_GT(pid, 0);
        }
        // Reaps one child per fork, so all have finished writing before the log is read.
        for (int t = 0; t < kChildren; ++t) {
            int nStatus = -1;
            ASSERT_GT(wait(&nStatus), 0);
            EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0);
        }
    });
    ExpectAllLinesWhole(LogText(), kChildren, kEach);
}

TEST_F(LogTest, InitLogInfoCreatesTheLogWithItsHeader)
{
    const std::string path = InfoLogPath();
    ASSERT_TRUE(WriteFile(path, "old content that must go\n"));
    logInfo = 1;
    EXPECT_EQ(CaptureStdout([] { InitLogInfo(); }), std::vector<std::string>{"File: " + path});
    ASSERT_NE(fpInfoLog, nullptr);
    EXPECT_EQ(ReadFile(path), "log info access\n");

    // Only LogPrintf's lines follow the header, exactly as printed.
    (void)CaptureStdout([] {
        // Plain printf reaches stdout only, so this line must be absent from the file.
        printf("Info: Global cycle #0\n");
        LogPrintf("Info: %d: one\n", 5);
        LogPrintf("%d: Return code: %d\n", 5, -2);
    });
    EXPECT_EQ(ReadFile(path), "log info access\nInfo: 5: one\n5: Return code: -2\n");

    // A second call closes the open log and starts the file again.
    EXPECT_EQ(CaptureStdout([] { InitLogInfo(); }), std::vector<std::string>{"File: " + path});
    EXPECT_NE(fpInfoLog, nullptr);
    EXPECT_EQ(ReadFile(path), "log info access\n");
    EXPECT_EQ(nErrors.load(), 0);
}

// Where the planted link points; read by the exit handler of the dying process.
std::string target;

// Plants a link at this process's info log path; at exit reports and removes it.
void PlantLinkAndInit()
{
    // EXPECT_EXIT matches its pattern against stderr, while the messages go to stdout.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    target = "/tmp/pagestress-logtest-target-" + std::to_string(getpid());
    unlink(target.c_str());
    unlink(InfoLogPath().c_str());
    // 99 differs from the expected codes 1 and 5, so a failed setup cannot pass as a refusal.
    if (symlink(target.c_str(), InfoLogPath().c_str()) != 0)
        exit(99);
    // Runs only on a normal exit, after the error line. An open that followed the link and created
    // the file would give "target exists=1".
    atexit([] {
        struct stat st;
        printf("target exists=%d\n", stat(target.c_str(), &st) == 0 ? 1 : 0);
        unlink(target.c_str());
        unlink(InfoLogPath().c_str());
    });
    InitLogInfo();
}

TEST_F(LogTest, InitLogInfoRefusesALinkAndExitsWithTheErrorCount)
{
    logInfo = 1;
    EXPECT_EXIT(PlantLinkAndInit(), testing::ExitedWithCode(1),
                "Error: Can't create /tmp/[0-9]+\\.long_info\\.out: a symbolic link is there\\.\n"
                "target exists=0\n");
    // The dying process sees this count, and the exit code is one more: 0 gave 1 above, 4 gives 5.
    nErrors = 4;
    EXPECT_EXIT(PlantLinkAndInit(), testing::ExitedWithCode(5),
                "Error: Can't create /tmp/[0-9]+\\.long_info\\.out: a symbolic link is there\\.\n"
                "target exists=0\n");
}

}  // namespace
