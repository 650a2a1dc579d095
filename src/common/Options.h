// Settings taken from the command line, and the page sizes fixed at start-up.
// Defined in Globals.cpp; written by DriverMain while it parses the options.
#pragma once

extern int lpageflag;              // 1: pool of large pages on hugetlbfs (-L)
extern int filebacksize;           // -f value, -1 = not given (anonymous or hugetlbfs pool)
extern const char* filebackpath;   // -d value (the argument itself), null = "/temp"
extern const char* filebackconfig; // native file-system set-up script, null = built-in default
extern int accessRate;             // 1: per-second access-rate log (-r)
extern int accessTime;             // 1: access-time log (-t)
extern int logInfo;                // 1: info log (-x)
extern const char* szSummaryFile;  // --summary FILE: the run summary's path, null = none
extern const char* szMetricsFile;  // --metrics FILE: the run's metrics file, null = none
extern const char* szMetricsLabel; // --metrics-label TEXT: the metrics' profile label, null =
                                   // the script's file name
extern const char* szLogDir;       // --log-dir DIR: where the logs go, null = /tmp
extern long long nSeedOption;      // --seed N: the seed of the run (0 to 4294967295), -1 = time
// --hugefs-dir DIR: an existing hugetlbfs mount for the pool (sets lpageflag); the tool
// neither mounts nor unmounts it. Null: -L mounts /mnt/hugefs.
extern const char* szHugefsDir;
extern int fMceEarly;               // --mce-early: children ask for early memory-error signals
extern long long nMaxErrors;       // --max-errors: bad pages a check reports, 0 = stop at the first
extern const char* szDimmMapFile;  // --dimm-map FILE: physical ranges and their DIMMs, null = none
extern int fRetire;                // --retire: ask the kernel to take bad pages out at the end

extern long long nativePagesize;   // bytes, the system page size
extern long long lpagesize;        // bytes, the large page size with -L, else 0
