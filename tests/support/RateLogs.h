// Reading the tool's access-rate logs and looking for System V semaphore sets, which the
// tool does not make, for the end-to-end tests of the rate and time logs.
#pragma once

#include <string>
#include <vector>

struct RateLine {
    long long nTouch, nWrite, nAccess;
};

// The lines after the header of a rate log; false when the header or a line is wrong.
bool ParseRateLog(const std::string& path, std::vector<RateLine>* pLines);

// The lines after the header of the time log text; -1 when the header or a line is not
// well formed (digits, then a newline). Read by hand: std::regex recurses per character
// and runs out of stack on a log of many lines.
long long TimeLogLines(const std::string& text);

// Whether a semaphore set exists under any of the four keys pid + 91093, 16726, 16749
// and 31415, where the rate and time logs once kept theirs.
bool AnySetOf(int pid);

// The ids of every System V semaphore set on the machine (/proc/sysvipc/sem), sorted.
std::vector<int> SemaphoreSetIds();

// The ids in after that are not in before: sets made meanwhile and still there.
std::vector<int> NewSets(const std::vector<int>& before, const std::vector<int>& after);
