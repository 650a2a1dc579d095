// ReadOomKills and PrintFailedChildren: the parent's account of how each failed child
// ended, from the table of forked children (Children.h). Called by DoSpawn (fork),
// NoteChildEnd (end) and DriverMain (before its count line).
#include "script/ChildReport.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/Children.h"
#include "common/Sysctl.h"

namespace {

constexpr int kCgroupPathLen = 1024; // paths built here, terminator included
constexpr int kCgroupTextLen = 4096; // enough for /proc/self/cgroup and memory.events

// The value of the "oom_kill <n>" line of a keyed file; -1 when there is none.
long long OomKillsIn(const char* szPath)
{
    char szText[kCgroupTextLen];
    if (!ReadSmallFile(szPath, szText, sizeof szText))
        return -1;
    for (const char* p = szText; p != nullptr && *p != '\0';) {
        if (strncmp(p, "oom_kill ", 9) == 0)
            return strtoll(p + 9, nullptr, 10);
        p = strchr(p, '\n');
        if (p != nullptr)
            ++p;
    }
    return -1;
}

// Whether the comma-separated controller list [p, pEnd) names the memory controller.
bool NamesMemory(const char* p, const char* pEnd)
{
    while (p < pEnd) {
        const char* pComma =
            static_cast<const char*>(memchr(p, ',', static_cast<size_t>(pEnd - p)));
        const char* pStop = pComma != nullptr ? pComma : pEnd;
        if (pStop - p == 6 && strncmp(p, "memory", 6) == 0)
            return true;
        p = pStop + 1;
    }
    return false;
}

} // namespace

long long ReadOomKills()
{
    char szCgroups[kCgroupTextLen];
    if (!ReadSmallFile("/proc/self/cgroup", szCgroups, sizeof szCgroups))
        return -1;
    // Lines are "<id>:<controllers>:<path>"; v2 has the id 0 and no controllers.
    long long nV1 = -1;
    long long nV2 = -1;
    for (char* pLine = szCgroups; pLine != nullptr && *pLine != '\0';) {
        char* pNext = strchr(pLine, '\n');
        if (pNext != nullptr)
            *pNext++ = '\0';
        char* pColon1 = strchr(pLine, ':');
        char* pColon2 = pColon1 != nullptr ? strchr(pColon1 + 1, ':') : nullptr;
        if (pColon2 != nullptr) {
            const char* szPath = pColon2 + 1;
            char szFile[kCgroupPathLen];
            if (NamesMemory(pColon1 + 1, pColon2)) {
                snprintf(szFile, sizeof szFile, "/sys/fs/cgroup/memory%s/memory.oom_control",
                         szPath);
                nV1 = OomKillsIn(szFile);
            } else if (pColon2 == pColon1 + 1 && strncmp(pLine, "0:", 2) == 0) {
                snprintf(szFile, sizeof szFile, "/sys/fs/cgroup%s/memory.events", szPath);
                nV2 = OomKillsIn(szFile);
                if (nV2 < 0) { // a hybrid system mounts v2 beside the v1 controllers
                    snprintf(szFile, sizeof szFile, "/sys/fs/cgroup/unified%s/memory.events",
                             szPath);
                    nV2 = OomKillsIn(szFile);
                }
            }
        }
        pLine = pNext;
    }
    // Where the memory controller is a v1 hierarchy, that is where it counts.
    return nV1 >= 0 ? nV1 : nV2;
}

void PrintFailedChildren()
{
    for (int k = 0; k < nChildRecords; ++k) {
        const ChildRecord& rec = pChildren[k];
        if (rec.nStatus <= 0 || rec.nStatus == kUnspawnStatus)
            continue; // alive, ended well, or ended by UNSPAWN
        const char* szCmd = k < kMaxChildCmds && pChildCmds != nullptr && pChildCmds[k][0] != '\0'
                                ? pChildCmds[k]
                                : "unknown";
        const int nAside = ChildSetAside(k);  // pages it set aside as uncorrectable
        if (WIFEXITED(rec.nWaitStatus) && nAside > 0) {
            printf("Error: Child %d (pid %d, cycle %d): exit status %d, command %s, uncorrectable "
                   "memory, %d pages\n",
                   rec.nIndex, rec.pid, rec.nCycle, WEXITSTATUS(rec.nWaitStatus), szCmd, nAside);
            continue;
        }
        if (WIFEXITED(rec.nWaitStatus)) {
            printf("Error: Child %d (pid %d, cycle %d): exit status %d, command %s\n", rec.nIndex,
                   rec.pid, rec.nCycle, WEXITSTATUS(rec.nWaitStatus), szCmd);
            continue;
        }
        const int nSignal = WTERMSIG(rec.nWaitStatus);
        const bool fOom =
            nSignal == SIGKILL && rec.nOomKills >= 0 && rec.nOomKillsAtEnd > rec.nOomKills;
        if (fOom) {
            printf("Error: Child %d (pid %d, cycle %d): signal SIGKILL, command %s, the "
                   "out-of-memory killer is the likely cause (its memory cgroup recorded an OOM "
                   "kill)\n",
                   rec.nIndex, rec.pid, rec.nCycle, szCmd);
            continue;
        }
        char szSignal[32];
        const char* szAbbrev = sigabbrev_np(nSignal);
        if (szAbbrev != nullptr)
            snprintf(szSignal, sizeof szSignal, "SIG%s", szAbbrev);
        else
            snprintf(szSignal, sizeof szSignal, "%d", nSignal);
        if (nAside > 0) {
            printf("Error: Child %d (pid %d, cycle %d): signal %s, command %s, uncorrectable "
                   "memory, %d pages\n",
                   rec.nIndex, rec.pid, rec.nCycle, szSignal, szCmd, nAside);
            continue;
        }
        printf("Error: Child %d (pid %d, cycle %d): signal %s, command %s\n", rec.nIndex, rec.pid,
               rec.nCycle, szSignal, szCmd);
    }
}
