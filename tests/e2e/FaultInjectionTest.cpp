// Fault injection: a child writes its pool and waits; the test flips chosen bits at
// chosen bytes of one or several pages in the running child (through /proc/<pid>/mem,
// through the native backing file, or through the hugetlbfs file with -L) and checks
// that the checker names exactly those pages, with an error record whose every field is
// what the test saw (offset, values, words, bits, reread, virtual address from
// /proc/<pid>/maps, physical address from /proc/<pid>/pagemap, backing file and offset),
// that --max-errors reports the later bad pages with a summary and that without it only
// the first is reported, that the parent names the failed child, and the exit statuses.
// Without a flip every check passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/Guards.h"
#include "support/Inject.h"
#include "support/Proc.h"
#include "support/RunTool.h"

namespace {

constexpr long long kSmallPage = 4096;       // the scripts' pages without -L
constexpr long long kHugePage = 2 * 1048576; // with -L (2 MB large pages)

std::string Fmt(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char* szFormat, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, szFormat);
    vsnprintf(buf, sizeof buf, szFormat, ap);
    va_end(ap);
    return buf;
}

// One line of /proc/<pid>/maps.
struct MapsLine {
    uintptr_t start = 0, end = 0;
    std::string perms;
    unsigned long long offset = 0;
    std::string path;
};

std::vector<MapsLine> ParseMaps(const std::string& text)
{
    std::vector<MapsLine> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        std::istringstream fields(l);
        std::string range, offset, dev, inode;
        MapsLine m;
        fields >> range >> m.perms >> offset >> dev >> inode >> m.path;
        m.start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
        m.end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
        m.offset = std::stoull(offset, nullptr, 16);
        lines.push_back(m);
    }
    return lines;
}

enum class Inject { kNone, kMem, kFile, kHuge };

struct Flip {
    long long iPage;
    long long nByte;    // byte of the page
    unsigned char mask; // its bits that are flipped
};

struct FaultCase {
    const char* szScript;  // in tests/e2e/scripts
    const char* szName;    // the checker's name in its lines
    const char* szKeyword; // its command, as the failed-child line names it
    bool fPidInLine;       // its own mismatch line carries the process id
    int nCode;             // the check's return code
    Inject inject;
    std::vector<Flip> flips;
    int nMaxErrors;      // 0: run without --max-errors
    const char* szLabel; // tells cases of one checker and injection apart
};

// How a case shows in test lists: its script, the number of flips and the option.
void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.szScript << ", " << c.flips.size() << " flips";
    if (c.nMaxErrors > 0)
        *os << ", --max-errors " << c.nMaxErrors;
}

std::string CaseName(const testing::TestParamInfo<FaultCase>& info)
{
    const char* kInject[] = {"Clean", "Mem", "File", "Huge"};
    return std::string(info.param.szName) + kInject[static_cast<int>(info.param.inject)] +
           info.param.szLabel;
}

// What the injecting thread saw in the running child, checked once the run is over.
struct Seen {
    pid_t child = -1;
    bool fFlipped = false;
    std::string problem;                     // why the flips could not be made
    std::map<long long, uintptr_t> pageAddr; // page -> its address in the child
    std::map<uintptr_t, uint32_t> original;  // word address -> its value before the flips
    // Word address -> the physical addresses it had from the flip until the child ended
    // (the kernel may move a page meanwhile: compaction), or {-1} when unknown.
    std::map<uintptr_t, std::set<long long>> physical;
    std::string maps; // /proc/<child>/maps after the flips
};

// Reads the words the flips touch and flips them through a mapping of each page of the
// backing file (hugetlbfs files can be changed only through a mapping).
bool FlipInFile(const std::string& path, long long nPage, const std::vector<Flip>& flips,
                Seen* pSeen)
{
    const int fd = open(path.c_str(), O_RDWR);
    if (fd < 0)
        return false;
    bool ok = true;
    for (const auto& [iPage, address] : pSeen->pageAddr) {
        void* p = mmap(nullptr, static_cast<size_t>(nPage), PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                       static_cast<off_t>(iPage * nPage));
        if (p == MAP_FAILED) {
            ok = false;
            break;
        }
        auto* bytes = static_cast<unsigned char*>(p);
        for (const Flip& f : flips) {
            if (f.iPage != iPage)
                continue;
            const uintptr_t word = address + static_cast<uintptr_t>(f.nByte / 4 * 4);
            if (pSeen->original.count(word) == 0)
                memcpy(&pSeen->original[word], bytes + f.nByte / 4 * 4, 4);
        }
        for (const Flip& f : flips) {
            if (f.iPage == iPage)
                bytes[f.nByte] ^= f.mask;
        }
        munmap(p, static_cast<size_t>(nPage));
    }
    close(fd);
    return ok;
}

