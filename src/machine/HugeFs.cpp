// getlpagesize, config_hugefs and cleanup: the large page size from /proc/meminfo, and
// the hugetlbfs mount at /mnt/hugefs with the huge page count it needs, which the runs
// of the tool share through the machine state. Called by DriverMain in the parent,
// before any child exists and after the last one has ended.
#include "machine/HugeFs.h"

#include <climits>
#include <cstdio>
#include <linux/magic.h>
#include <sys/vfs.h>

#include "common/Options.h"
#include "machine/MachineState.h"
#include "machine/Meminfo.h"

int getlpagesize()
{
    if (szHugefsDir != nullptr)
        return HugefsPageKB(szHugefsDir);
    return GetLargePageSizeFrom("/proc/meminfo");
}

int HugefsPageKB(const char* szDir)
{
    struct statfs st {};
    if (statfs(szDir, &st) != 0 || static_cast<unsigned long>(st.f_type) != HUGETLBFS_MAGIC) {
        printf("Error: %s is not a hugetlbfs mount.\n", szDir);
        return -1;
    }
    const long long nKB = static_cast<long long>(st.f_bsize) / 1024;
    return nKB > 0 && nKB <= INT_MAX ? static_cast<int>(nKB) : -1;
}

int config_hugefs()
{
    // A mount the operator made (a pod's huge-page volume) is used as it is: nothing is
    // mounted, and the huge page count is raised only when a growth finds too few free.
    if (szHugefsDir != nullptr)
        return 0;
    return JoinLargePages();
}

void cleanup()
{
    LeaveMachineState();
}
