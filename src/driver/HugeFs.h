// Large-page set-up: the large page size, the hugetlbfs mount at /mnt/hugefs and its
// removal at the end of the run. Called by DriverMain.
#pragma once

// The large page size in KB from /proc/meminfo, or -1 (after "Error: Can't open
// meminfo file" when the file cannot be opened).
int getlpagesize();

// The same, read from the meminfo-format file at szPath.
int GetLargePageSizeFrom(const char* szPath);

// Creates /mnt/hugefs, mounts hugetlbfs there and raises the huge page count.
// Returns 0 when mounted, -1 when the mount failed.
int config_hugefs();

// Unmounts /mnt/hugefs and, when that worked, removes it and puts the huge page
// count back. Prints nothing.
void cleanup();
