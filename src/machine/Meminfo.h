// GetLargePageSizeFrom: the large page size from a meminfo-format file. Called by
// getlpagesize and by the machine state.
#pragma once

// The large page size in KB read from the meminfo-format file at szPath, or -1 (after
// "Error: Can't open meminfo file" when the file cannot be opened). The value is the
// token after the first token that begins with "Hugepagesize"; -1 when there is none, or
// when it does not start with a positive decimal number that fits in an int.
int GetLargePageSizeFrom(const char* szPath);
