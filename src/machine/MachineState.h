// The machine settings a run changes: the huge page count and the hugetlbfs mount at
// /mnt/hugefs (with -L) and max_map_count (pools of many pages). They are recorded in a
// state file that every run of the tool on the machine shares, under a lock, so that
// the values found first are put back once, by the last run that needs them, also when
// an earlier run was killed before it could put them back. Each change is recorded
// before it is made, and nothing is changed when no record can be kept.
// Called by the large-page set-up (parent), the pool and PAGESIZE (children) and the
// parent's end.
#pragma once

// The state directory: PAGESTRESS_STATE_DIR when set (tests), else /run/pagestress.
// Made by root with mode 0700; a directory that is not a real directory of our user
// without write access for others is refused.
const char* StateDir();

// In the parent at start-up, before a run that will change the machine changes it:
// makes sure the state directory and file can be made, locked and written. Returns 0,
// or -1 after "Error: Can't record machine settings in %s: %s. The run changes none
// without a record.\n" (the directory and why).
int CheckMachineState();

// With -L, in the parent at start-up: registers this run as a user of large pages.
// The first such run alive mounts hugetlbfs at /mnt/hugefs; every -L run asks for
// 9999999 huge pages. The huge page count found, the mount and the run are recorded
// before either is changed, and a mount left by a run that was killed is used again.
// Returns 0, or -1 with errno set when the state could not be recorded or the mount
// failed (nothing is changed then, and the run is not registered). Prints nothing.
int JoinLargePages();

// Before a pool grows or its pages are resized: makes max_map_count at least nNeeded.
// Registers this run while it needs more than the value to be put back (whatever the
// value is now), so that no other run puts it back under it; records the value found
// when no run recorded one yet, and the value set, before writing it. Returns 0, or -1
// with errno set when the value is too low and could not be recorded or written (it is
// then left as it is).
int RaiseMapCount(long long nNeeded);

// With a hugetlbfs mount the operator made (--hugefs-dir), before a growth: makes sure
// nNeeded huge pages of nPageKB are free and not reserved. When they are not and the size
// is the system's default, raises the huge page count by the difference (recorded first,
// and put back like -L's; not changed when no record can be kept); the run is then
// registered as a user of large pages. Returns 0, or -1 when they still are not free;
// *pnFree gets the number free. Prints nothing.
int EnsureFreeHugePages(long long nNeeded, long long nPageKB, long long* pnFree);

// At the parent's very end, after every child has ended: ends this run's registration
// and drops runs that are no longer alive. When no run that uses large pages is left,
// unmounts the mount the runs made (a recorded mount that is not there only loses its
// empty mount point), removes /mnt/hugefs and puts the huge page count back; when no run
// at all is left, puts max_map_count back and removes the state file. A value somebody
// else set since the runs set theirs is left as it is. Prints nothing. Does nothing in a
// child, or when no state file exists.
void LeaveMachineState();
