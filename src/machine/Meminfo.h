// GetLargePageSizeFrom: the large page size from a meminfo-format file; MeminfoKB: any
// of its KB figures. Called by getlpagesize, the machine state and DriverMain.
#pragma once

// The large page size in KB read from the meminfo-format file at szPath, or -1 (after
// "Error: Can't open meminfo file" when the file cannot be opened). The value is the
// token after the first token that begins with "Hugepagesize"; -1 when there is none, or
// when it does not start with a positive decimal number that fits in an int.
int GetLargePageSizeFrom(const char* szPath);

// The KB figure of the line "<szKey>: <n> kB" of the meminfo-format file at szPath
// (szKey without its colon, "MemAvailable"), or -1 when the file cannot be read or has no
// such line with a number. Prints nothing.
long long MeminfoKB(const char* szPath, const char* szKey);
