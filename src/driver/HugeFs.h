// Large-page set-up: the large page size, the hugetlbfs mount at /mnt/hugefs and its
// removal at the end of the run. Called by DriverMain.
#pragma once

// Huge page count found in /proc/sys/vm/nr_hugepages before config_hugefs raised it;
// -1 while none was saved. Written by config_hugefs, read by cleanup (parent only).
extern long long nSavedHugePages;

// The large page size in KB from /proc/meminfo, or -1 (after "Error: Can't open
// meminfo file" when the file cannot be opened).
int getlpagesize();

// The same, read from the meminfo-format file at szPath. The value is the token after
// the first token that begins with "Hugepagesize"; -1 when there is none, or when it
// does not start with a positive decimal number that fits in an int.
int GetLargePageSizeFrom(const char* szPath);

// Creates /mnt/hugefs, mounts hugetlbfs there and raises the huge page count to
// 9999999 after saving the old count in nSavedHugePages. Returns 0 when mounted, -1
// when the mount failed (the count is then left alone). Prints nothing. A process
// that mounted and ends without calling cleanup (a parent ended by a failing command)
// runs cleanup at exit, so the raised count is not left behind.
int config_hugefs();

// Unmounts /mnt/hugefs (forced) and, when that worked, removes the directory and puts
// the saved huge page count back. Prints nothing.
void cleanup();
