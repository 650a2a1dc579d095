// ReadCmds: tokens in pairs, atoi-like numbers, the row and command limits, and the
// files it must refuse or survive.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/Globals.h"
#include "common/ScriptState.h"
#include "script/CmdTable.h"
#include "support/Capture.h"
#include "support/Guards.h"

namespace {

struct Row {
    std::string key;
    std::string param;
    long long number;
};

class CmdTableTest : public testing::Test {
protected:
    void SetUp() override
    {
        ResetGlobals();
        char szTemplate[] = "/tmp/pagestress-cmdtable-XXXXXX";
        ASSERT_NE(mkdtemp(szTemplate), nullptr);
        dir_ = szTemplate;
    }
    void TearDown() override
    {
        for (const auto& path : files_)
            unlink(path.c_str());
        rmdir(dir_.c_str());
    }

    // Writes text into a new script file and returns its path.
    std::string Script(const std::string& text)
    {
        const std::string path = dir_ + "/script" + std::to_string(files_.size()) + ".txt";
        EXPECT_TRUE(WriteFile(path, text));
        files_.push_back(path);
        return path;
    }

    // Runs ReadCmds on path; returns its result and leaves its output in out_.
    int Read(const char* szPath)
    {
        int rc = 99;
        out_ = CaptureStdout([&] { rc = ReadCmds(szPath); });
        return rc;
    }

    std::vector<Row> Table() const
    {
        std::vector<Row> rows;
        for (int i = 0; i < nCmds; ++i)
            rows.push_back({szCmd[i], szCmdParam[i], nCmdParm[i]});
        return rows;
    }

