// The machine settings a run changes: the huge page count and the hugetlbfs mount at
// /mnt/hugefs (with -L) and max_map_count (pools of many pages). They are recorded in a
// state file that every run of the tool on the machine shares, under a lock, so that
// the values found first are put back once, by the last run that needs them, also when
// an earlier run was killed before it could put them back.
// Called by the large-page set-up (parent), the pool and PAGESIZE (children) and the
// parent's end.
#pragma once

// The state directory: PAGESTRESS_STATE_DIR when set (tests), else /run/pagestress.
// Made by root with mode 0700; a directory that is not a real directory of our user
// without write access for others is refused.
const char* StateDir();

// With -L, in the parent at start-up: registers this run as a user of large pages.
// The first such run alive mounts hugetlbfs at /mnt/hugefs and records the huge page
// count it found; every -L run then asks for 9999999 huge pages. A mount left by a run
// that was killed is used again. Returns 0, or -1 when the mount failed (the run is
// then not registered). Prints nothing.
int JoinLargePages();

// Before a pool grows or its pages are resized: makes max_map_count at least nNeeded.
// Records the value found when no run recorded one yet and registers this run while
// it needs more than that value, so that no other run puts it back under it. Returns
// 0, or -1 with errno set when the value could not be written.
int RaiseMapCount(long long nNeeded);

// With a hugetlbfs mount the operator made (--hugefs-dir), before a growth: makes sure
// nNeeded huge pages of nPageKB are free and not reserved. When they are not and the size
// is the system's default, raises the huge page count by the difference (recorded and
// put back like -L's); the run is then registered as a user of large pages. Returns 0,
// or -1 when they still are not free; *pnFree gets the number free. Prints nothing.
int EnsureFreeHugePages(long long nNeeded, long long nPageKB, long long* pnFree);

// At the parent's very end, after every child has ended: ends this run's registration
// and drops runs that are no longer alive. When no run that uses large pages is left,
// unmounts the mount the runs made, removes /mnt/hugefs and puts the huge page count
// back; when no run at all is left, puts max_map_count back and removes the state
// file. Prints nothing. Does nothing in a child, or when no state file exists.
void LeaveMachineState();
