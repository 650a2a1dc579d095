// Large-page set-up: the large page size, the hugetlbfs mount at /mnt/hugefs and its
// removal at the end of the run. Called by DriverMain and the ends of a run.
#pragma once

// The large page size in KB from /proc/meminfo (with --hugefs-dir, the page size of that
// mount), or -1 (after "Error: Can't open meminfo file" when the file cannot be opened).
int getlpagesize();

// The page size in KB of the hugetlbfs mount at szDir, or -1 after "Error: %s is not a
// hugetlbfs mount.\n" when it is not one.
int HugefsPageKB(const char* szDir);

// With --hugefs-dir (or a hugetlbfs of the operator's at /mnt/hugefs): nothing (that
// mount is used as it is). Otherwise registers the run as a user of large pages
// (JoinLargePages): the first run alive creates /mnt/hugefs (or takes an empty directory
// there) and mounts hugetlbfs on it, recording the huge page count it found first; every
// run raises the count to 9999999. Returns 0 when the mount is there, -1 with errno set
// when the mount failed, could not be recorded or was refused (MountPointRefusal says
// why then; the count is left alone). Prints nothing.
int config_hugefs();

// The parent's end of the run, after its last child has ended (LeaveMachineState):
// the last run alive that used large pages unmounts the mount the runs made at
// /mnt/hugefs once it is empty, removes the directory when a run made it, and puts the
// huge page count back; the last run of all puts max_map_count back. Backing files of
// runs that are gone are removed. A run that mounted nothing and changed nothing leaves
// the machine as it is. Prints nothing.
void cleanup();