    std::string dir_;
    std::vector<std::string> files_;
    std::vector<std::string> out_;
};

bool operator==(const Row& a, const Row& b)
{
    return a.key == b.key && a.param == b.param && a.number == b.number;
}

void PrintTo(const Row& r, std::ostream* os)
{
    *os << "{" << r.key << ", " << r.param << ", " << r.number << "}";
}

struct ReadCase {
    const char* szName;
    std::string text;
    std::vector<Row> rows;
};

// Every case here is accepted (result 0, nothing printed) and gives exactly these rows.
const std::vector<ReadCase> kReadCases = {
    {"one per line", "MEMSIZE 4096\nTHREAD 4\n", {{"MEMSIZE", "4096", 4096}, {"THREAD", "4", 4}}},
    {"two pairs on a line", "SPAWN 1 MEMSIZE 1024\n",
     {{"SPAWN", "1", 1}, {"MEMSIZE", "1024", 1024}}},
    {"pair across lines", "MEMSIZE\n\n  4096\n", {{"MEMSIZE", "4096", 4096}}},
    {"three tokens shift the pairing", "A 1 B\nC 2\n", {{"A", "1", 1}, {"B", "C", 0}, {"2", "", 0}}},
    {"no final newline", "WAIT 3", {{"WAIT", "3", 3}}},
    {"trailing blank lines", "WAIT 3\n\n \t\n\n", {{"WAIT", "3", 3}}},
    {"leading white space of every kind", " \t\r\n\v\fWAIT\t3\r\n", {{"WAIT", "3", 3}}},
    {"CRLF lines", "THREAD 2\r\nWAIT 1\r\n", {{"THREAD", "2", 2}, {"WAIT", "1", 1}}},
    {"text gives 0", "MEMSIZE abc\n", {{"MEMSIZE", "abc", 0}}},
    {"word parameter", "USE ITERATION\n", {{"USE", "ITERATION", 0}}},
    {"negative", "WAIT -3\n", {{"WAIT", "-3", -3}}},
    {"plus sign", "WAIT +7\n", {{"WAIT", "+7", 7}}},
    {"digits then text", "MEMSIZE 12KB\n", {{"MEMSIZE", "12KB", 12}}},
    {"sign alone", "WAIT -\n", {{"WAIT", "-", 0}}},
    {"two signs", "WAIT --5\n", {{"WAIT", "--5", 0}}},
    {"keyword case kept", "memsize 1\n", {{"memsize", "1", 1}}},
    {"largest int", "THREAD 2147483647\n", {{"THREAD", "2147483647", INT_MAX}}},
    {"smallest int", "THREAD -2147483648\n", {{"THREAD", "-2147483648", INT_MIN}}},
    {"above int saturates", "THREAD 2147483648\n", {{"THREAD", "2147483648", INT_MAX}}},
    {"below int saturates", "THREAD -2147483649\n", {{"THREAD", "-2147483649", INT_MIN}}},
    {"huge saturates", "MEMSIZE 99999999999999999999999\n",
     {{"MEMSIZE", "99999999999999999999999", INT_MAX}}},
    {"last keyword without parameter", "WAIT 1\nSPAWN\n", {{"WAIT", "1", 1}, {"SPAWN", "", 0}}},
    {"lone keyword then white space", "SPAWN \n\n", {{"SPAWN", "", 0}}},
    {"empty file", "", {}},
    {"white space only", " \n\t\r\n  \n", {}},
    {"comment line", "# grow the pool\nMEMSIZE 40\n", {{"MEMSIZE", "40", 40}}},
    {"comment with no space after '#'", "#MEMSIZE 40\nWAIT 1\n", {{"WAIT", "1", 1}}},
    {"indented comment", "  \t# note\nWAIT 1\n", {{"WAIT", "1", 1}}},
    {"comment after a command",
     "MEMSIZE 40 # forty KB, WAIT 9\nWAIT 1\n",
     {{"MEMSIZE", "40", 40}, {"WAIT", "1", 1}}},
    {"comment at the end without newline", "WAIT 1 # last", {{"WAIT", "1", 1}}},
    {"comment only", "# nothing to do\n#\n", {}},
    {"comment ends at LF of a CRLF line", "# a\r\nWAIT 2\r\n", {{"WAIT", "2", 2}}},
    {"'#' inside a parameter is text",
     "MEMSIZE 4#0\nUSE #ITERATION\n",
     {{"MEMSIZE", "4#0", 4}, {"USE", "#ITERATION", 0}}},
    {"'#' inside a keyword is text", "MEM#SIZE 40\n", {{"MEM#SIZE", "40", 40}}},
    {"a parameter is expected: '#' is the parameter",
     "SPAWN\n# 1\n",
     {{"SPAWN", "#", 0}, {"1", "", 0}}},
};

TEST_F(CmdTableTest, ReadsPairsAndNumbers)
{
    for (const auto& c : kReadCases) {
        SCOPED_TRACE(c.szName);
        // A stale row from an earlier read must not leak into the count.
        nCmds = 5;
        EXPECT_EQ(Read(Script(c.text).c_str()), 0);
        EXPECT_TRUE(out_.empty());
        EXPECT_EQ(Table(), c.rows);
    }
}

// A size in KB may be a share of the memory available at start: a decimal number from 0
// to 100 and a '%', its KB truncated, exact for decimals, and in 64 bits (a share of a
// large machine passes the 32-bit range that plain numbers saturate to). Other
// parameters, and sizes that do not end in '%', read as they always did.
TEST_F(CmdTableTest, SizesInPercentAreSharesOfTheMemoryAvailable)
{
    struct Case {
        long long nBaseKB;
        std::string text;
        long long nNumber;
        int fShares;
    };
    const long long kBase = 1000003;      // truncation shows: 12.5 % is 125000.375
    const long long kHuge = 1LL << 40;    // 1 PiB in KB
    const Case kCases[] = {
        {kBase, "MEMSIZE 40%", 400001, 1},
        {kBase, "WRITEINCR 12.5%", 125000, 1},
        {kBase, "VERIFYINCR 0.5%", 5000, 1},
        {kBase, "MLOCK 100%", kBase, 1},
        {kBase, "SETPEND 0%", 0, 1},
        {kBase, "MARCH 33.333333333%", 333334, 1},   // 333334.333... truncated
        {kBase, "PAGESIZE 007%", 70000, 1},
        {kBase, "WRITEFF .5%", 5000, 1},
        {kBase, "VERIFYFF 5.%", 50000, 1},
        {kBase, "SETPSTART 0.000099999%", 0, 1},
        {kBase, "MEMSIZE 1.0000000009%", 10000, 1},  // decimals past the ninth dropped
        {kHuge, "MEMSIZE 100%", kHuge, 1},
        {kHuge, "WRITERANDOM 50%", kHuge / 2, 1},
        {kHuge, "VERIFYRANDOM 99.999999999%", 1099511627765, 1},
        // Not a size in KB: the number as before. A size not ending in '%' as before.
        {kBase, "THREAD 50%", 50, 0},
        {kBase, "WAIT 5%", 5, 0},
        {kBase, "SEQTOUCH 10%", 10, 0},
        {kBase, "SETWSALPHA 10%", 10, 0},
        {kBase, "memsize 40%", 40, 0},
        {kBase, "MEMSIZE 40%x", 40, 0},
        {-1, "THREAD 50%", 50, 0},  // no figure needed
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text + " of " + std::to_string(c.nBaseKB));
        nAvailableAtStartKB = c.nBaseKB;
        fCmdShares = 1;  // reset by every read
        ASSERT_EQ(Read(Script(c.text + "\n").c_str()), 0);
        EXPECT_TRUE(out_.empty());
        ASSERT_EQ(nCmds, 1);
        EXPECT_EQ(nCmdParm[0], c.nNumber);
        EXPECT_EQ(szCmdParam[0], c.text.substr(c.text.find(' ') + 1));
        EXPECT_EQ(fCmdShares, c.fShares);
    }
}