// The same through /proc/<pid>/mem, for an anonymous pool.
bool FlipInMem(pid_t child, const std::vector<Flip>& flips, Seen* pSeen)
{
    const int fd = open(("/proc/" + std::to_string(child) + "/mem").c_str(), O_RDWR);
    if (fd < 0)
        return false;
    bool ok = true;
    for (const Flip& f : flips) {
        const uintptr_t word = pSeen->pageAddr[f.iPage] + static_cast<uintptr_t>(f.nByte / 4 * 4);
        if (pSeen->original.count(word) == 0)
            ok = ok && pread(fd, &pSeen->original[word], 4, static_cast<off_t>(word)) == 4;
    }
    for (const Flip& f : flips) {
        const auto at = static_cast<off_t>(pSeen->pageAddr[f.iPage] + f.nByte);
        unsigned char b = 0;
        ok = ok && pread(fd, &b, 1, at) == 1;
        b ^= f.mask;
        ok = ok && pwrite(fd, &b, 1, at) == 1;
    }
    close(fd);
    return ok;
}

// The records the run must print, worked out from what the test did and saw.
struct Expected {
    std::vector<long long> badPages;                  // in page order
    std::map<long long, std::string> record;          // page -> its record line
    std::map<long long, std::vector<long long>> bits; // page -> per bit, words where it differs
    std::map<long long, long long> words;             // page -> bad words
    std::map<long long, long long> physical;          // page -> physical address of its record
};

// A page that moved while the child waited has a record for each frame it lay in; the
// one the run printed (if any) is taken, else the first.
Expected ExpectRecords(const FaultCase& c, const Seen& seen, long long nPage,
                       const std::string& backing, const ToolResult& r)
{
    Expected e;
    const bool fIncr = std::string(c.szName) == "VerifyIncremental";
    std::map<long long, std::map<long long, uint32_t>> xors; // page -> word -> xor
    for (const Flip& f : c.flips) {
        const long long w = f.nByte / 4;
        if (fIncr && w == nPage / 4 - 1)
            continue; // the last word of a VERIFYINCR page is not compared
        xors[f.iPage][w] ^= static_cast<uint32_t>(f.mask) << (8 * (f.nByte % 4));
    }
    const std::string pid = std::to_string(seen.child);
    for (const auto& [iPage, words] : xors) {
        long long wFirst = -1, nWords = 0, nBits = 0;
        std::vector<long long> bits(32);
        for (const auto& [w, x] : words) {
            if (x == 0)
                continue;
            if (wFirst < 0)
                wFirst = w;
            ++nWords;
            nBits += __builtin_popcount(x);
            for (int b = 0; b < 32; ++b)
                bits[b] += (x >> b) & 1;
        }
        if (wFirst < 0)
            continue;
        const uintptr_t address = seen.pageAddr.at(iPage) + static_cast<uintptr_t>(wFirst * 4);
        const uint32_t nExpected = seen.original.at(address);
        const uint32_t nXor = words.at(wFirst);
        const std::string where = backing.empty()
                                      ? "anonymous"
                                      : backing + ":" + std::to_string(iPage * nPage + wFirst * 4);
        e.badPages.push_back(iPage);
        e.words[iPage] = nWords;
        e.bits[iPage] = bits;
        for (const long long nPhysical : seen.physical.at(address)) {
            const std::string physical = nPhysical >= 0 ? Fmt("0x%016llx", nPhysical) : "unknown";
            const std::string record = Fmt(
                "Error: %s: %s bad page %lld offset %lld expected 0x%08x found 0x%08x xor 0x%08x "
                "reread 0x%08x stuck words %lld bits %lld virtual 0x%016llx physical %s backing %s",
                pid.c_str(), c.szName, iPage, wFirst * 4, nExpected, nExpected ^ nXor, nXor,
                nExpected ^ nXor, nWords, nBits, static_cast<unsigned long long>(address),
                physical.c_str(), where.c_str());
            if (e.record.count(iPage) == 0 || r.Has(record)) {
                e.record[iPage] = record;
                e.physical[iPage] = nPhysical;
            }
        }
    }
    return e;
}

