// LogPrintf, the progress-message printer, LogPrintfLong for the error records, and the
// info log (fpInfoLog, InitLogInfo).
// LogPrintf is called from the interpreter's thread and from worker threads at once.
#include "instrument/Log.h"

#include <cstdarg>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "common/Options.h"
#include "common/OwnFile.h"
#include "common/ProcState.h"

// Written only by InitLogInfo, at start-up before any other thread exists; its
// stream lock serialises the writers that follow.
FILE* fpInfoLog = nullptr;

// Copies one formatted message into the info log (with -x) and prints it.
static void LogText(const char* szText)
{
    if (logInfo != 0 && fpInfoLog != nullptr) {
        // Held across the flush so that each message reaches the file in one write,
        // also when children write into the same file through inherited copies.
        flockfile(fpInfoLog);
        (void)fputs(szText, fpInfoLog);   // a lost copy in the log loses nothing else
        (void)fflush(fpInfoLog);
        funlockfile(fpInfoLog);
    }
    // Printed as text: a '%' that came in through the arguments stays a '%'.
    (void)fputs(szText, stdout);
}

void LogPrintf(const char* szFormat, ...)
{
    // One buffer per call, so calls from several threads never share a message.
    char szInfo[256];
    va_list args;
    va_start(args, szFormat);
    (void)vsnprintf(szInfo, sizeof szInfo, szFormat, args);   // cut after 255 characters
    va_end(args);
    LogText(szInfo);
}

void LogPrintfLong(const char* szFormat, ...)
{
    char szInfo[kLongMessageLen];
    va_list args;
    va_start(args, szFormat);
    (void)vsnprintf(szInfo, sizeof szInfo, szFormat, args);
    va_end(args);
    LogText(szInfo);
}

void LogFilePath(char* szPath, size_t nSize, const char* szName)
{
    snprintf(szPath, nSize, "%s/%d.%s", szLogDir != nullptr ? szLogDir : "/tmp",
             static_cast<int>(getpid()), szName);
}

void InitLogInfo()
{
    char szPath[kLogPathLen];
    LogFilePath(szPath, sizeof szPath, "long_info.out");
    if (fpInfoLog != nullptr) {
        fclose(fpInfoLog);
        fpInfoLog = nullptr;
    }
    // Only a file this process has just made is used: see CreateOwnFile.
    FILE* fp = nullptr;
    const int fd = CreateOwnFile(szPath, O_RDWR | O_CLOEXEC, 0644);
    if (fd >= 0) {
        fp = fdopen(fd, "w+");
        if (fp == nullptr)
            close(fd);
    }
    if (fp == nullptr) {
        // The access-rate wording is the message this log has always printed; a refused
        // name has printed its own line.
        if (fd != kFileRefused)
            printf("Error: Unable to open access rate log %s\n", szPath);
        nErrors += 1;
        exit(static_cast<int>(nErrors.load()));
    }
    fpInfoLog = fp;
    printf("File: %s\n", szPath);
    fflush(stdout);
    (void)fputs("log info access\n", fpInfoLog);
    (void)fflush(fpInfoLog);
}
