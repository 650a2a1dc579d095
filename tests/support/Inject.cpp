// FindChild, WaitForLine, FindIncrPage and FlipBit for the fault-injection tests.
#include "support/Inject.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/Guards.h"

using Clock = std::chrono::steady_clock;
// Finds a running child through /proc, waits for its output to reach a given point, and locates a
// page in its memory. The address from FindIncrPage can serve as the offset for FlipBit when the
// path is the child's mem file. FindChild and WaitForLine poll against a steady clock, so changes
// to the system time don't alter this shared limit.
static constexpr auto kPatience = std::chrono::seconds(30);

pid_t FindChild(pid_t ppid)
{
    const auto deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline) {
        DIR* d = opendir("/proc");
        if (d == nullptr)
            return -1;
        pid_t found = -1;
        while (dirent* e = readdir(d)) {
            // atoi gives 0 for names such as "self", which drops the entries that are not
            // processes.
            const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
            if (pid <= 0)
                continue;
            const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
            // The command name stands in parentheses and may itself hold spaces or ')', so parsing
            // starts after the last one. For "42 (a) b) S 7", close + 2 lands on "S", and parent
            // becomes 7. A process that ended since readdir gives an empty text and is skipped.
            const size_t close = stat.rfind(')');
            if (close == std::string::npos)
                continue;
            std::istringstream rest(stat.substr(close + 2));
            char state = 0;
            pid_t parent = -1;
            rest >> state >> parent;
            if (parent == ppid) {
                found = pid;
                break;
            }
        }
        closedir(d);
        if (found > 0)
            return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

static int CountLines(const std::string& text, const std::string& line)
{
    int n = 0;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        n += l == line ? 1 : 0;
    return n;
}

bool WaitForLine(const std::string& path, const std::string& line, int nTimes)
{
    const auto deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline) {
        // The whole file is counted afresh on each pass, and more than nTimes also counts, so
        // lines that arrive between two polls cannot make the wait miss its point.
        if (CountLines(ReadFile(path), line) >= nTimes)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

uintptr_t FindIncrPage(pid_t pid, long long iPage)
{
    const long long nBytes = getpagesize();
    const int fd = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
    if (fd < 0)
        return 0;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::vector<uint32_t> buf(1 << 18); // 1 MiB of words
    uintptr_t found = 0;
    for (std::string l; found == 0 && std::getline(maps, l);) {
        std::istringstream in(l);
        std::string range, perms, offset, dev, inode, path;
        in >> range >> perms >> offset >> dev >> inode >> path;
        // A private writable mapping with no name in the last column is anonymous memory; named
        // ones such as [heap] or a mapped file are passed over.
        if (perms != "rw-p" || !path.empty())
            continue;
        const uintptr_t start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
        const uintptr_t end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
        if (end - start > (64u << 20))
            continue; // far more than the pool (a sanitizer's shadow memory, for one)
        for (uintptr_t a = start; found == 0 && a < end;) {
            // Reads at most 1 MiB at a time, the size of buf: a 2.5 MiB mapping takes at least
            // three reads.
            const size_t n = std::min<size_t>(end - a, buf.size() * 4);
            const ssize_t got = pread(fd, buf.data(), n, static_cast<off_t>(a));
            // An unreadable stretch ends the search of this mapping only; the outer loop goes on
            // with the next.
            if (got <= 0)
                break;
            for (ssize_t p = 0; p + nBytes <= got && found == 0; p += nBytes) {
                const uint32_t* w = buf.data() + p / 4;
                bool fAll = true;
                // With 4096-byte pages this compares words 0 to 1022 and leaves out word 1023. The
                // first mismatch ends the loop, so most other pages cost little.
                for (long long j = 0; j < nBytes / 4 - 1 && fAll; ++j)
                    fAll = w[j] == static_cast<uint32_t>(iPage);
                if (fAll)
                    found = a + static_cast<uintptr_t>(p);
            }
            a += static_cast<uintptr_t>(got);
        }
    }
    close(fd);
    return found;
}

bool FlipBit(const std::string& path, off_t offset, unsigned char mask)
{
    const int fd = open(path.c_str(), O_RDWR);
    if (fd < 0)
        return false;
    unsigned char b = 0;
    bool ok = pread(fd, &b, 1, offset) == 1;
    b ^= mask;
    // Writes only if the read succeeded, since b would otherwise hold just the mask. A byte of
    // 0x05 with mask 0x01 becomes 0x04, and a second call with the same mask turns it back.
    ok = ok && pwrite(fd, &b, 1, offset) == 1;
    close(fd);
    return ok;
}
