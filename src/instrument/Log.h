// LogPrintf and the info log (-x). Called from every subsystem that reports progress.
#pragma once

#include <cstdio>

extern FILE* fpInfoLog;  // the info log, or null; opened by InitLogInfo, never closed

// Prints one message (at most 255 characters) on standard output and, with -x,
// first copies it into the info log and flushes that.
void LogPrintf(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));

// Characters of a LogPrintfLong message, terminator included: an error record with a
// backing path of up to 1,023 characters and a summary with all 32 bits fit whole.
constexpr int kLongMessageLen = 4096;

// As LogPrintf, for the lines that can be longer than 255 characters (the error
// records and their summary): at most kLongMessageLen - 1 characters.
void LogPrintfLong(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));

// Characters of a log's path, terminator included: the log directory and the name.
constexpr int kLogPathLen = 4096 + 64;

// The path of this process's log szName ("long_info.out", "access_rate.out",
// "access_time.out"): in the --log-dir directory, else /tmp, named by the process id.
void LogFilePath(char* szPath, size_t nSize, const char* szName);

// Opens "/tmp/%d.long_info.out" (or the same name under --log-dir; made afresh by
// CreateOwnFile) and writes its header. Ends the process with status nErrors + 1 when
// the log cannot be opened.
void InitLogInfo();
