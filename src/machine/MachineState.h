// The machine settings a run changes: the huge page count and the hugetlbfs mount at
// /mnt/hugefs (with -L) and max_map_count (pools of many pages), and the backing files
// the children make. They are recorded in a state file that every run of the tool on the
// machine shares, under a lock, so that the values found first are put back once, by the
// last run that needs them, and a file is removed, also when the run that made it was
// killed before it could do so. Each change is recorded before it is made, and nothing is
// changed when no record can be kept.
// Called by the large-page set-up (parent), the pool and PAGESIZE (children), the
// reaping and the parent's end. None prints anything but the state file's one line about
// a record that is not whole (LockState).
#pragma once

// In the parent at start-up, before a run that will change the machine changes it:
// makes sure the state directory and file can be made, locked and written. Returns 0,
// or -1 after "Error: Can't record machine settings in %s: %s. The run changes none
// without a record.\n" (the directory and why).
int CheckMachineState();

// With -L, in the parent at start-up, before the large page size is read: true when a
// hugetlbfs that no run of the tool mounted (none that the state records) is mounted at
// /mnt/hugefs. The run then uses it as --hugefs-dir would: nothing is mounted over it and
// it is never unmounted. Prints nothing (but the state's own line about a record that is
// not whole).
bool ForeignHugetlbfsMounted();

// With -L, in the parent at start-up: registers this run as a user of large pages.
// The first such run alive mounts hugetlbfs at /mnt/hugefs, but only on an empty
// directory or none (made then) with nothing mounted on it; every -L run asks for 9999999
// huge pages. The huge page count found, the mount and the run are recorded before
// either is changed, and the mount the runs made (also one a killed run left) is used
// again. Returns 0, or -1 with errno set when the state could not be recorded, the mount
// failed, or the mount point is refused (then MountPointRefusal says why); nothing is
// changed then, and the run is not registered. Prints nothing.
int JoinLargePages();

// Why the last JoinLargePages refused the mount point: what is at /mnt/hugefs and what
// to do about it (a directory that holds files, a file system that no run of the tool
// mounted, something that is not a directory). "" when it did not refuse it.
const char* MountPointRefusal();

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

// In a child, before it makes its backing file at szPath: records the file, so that a
// run that finds this process and its run gone removes it. Returns false when it could
// not be recorded (the state cannot be used); the file is then made without a record,
// as before. Prints nothing.
bool RecordBackingFile(const char* szPath);

// In a child, once its recorded backing file is made (open at fd): records the file's
// device and inode, so that only that file is ever removed under its name.
void NoteBackingFileMade(int fd);

// Ends the records of the backing files of process nPid of this run, after the file was
// removed or kept (by the child itself at its end, or by the parent once it reaped a
// child that could not). Removes nothing.
void ForgetBackingFiles(long long nPid);

// At the parent's very end, after every child has ended: ends this run's registration,
// drops runs that are no longer alive and removes the recorded backing files of runs that
// are gone (and of this run's children, which it did not remove itself). When no run that
// uses large pages is left, unmounts the mount the runs made once nothing is left in it
// (a recorded mount that is not there only loses the empty mount point a run made) and
// puts the huge page count back; when no run at all is left, puts max_map_count back and
// removes the state file. A value somebody else set since the runs set theirs is left as
// it is. Prints nothing. Does nothing in a child, or when no state file exists.
void LeaveMachineState();
