// The state file that every run of the tool on the machine shares: its records in memory,
// read whole under the lock of the state directory and written whole by putting a new
// file in the old one's place. Used by the machine state (MachineState.cpp).
#pragma once

// The state directory: PAGESTRESS_STATE_DIR when set (tests), else /run/pagestress.
// Made with mode 0700; a directory that is not a real directory of our user without
// write access for others is refused.
const char* StateDir();

constexpr int kRecordedPathLen = 1024; // characters of a recorded file's path, terminator included

// A run alive that needs a setting: its parent's id and start time (clock ticks after
// boot, so that a reused id is not taken for it); fLarge = 1 for a user of large pages.
struct RunRecord {
    long long nPid;
    long long nStart;
    int fLarge;
};

// A setting the runs changed: the value found before the first change (-1: no record)
// and the value the runs set (-1: not known, as when a run was killed while it wrote).
struct Setting {
    long long nFound;
    long long nSet;
};

// The hugetlbfs mount at /mnt/hugefs that the runs made: fMade = 1 from the moment it is
// recorded, before it is made; nDev the device number of the mount once made (0 while
// not known); fMadeDir = 1 when a run made the mount point too.
struct MountRecord {
    int fMade;
    unsigned long long nDev;
    int fMadeDir;
};

// A backing file, recorded before it is made: the process that makes it (nPid, nStart),
// the run that process belongs to (nRunPid, nRunStart), the file's device and inode
// once it is made (0 and 0 before), and its path.
struct FileRecord {
    long long nPid;
    long long nStart;
    long long nRunPid;
    long long nRunStart;
    unsigned long long nDev;
    unsigned long long nIno;
    char szPath[kRecordedPathLen];
};

// The file's content. The runs and files are arrays of malloc'd memory (null when
// empty), with room for nRunsRoom and nFilesRoom records.
struct State {
    Setting hugePages;
    Setting mapCount;
    MountRecord mount;
    RunRecord* pRuns;
    int nRuns;
    int nRunsRoom;
    FileRecord* pFiles;
    int nFiles;
    int nFilesRoom;
};

// The state directory, open and locked (dirFd, -1 when not), and the state read from it.
struct Locked {
    int dirFd;
    State state;
};

// Opens the state directory (making it when fCreate), takes its exclusive lock and reads
// the state file; a missing file is an empty state. A file that is not a whole record
// (no "end" line, or a line before it that is not whole) is believed in nothing: it is
// set aside as state.damaged.<time>.<pid> beside it for the operator, after one line on
// standard output, and the state read is empty. Returns false, with errno set and the
// reason for StateWhy, when the directory is missing (and not to be made), cannot be
// used safely, or the file cannot be read or set aside; nothing is locked then.
bool LockState(bool fCreate, Locked* pLocked);

// Writes the state into a new file and puts it in the place of the old one, so that a
// process killed at any moment leaves either the old records or the new ones, whole.
// Keeps the lock. Returns false with errno set (and the reason for StateWhy) when the
// file could not be written; the old one is then left as it was.
bool SaveState(Locked* pLocked);

// Writes the state back, or removes the file when nothing is left in it, frees the
// records and unlocks. A failed write leaves the records as they were last written.
void UnlockState(Locked* pLocked);

// Why the state directory or file could not be used, after LockState or SaveState failed.
const char* StateWhy();

// Adds a run record, or a file record, to the state. Returns false (errno ENOMEM, the
// state unchanged) when there is no memory for it.
bool AddRunRecord(State* pState, const RunRecord& run);
bool AddFileRecord(State* pState, const FileRecord& file);

// True when the state holds nothing: no setting, no mount, no run and no file.
bool StateEmpty(const State& state);