// A share that is not one refuses the whole file with one line naming it; so does any
// share when the memory available at start is not known.
TEST_F(CmdTableTest, BadSharesRefuseTheScript)
{
    const char* const kBad[] = {"%",    "-5%", "+5%",  "1e3%",  "150%", "100.5%",
                                "100.0000000001%", "40%%", ".%", "1,5%", "0x10%"};
    nAvailableAtStartKB = 1000003;
    for (const char* szBad : kBad) {
        SCOPED_TRACE(szBad);
        EXPECT_EQ(Read(Script(std::string("WAIT 1\nMEMSIZE ") + szBad + "\n").c_str()), -1);
        EXPECT_EQ(out_, std::vector<std::string>{std::string("Error: MEMSIZE ") + szBad +
                                                 ": a size in % is a number from 0 to 100 "
                                                 "before the %, as in 40% or 12.5%."});
    }
    nAvailableAtStartKB = -1;
    EXPECT_EQ(Read(Script("WRITEFF 40%\n").c_str()), -1);
    EXPECT_EQ(out_, std::vector<std::string>{"Error: WRITEFF 40%: a size in % needs "
                                             "MemAvailable of /proc/meminfo, which could not "
                                             "be read."});
}

TEST_F(CmdTableTest, LongTokensAreCutToTheRow)
{
    const std::string key300(300, 'K');
    const std::string param300 = "12" + std::string(298, '9');
    const std::string huge(100 * 1024, 'x');
    const std::string text = key300 + " " + param300 + "\n" + huge + " 5\nWAIT " + huge + "\n";
    ASSERT_EQ(Read(Script(text).c_str()), 0);
    const std::vector<Row> want = {
        {std::string(255, 'K'), param300.substr(0, 255), INT_MAX},
        {std::string(255, 'x'), "5", 5},
        {"WAIT", std::string(255, 'x'), 0},
    };
    EXPECT_EQ(Table(), want);
    // A cut token must never spill into the row after it.
    EXPECT_EQ(szCmd[3][0], '\0');
    EXPECT_EQ(szCmdParam[3][0], '\0');
}

TEST_F(CmdTableTest, TokenOfExactly255IsKept)
{
    const std::string key(255, 'A');
    ASSERT_EQ(Read(Script(key + " 1\n").c_str()), 0);
    ASSERT_EQ(nCmds, 1);
    EXPECT_EQ(std::string(szCmd[0]), key);
}

TEST_F(CmdTableTest, CommandLimit)
{
    std::string text;
    for (int i = 0; i < kMaxCmds; ++i)
        text += "WAIT " + std::to_string(i) + "\n";
    ASSERT_EQ(Read(Script(text).c_str()), 0);
    EXPECT_EQ(nCmds, 256);
    EXPECT_EQ(std::string(szCmd[255]), "WAIT");
    EXPECT_EQ(nCmdParm[255], 255);

    EXPECT_EQ(Read(Script(text + "WAIT 256\n").c_str()), -1);
    EXPECT_EQ(out_, std::vector<std::string>{"Error: Too many commands. Max is 256"});

    // A lone keyword after 256 commands is a 257th row too.
    EXPECT_EQ(Read(Script(text + "SPAWN").c_str()), -1);
    EXPECT_EQ(out_, std::vector<std::string>{"Error: Too many commands. Max is 256"});
}

// Comment lines and comments after commands are not commands: a file of 256
// commands with comments all around fits the table.
TEST_F(CmdTableTest, CommentsDoNotCountAsCommands)
{
    std::string text = "# header of a full script\n#\n";
    for (int i = 0; i < kMaxCmds; ++i) {
        text += "# command " + std::to_string(i) + " follows\n";
        text += "WAIT " + std::to_string(i) + "   # wait " + std::to_string(i) + " SPAWN 3\n";
    }
    text += "# trailing comment WAIT 1\n";
    ASSERT_EQ(Read(Script(text).c_str()), 0);
    EXPECT_TRUE(out_.empty());
    ASSERT_EQ(nCmds, kMaxCmds);
    for (int i = 0; i < kMaxCmds; ++i) {
        EXPECT_EQ(std::string(szCmd[i]), "WAIT") << i;
        EXPECT_EQ(nCmdParm[i], i);
    }
    // One more command after the comments is still the 257th.
    EXPECT_EQ(Read(Script(text + "WAIT 256 # too many\n").c_str()), -1);
    EXPECT_EQ(out_, std::vector<std::string>{"Error: Too many commands. Max is 256"});
}

