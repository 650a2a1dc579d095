// What is at the mount point /mnt/hugefs (LookAtMountPoint): the file system mounted on
// it and what the directory holds, which the machine state looks at before it mounts
// hugetlbfs there or unmounts it. Called by the machine state.
#pragma once

constexpr const char* kHugefsMountPoint = "/mnt/hugefs";

// The mount point as found.
struct MountPointView {
    int fExists;             // something is at the path
    int fDirectory;          // it is a directory (a link to one is not)
    int fMounted;            // a file system is mounted on it
    unsigned long long nDev; // the device number of the file system mounted on top
    int fHugetlbfs;          // that file system is a hugetlbfs
    char szType[64];         // its type and source as /proc/self/mountinfo names them
    char szSource[256];
    int fHasEntries; // the directory (or the root of the mount) holds something
};

// Looks at kHugefsMountPoint: lstat, the last entry of /proc/self/mountinfo for it (the
// mount on top), and the entries of the directory. Prints nothing.
void LookAtMountPoint(MountPointView* pView);