// The summary line over the first nReported bad pages.
std::string SummaryLine(const FaultCase& c, const Seen& seen, const Expected& e, int nReported)
{
    long long nWords = 0, nLow = -1, nHigh = -1;
    std::vector<long long> bits(32);
    for (int k = 0; k < nReported; ++k) {
        const long long iPage = e.badPages[k];
        nWords += e.words.at(iPage);
        for (int b = 0; b < 32; ++b)
            bits[b] += e.bits.at(iPage)[b];
        const long long p = e.physical.at(iPage);
        if (p >= 0 && (nLow < 0 || p < nLow))
            nLow = p;
        nHigh = std::max(nHigh, p);
    }
    std::string list;
    for (int b = 0; b < 32; ++b) {
        if (bits[b] > 0)
            list += (list.empty() ? "" : ",") + std::to_string(b) + ":" + std::to_string(bits[b]);
    }
    const std::string physical =
        nLow >= 0 ? Fmt("0x%016llx to 0x%016llx", nLow, nHigh) : std::string("unknown");
    return Fmt("Error: %d: %s %d bad pages, %lld bad words, bits in error %s, physical %s",
               seen.child, c.szName, nReported, nWords, list.c_str(), physical.c_str());
}

long long MeminfoValue(const std::string& key)
{
    const std::string text = ReadFile("/proc/meminfo");
    const auto at = text.find(key + ":");
    return at == std::string::npos ? -1 : std::stoll(text.substr(at + key.size() + 1));
}

class FaultInjectionTest : public testing::TestWithParam<FaultCase> {};