TEST_F(CmdTableTest, RefusesWhatCannotBeOpened)
{
    const std::string missing = dir_ + "/missing.txt";
    struct OpenCase {
        const char* szName;
        const char* szPath;
        std::string line;
    };
    const OpenCase cases[] = {
        {"missing", missing.c_str(),
         "Error: Can't open cmd file " + missing + ". No such file or directory."},
        {"directory", dir_.c_str(), "Error: Can't open cmd file " + dir_ + ". Is a directory."},
        {"empty name", "", "Error: Can't open cmd file . No such file or directory."},
        {"null name", nullptr, "Error: Can't open cmd file (null). No such file or directory."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szName);
        nCmds = 7;
        EXPECT_EQ(Read(c.szPath), -1);
        EXPECT_EQ(out_, std::vector<std::string>{c.line});
        EXPECT_EQ(nCmds, 0);
    }
}

TEST_F(CmdTableTest, UnreadableFileIsRefused)
{
    const std::string path = Script("WAIT 1\n");
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    // Root reads any file, so the read happens in a child that has given root up.
    int nStatus = -1;
    const std::string out = CaptureStdoutText([&] {
        const pid_t pid = fork();
        if (pid == 0) {
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
                _exit(2);
            const int rc = ReadCmds(path.c_str());
            fflush(stdout);
            _exit(rc == -1 && nCmds == 0 ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        ASSERT_EQ(waitpid(pid, &nStatus, 0), pid);
    });
    ASSERT_TRUE(WIFEXITED(nStatus));
    ASSERT_NE(WEXITSTATUS(nStatus), 2) << "could not give up root";
    EXPECT_EQ(WEXITSTATUS(nStatus), 0);
    EXPECT_EQ(out, "Error: Can't open cmd file " + path + ". Permission denied.\n");
}

TEST_F(CmdTableTest, SurvivesBinaryBytes)
{
    // Every byte value, NULs included, in a file much larger than the table.
    std::string text;
    unsigned nState = 12345;
    for (int i = 0; i < 64 * 1024; ++i) {
        nState = nState * 1103515245 + 12345;
        text += static_cast<char>((nState >> 16) & 0xff);
    }
    for (int b = 0; b < 256; ++b)
        text += static_cast<char>(b);
    const int rc = Read(Script(text).c_str());
    // Either the tokens fit in the table or the limit refuses them; rows stay terminated.
    if (rc == 0) {
        EXPECT_TRUE(out_.empty());
    } else {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(out_, std::vector<std::string>{"Error: Too many commands. Max is 256"});
    }
    EXPECT_GE(nCmds, 0);
    EXPECT_LE(nCmds, kMaxCmds);
    for (int i = 0; i < nCmds; ++i) {
        EXPECT_LT(strnlen(szCmd[i], kCmdLen), static_cast<size_t>(kCmdLen));
        EXPECT_LT(strnlen(szCmdParam[i], kCmdLen), static_cast<size_t>(kCmdLen));
    }
}

TEST_F(CmdTableTest, NulBytesInsideATokenEndTheStoredText)
{
    const std::string text = std::string("MEM\0SIZE 40\0" "96\n", 15) + "WAIT 1\n";
    ASSERT_EQ(Read(Script(text).c_str()), 0);
    const std::vector<Row> want = {{"MEM", "40", 40}, {"WAIT", "1", 1}};
    EXPECT_EQ(Table(), want);
}

TEST_F(CmdTableTest, RereadReplacesTheTable)
{
    const std::string path = Script("WAIT 1\nWAIT 2\nWAIT 3\n");
    ASSERT_EQ(Read(path.c_str()), 0);
    ASSERT_EQ(nCmds, 3);
    ASSERT_TRUE(WriteFile(path, "THREAD 8\n"));
    ASSERT_EQ(Read(path.c_str()), 0);
    EXPECT_EQ(Table(), (std::vector<Row>{{"THREAD", "8", 8}}));
    unlink(path.c_str());
    EXPECT_EQ(Read(path.c_str()), -1);
    EXPECT_EQ(out_, std::vector<std::string>{"Error: Can't open cmd file " + path +
                                             ". No such file or directory."});
}

}  // namespace
