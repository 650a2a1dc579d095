// Reading small files of /proc and /sys, and writing numbers into /proc/sys files, without
// a shell. Used by the pool and PAGESIZE (max_map_count), the machine state (nr_hugepages,
// process start times), the failed-child lines (cgroup files) and the EDAC counters.
#pragma once

// Reads the start of the file at szPath into szText: at most nLen - 1 bytes, and a
// terminator. Returns false when the file cannot be opened or read.
bool ReadSmallFile(const char* szPath, char* szText, int nLen);

// The decimal number at the start of the file at szPath; -1 when the file cannot be
// read, does not start with a digit, or holds a number too large for 64 bits.
long long ReadSysctlNumber(const char* szPath);

// Writes nValue and a newline into the file at szPath. Returns true when the whole
// text was written and the file closed cleanly; otherwise false with errno set.
bool WriteSysctlNumber(const char* szPath, long long nValue);
