// Reading and writing numbers in /proc/sys files, without a shell. Used by the pool
// (max_map_count), PAGESIZE (max_map_count) and the large-page set-up (nr_hugepages).
#pragma once

// The decimal number at the start of the file at szPath; -1 when the file cannot be
// read, does not start with a digit, or holds a number too large for 64 bits.
long long ReadSysctlNumber(const char* szPath);

// Writes nValue and a newline into the file at szPath. Returns true when the whole
// text was written and the file closed cleanly; otherwise false with errno set.
bool WriteSysctlNumber(const char* szPath, long long nValue);
