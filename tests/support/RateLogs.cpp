// ParseRateLog, TimeLogLines, AnySetOf and the semaphore sets of the machine, for the
// end-to-end tests.
#include "support/RateLogs.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <sstream>
#include <sys/sem.h>

#include "support/Guards.h"

// Checks the rate and time logs strictly, rejecting a log at its first malformed line, and looks
// up semaphore sets by key or by listing. SemaphoreSetIds is meant to be called twice, with
// NewSets comparing the two lists. ParseRateLog appends to the caller's vector, so lines read
// before a failure stay in it.
bool ParseRateLog(const std::string& path, std::vector<RateLine>* pLines)
{
    std::string text = ReadFile(path);
    const std::string kHeader = "touch write access\n";
    if (text.rfind(kHeader, 0) != 0)
        return false;
    text.erase(0, kHeader.size());
    size_t from = 0;
    while (from < text.size()) {
        const size_t nl = text.find('\n', from);
        if (nl == std::string::npos)
            return false;  // every line ends with a newline
        RateLine r{};
        char extra = 0;
        // The trailing %c catches leftovers: "1 2 3" converts three fields and passes, while "1 2
        // 3x" converts four and fails.
        if (sscanf(text.substr(from, nl - from).c_str(), "%lld %lld %lld%c", &r.nTouch,
                   &r.nWrite, &r.nAccess, &extra) != 3)
            return false;
        pLines->push_back(r);
        from = nl + 1;
    }
    return true;
}

long long TimeLogLines(const std::string& text)
{
    const std::string kHeader = "atime\n";
    if (text.rfind(kHeader, 0) != 0)
        return -1;
    long long nLines = 0;
    size_t nDigits = 0;
    for (size_t i = kHeader.size(); i < text.size(); ++i) {
        if (text[i] >= '0' && text[i] <= '9') {
            // nDigits is the length of the current line so far. "12\n7\n" after the header gives
            // 2, an empty line gives -1, and so does a last line without its newline.
            ++nDigits;
        } else if (text[i] == '\n' && nDigits > 0) {
            ++nLines;
            nDigits = 0;
        } else {
            return -1;
        }
    }
    return nDigits == 0 ? nLines : -1;
}

bool AnySetOf(int pid)
{
    for (int nKey : {91093, 16726, 16749, 31415})
        if (semget(pid + nKey, 0, 0) != -1)
            return true;
    return false;
}

std::vector<int> SemaphoreSetIds()
{
    std::vector<int> ids;
    std::istringstream in(ReadFile("/proc/sysvipc/sem"));
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        long long key = 0;
        int id = -1;
        if (fields >> key >> id)
            ids.push_back(id);
    }
    // NewSets relies on this order, because set_difference needs both ranges sorted: {1, 4} before
    // and {1, 4, 9} after give {9}.
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::vector<int> NewSets(const std::vector<int>& before, const std::vector<int>& after)
{
    std::vector<int> added;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::back_inserter(added));
    return added;
}