TEST_P(FaultInjectionTest, CheckerRecordsTheFlippedPages)
{
    const FaultCase& c = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "writing another process's memory needs root";
    ASSERT_EQ(getpagesize(), kSmallPage) << "the scripts size the pool for 4 KB pages";
    const bool fHuge = c.inject == Inject::kHuge;
    if (fHuge) {
        if (ReadFile("/proc/filesystems").find("hugetlbfs") == std::string::npos)
            GTEST_SKIP() << "no hugetlbfs in this kernel";
        if (MeminfoValue("Hugepagesize") != kHugePage / 1024)
            GTEST_SKIP() << "the -L scripts are written for 2 MB large pages";
        if (IsMountPoint("/mnt/hugefs"))
            GTEST_SKIP() << "/mnt/hugefs is mounted already";
    }
    const long long nPage = fHuge ? kHugePage : kSmallPage;
    const bool fIncr = std::string(c.szName) == "VerifyIncremental";

    char szDir[] = "/tmp/pagestress-native-XXXXXX";
    ASSERT_NE(mkdtemp(szDir), nullptr);
    const std::string dir = szDir;

    ToolOptions opt;
    opt.options = {"-x", "1"};
    if (c.inject == Inject::kFile)
        opt.options.insert(opt.options.end(), {"-f", "1024", "-d", dir});
    if (fHuge)
        opt.options.push_back("-L");
    if (c.nMaxErrors > 0)
        opt.options.insert(opt.options.end(), {"--max-errors", std::to_string(c.nMaxErrors)});
    opt.scriptPath = ScriptFile(c.szScript);
    opt.timeoutSeconds = 60;

    Seen seen;
    std::string backing; // the backing file's path; empty for an anonymous pool
    opt.whileRunning = [&](pid_t pid) {
        seen.child = FindChild(pid);
        if (seen.child <= 0 || c.inject == Inject::kNone)
            return;
        const std::string child = std::to_string(seen.child);
        const std::string log = "/tmp/" + std::to_string(pid) + ".long_info.out";
        const std::string joined = "Info: " + child + ": Joined thread #0 from WRITE";
        if (!WaitForLine(log, joined, 1)) {
            seen.problem = "the first write did not end in time";
            return;
        }
        for (const Flip& f : c.flips)
            seen.pageAddr[f.iPage] = 0;
        if (c.inject == Inject::kMem) {
            for (auto& [iPage, address] : seen.pageAddr) {
                address = FindIncrPage(seen.child, iPage); // in the WAIT after WRITEINCR
                if (address == 0) {
                    seen.problem = "page " + std::to_string(iPage) + " not found in the child";
                    return;
                }
            }
        }
        if (!fIncr && !WaitForLine(log, joined, 2)) { // the pattern is written: in the WAIT
            seen.problem = "the second write did not end in time";
            return;
        }
        if (c.inject == Inject::kMem) {
            seen.fFlipped = FlipInMem(seen.child, c.flips, &seen);
        } else {
            backing = fHuge ? "/mnt/hugefs/file" + child : dir + "/file." + child;
            // The page addresses come from the child's mappings of the file.
            for (const MapsLine& m : ParseMaps(ReadFile("/proc/" + child + "/maps"))) {
                if (m.path == backing && m.offset % nPage == 0 &&
                    seen.pageAddr.count(static_cast<long long>(m.offset / nPage)) != 0)
                    seen.pageAddr[static_cast<long long>(m.offset / nPage)] = m.start;
            }
            seen.fFlipped = FlipInFile(backing, nPage, c.flips, &seen);
        }
        seen.maps = ReadFile("/proc/" + child + "/maps");
        for (const auto& [word, value] : seen.original)
            seen.physical[word].insert(PhysicalAddressOf(seen.child, word));
        // Every frame each page lies in until the child has ended and been reaped.
        while (kill(seen.child, 0) == 0) {
            for (const auto& [word, value] : seen.original) {
                const long long nPhysical = PhysicalAddressOf(seen.child, word);
                if (nPhysical >= 0)
                    seen.physical[word].insert(nPhysical);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    const ToolResult r = RunTool(opt);
    const std::string infoLog = ReadFile("/tmp/" + std::to_string(r.pid) + ".long_info.out");
    r.RemoveLogs();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    // With -L the kept file holds its huge pages, and the mount, until somebody removes it;
    // the next run of the tool then removes the mount.
    if (fHuge && !backing.empty()) {
        EXPECT_TRUE(std::filesystem::exists(backing)) << "the kept backing file is gone";
        unlink(backing.c_str());
        const ToolResult next = RunScript("MEMSIZE 0\n");
        EXPECT_EQ(next.status, 0) << next.outText;
        next.RemoveLogs();
        EXPECT_FALSE(IsMountPoint("/mnt/hugefs"));
        EXPECT_FALSE(std::filesystem::exists("/mnt/hugefs"));
    }

    ASSERT_FALSE(r.timedOut) << r.outText;
    ASSERT_GT(seen.child, 0) << "no child of the tool was seen";
    if (c.inject != Inject::kNone)
        ASSERT_TRUE(seen.fFlipped) << "the bits could not be flipped in time: " << seen.problem;

    const std::string pid = std::to_string(seen.child);
    const Expected e = ExpectRecords(c, seen, nPage, backing, r);
    if (e.badPages.empty()) {
        EXPECT_EQ(r.CountPrefix("Error: "), 0) << r.outText;
        EXPECT_EQ(r.CountPrefix("Info: " + pid + ": " + c.szName + " Completed " +
                                (fHuge ? "4 pages" : "100 pages")),
                  1)
            << r.outText;
        EXPECT_EQ(r.status, 0) << r.outText;
        return;
    }

    // Every address the test flipped lies in one of the child's writable mappings: a
    // private anonymous one, or a shared one of the backing file.
    for (const auto& [word, value] : seen.original) {
        bool fIn = false;
        for (const MapsLine& m : ParseMaps(seen.maps)) {
            if (word >= m.start && word < m.end)
                fIn = backing.empty() ? m.perms == "rw-p" && m.path.empty()
                                      : m.perms == "rw-s" && m.path == backing;
        }
        EXPECT_TRUE(fIn) << std::hex << word << "\n" << seen.maps;
    }

    // Up to --max-errors bad pages, else the first only; each with the checker's own line
    // and its record, which also reaches the info log; the records in page order.
    const int nBad = static_cast<int>(e.badPages.size());
    const int nReported = c.nMaxErrors > 0 ? std::min(c.nMaxErrors, nBad) : 1;
    long long nLastAt = -1;
    for (int k = 0; k < nBad; ++k) {
        const long long iPage = e.badPages[k];
        const std::string bad =
            c.fPidInLine ? "Error: " + pid + ": " + c.szName + " at page " + std::to_string(iPage)
                         : std::string("Error: ") + c.szName + " at page " + std::to_string(iPage);
        const int nWant = k < nReported ? 1 : 0;
        EXPECT_EQ(r.Count(bad), nWant) << r.outText;
        EXPECT_EQ(r.Count(e.record.at(iPage)), nWant) << e.record.at(iPage) << "\n" << r.outText;
        EXPECT_EQ(infoLog.find(e.record.at(iPage) + "\n") != std::string::npos, nWant == 1);
        if (nWant == 1) {
            // Kept in the test's XML report (--gtest_output), as an example of a real record.
            RecordProperty("record" + std::to_string(k), e.record.at(iPage));
            const auto at = std::find(r.out.begin(), r.out.end(), e.record.at(iPage));
            EXPECT_GT(at - r.out.begin(), nLastAt) << "records in page order";
            nLastAt = at - r.out.begin();
        }
    }
    EXPECT_EQ(r.CountPrefix("Error: " + pid + ": " + c.szName + " bad page "), nReported)
        << r.outText;
    if (c.nMaxErrors > 0)
        RecordProperty("summary", SummaryLine(c, seen, e, nReported));
    if (c.nMaxErrors > 0)
        EXPECT_EQ(r.Count(SummaryLine(c, seen, e, nReported)), 1)
            << SummaryLine(c, seen, e, nReported) << "\n"
            << r.outText;
    // A backing file that holds bad pages is kept, and the child says so as it ends.
    const int nKept = backing.empty() ? 0 : 1;
    EXPECT_EQ(r.Count("Error: " + pid + ": Backing file " + backing +
                      " kept: it holds the pages a check found bad."),
              nKept)
        << r.outText;
    // The mismatch lines and records, the summary, "Error: exiting", the kept file, the
    // failed child and the parent's count of failed children.
    EXPECT_EQ(r.CountPrefix("Error: "), 2 * nReported + (c.nMaxErrors > 0 ? 1 : 0) + nKept + 3)
        << r.outText;
    EXPECT_EQ(r.Count("Error: exiting"), 1) << r.outText;
    EXPECT_EQ(r.Count(pid + ": Return code: " + std::to_string(c.nCode)), 1) << r.outText;
    EXPECT_EQ(r.Count("Error: Child 0 (pid " + pid + ", cycle 0): exit status " +
                      std::to_string(256 + c.nCode) + ", command " + c.szKeyword),
              1)
        << r.outText;
    EXPECT_EQ(r.Count("Error: 1 childred failed to exit with 0 status"), 1) << r.outText;
    EXPECT_EQ(r.status, 256 + c.nCode) << r.outText;
    EXPECT_EQ(r.CountPrefix("Info: " + pid + ": " + c.szName + " Completed"), 0);
}

// Flips in several pages: page 90's last-word flip is outside what VERIFYINCR compares.
const std::vector<Flip> kThreePages = {{37, 9, 0x20}, {52, 0, 0x01}, {90, 4095, 0x80}};
const std::vector<Flip> kThreeIncrPages = {
    {37, 4, 0x0F}, {52, 4088, 0x01}, {90, 4095, 0x01}, {90, 0, 0x40}};
// Two large pages of four: a middle word of page 1, two bits of word 3 of page 3.
const std::vector<Flip> kTwoHugePages = {{1, 1048577, 0x40}, {3, 12, 0x11}};

const FaultCase kFaultCases[] = {
    {"wv-fault-incr.txt", "VerifyIncremental", "VERIFYINCR", false, -9, Inject::kNone, {}, 0, ""},
    {"wv-fault-incr.txt",
     "VerifyIncremental",
     "VERIFYINCR",
     false,
     -9,
     Inject::kMem,
     {{37, 4095, 0x01}},
     0,
     "LastWordPasses"},
    {"wv-fault-incr.txt",
     "VerifyIncremental",
     "VERIFYINCR",
     false,
     -9,
     Inject::kMem,
     {{37, 4088, 0x01}},
     0,
     "Byte4088"},
    {"wv-fault-incr.txt",
     "VerifyIncremental",
     "VERIFYINCR",
     false,
     -9,
     Inject::kFile,
     {{37, 0, 0x01}},
     0,
     "Byte0"},
    {"wv-fault-incr.txt", "VerifyIncremental", "VERIFYINCR", false, -9, Inject::kMem,
     kThreeIncrPages, 8, "ThreePages"},
    {"wv-fault-null.txt", "VerifyNULL", "VERIFYNULL", false, -11, Inject::kNone, {}, 0, ""},
    {"wv-fault-null.txt",
     "VerifyNULL",
     "VERIFYNULL",
     false,
     -11,
     Inject::kMem,
     {{37, 4095, 0x01}},
     0,
     ""},
    {"wv-fault-null.txt",
     "VerifyNULL",
     "VERIFYNULL",
     false,
     -11,
     Inject::kFile,
     {{37, 4095, 0x01}},
     0,
     ""},
    {"wv-fault-null.txt",
     "VerifyNULL",
     "VERIFYNULL",
     false,
     -11,
     Inject::kMem,
     {{37, 100, 0x81}, {37, 2049, 0x10}, {37, 2050, 0x01}},
     0,
     "TwoWordsFourBits"},
    {"wv-fault-ff.txt", "VerifyFF", "VERIFYFF", true, -10, Inject::kNone, {}, 0, ""},
    {"wv-fault-ff.txt", "VerifyFF", "VERIFYFF", true, -10, Inject::kMem, {{37, 4095, 0x01}}, 0, ""},
    {"wv-fault-ff.txt",
     "VerifyFF",
     "VERIFYFF",
     true,
     -10,
     Inject::kFile,
     {{37, 4095, 0x01}},
     0,
     ""},
    {"wv-fault-ff.txt", "VerifyFF", "VERIFYFF", true, -10, Inject::kFile, kThreePages, 0,
     "ThreePagesFirstOnly"},
    {"wv-fault-ff.txt", "VerifyFF", "VERIFYFF", true, -10, Inject::kFile, kThreePages, 8,
     "ThreePages"},
    {"wv-fault-cycle.txt", "VerifyCycle", "VERIFYCYCLE", false, -12, Inject::kNone, {}, 0, ""},
    {"wv-fault-cycle.txt",
     "VerifyCycle",
     "VERIFYCYCLE",
     false,
     -12,
     Inject::kMem,
     {{37, 4095, 0x01}},
     0,
     ""},
    {"wv-fault-cycle.txt",
     "VerifyCycle",
     "VERIFYCYCLE",
     false,
     -12,
     Inject::kFile,
     {{37, 4095, 0x01}},
     0,
     ""},
    {"wv-fault-cycle.txt",
     "VerifyCycle",
     "VERIFYCYCLE",
     false,
     -12,
     Inject::kMem,
     {{37, 5, 0xFF}, {38, 6, 0x01}, {99, 4092, 0x10}},
     8,
     "ThreePagesEightBits"},
    {"wv-fault-random.txt", "VerifyRandom", "VERIFYRANDOM", true, -13, Inject::kNone, {}, 0, ""},
    {"wv-fault-random.txt",
     "VerifyRandom",
     "VERIFYRANDOM",
     true,
     -13,
     Inject::kMem,
     {{37, 4095, 0x01}},
     0,
     ""},
    {"wv-fault-random.txt",
     "VerifyRandom",
     "VERIFYRANDOM",
     true,
     -13,
     Inject::kFile,
     {{37, 4095, 0x01}},
     0,
     ""},
    {"wv-fault-random.txt", "VerifyRandom", "VERIFYRANDOM", true, -13, Inject::kMem, kThreePages, 2,
     "ThreePagesTwoReported"},
    {"wv-fault-random.txt", "VerifyRandom", "VERIFYRANDOM", true, -13, Inject::kFile, kThreePages,
     8, "ThreePages"},
};

INSTANTIATE_TEST_SUITE_P(Checkers, FaultInjectionTest, testing::ValuesIn(kFaultCases), CaseName);

// With -L: the pool is four 2 MB pages of a hugetlbfs file, changed through that file.
// While such a run lasts the tool holds nearly all of the machine's memory as huge pages.
const FaultCase kHugeFaultCases[] = {
    {"huge-fault-incr.txt", "VerifyIncremental", "VERIFYINCR", false, -9, Inject::kHuge,
     kTwoHugePages, 4, "TwoPages"},
    {"huge-fault-null.txt", "VerifyNULL", "VERIFYNULL", false, -11, Inject::kHuge, kTwoHugePages, 4,
     "TwoPages"},
    {"huge-fault-ff.txt", "VerifyFF", "VERIFYFF", true, -10, Inject::kHuge, kTwoHugePages, 4,
     "TwoPages"},
    {"huge-fault-cycle.txt", "VerifyCycle", "VERIFYCYCLE", false, -12, Inject::kHuge, kTwoHugePages,
     4, "TwoPages"},
    {"huge-fault-random.txt", "VerifyRandom", "VERIFYRANDOM", true, -13, Inject::kHuge,
     kTwoHugePages, 4, "TwoPages"},
};

INSTANTIATE_TEST_SUITE_P(LargePages, FaultInjectionTest, testing::ValuesIn(kHugeFaultCases),
                         CaseName);

} // namespace
