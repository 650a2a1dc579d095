// LogPrintf and the info log (-x). Called from every subsystem that reports progress.
#pragma once

#include <cstdio>

extern FILE* fpInfoLog;  // the info log, or null; opened by InitLogInfo, never closed

// Prints one message (at most 255 characters) on standard output and, with -x,
// first copies it into the info log and flushes that.
void LogPrintf(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));

// Opens "/tmp/%d.long_info.out" and writes its header. Ends the process with status
// nErrors + 1 when the log cannot be opened.
void InitLogInfo();
