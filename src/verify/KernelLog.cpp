// The kernel log's reports of memory errors: the parsers of the EDAC core's lines and of
// firmware-first records, and the reader of /dev/kmsg (KernelLogStart in the parent,
// PollKernelLog in each child). Called by verify/Dimm.cpp.
#include "verify/KernelLog.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr const char* kDefaultKernelLog = "/dev/kmsg";
constexpr long long kLineBytes = 64;       // a firmware address without a mask: its cache line
constexpr long long kMaxGrain = 1LL << 40; // larger grains are taken as this
constexpr int kRecordLen = 16384;          // a record line kept whole, terminator included
constexpr const char* kHardwareError = "[Hardware Error]: ";

// The reader's state in this process. A child inherits the parent's start and no open log.
long long nStartSeq = -1;   // the last record before the run started, -1: none
long long nSeenSeq = -1;    // the last record read by this process
int fdLog = -1;             // the log, open in a process that polled it
char szPending[kRecordLen]; // a line read in part (a file's last line being written)
int nPending = 0;
FirmwareRecord firmware = {};

// The smallest power of two at least n, within 1 to kMaxGrain.
long long GrainBytes(long long n)
{
    if (n <= 1)
        return 1;
    if (n >= kMaxGrain)
        return kMaxGrain;
    long long nBytes = 1;
    while (nBytes < n)
        nBytes <<= 1;
    return nBytes;
}

// An EDAC core line, "EDAC MC<n>: <count> CE|UE [<message> ]on <label> (<location>
// page:0x<p> offset:0x<o> grain:<g>[ syndrome:0x<s>][ - <detail>])": its report, or false
// for a line of another kind.
bool ParseEdacLine(const char* szMessage, MemoryReport* pReport)
{
    const char* p = szMessage;
    if (strncmp(p, "EDAC MC", 7) != 0 || !isdigit(static_cast<unsigned char>(p[7])))
        return false;
    p += 7;
    while (isdigit(static_cast<unsigned char>(*p)))
        ++p;
    if (strncmp(p, ": ", 2) != 0 || !isdigit(static_cast<unsigned char>(p[2])))
        return false;
    p += 2;
    while (isdigit(static_cast<unsigned char>(*p)))
        ++p;
    if (strncmp(p, " CE ", 4) != 0 && strncmp(p, " UE ", 4) != 0)
        return false;
    p += 4;
    // The label follows the first "on " (the message before it may be empty) and ends at
    // the parenthesis that opens the location and address.
    const char* szLabel = nullptr;
    if (strncmp(p, "on ", 3) == 0) {
        szLabel = p + 3;
    } else {
        szLabel = strstr(p, " on ");
        if (szLabel == nullptr)
            return false;
        szLabel += 4;
    }
    const char* szPage = strstr(szLabel, "page:0x");
    if (szPage == nullptr)
        return false;
    const char* szOpen = nullptr;
    for (const char* q = szLabel; q < szPage; ++q) {
        if (q[0] == ' ' && q[1] == '(')
            szOpen = q;
    }
    if (szOpen == nullptr)
        return false;
    unsigned long long nPage = 0;
    unsigned long long nOffset = 0;
    long long nGrain = 0;
    if (sscanf(szPage, "page:0x%llx offset:0x%llx grain:%lld", &nPage, &nOffset, &nGrain) != 3)
        return false;
    *pReport = MemoryReport{};
    pReport->nSource = kSourceEdacLog;
    CleanReportLabel(szLabel, static_cast<size_t>(szOpen - szLabel), pReport->szLabel);
    const long nSysPage = sysconf(_SC_PAGESIZE);
    const long long nGrainBytes = GrainBytes(nGrain);
    pReport->nBytes = nGrainBytes;
    if (nPage == 0 && nOffset == 0) {
        pReport->nAddress = -1; // the driver did not know the address
    } else {
        const unsigned long long nAddress =
            nPage * static_cast<unsigned long long>(nSysPage > 0 ? nSysPage : 4096) + nOffset;
        pReport->nAddress =
            static_cast<long long>(nAddress & ~static_cast<unsigned long long>(nGrainBytes - 1));
    }
    return true;
}

// The report of the firmware record read so far.
MemoryReport FirmwareReport(const FirmwareRecord& record, long long nWindow)
{
    MemoryReport report = {};
    report.nSource = kSourceFirmwareLog;
    snprintf(report.szLabel, sizeof report.szLabel, "%s", record.szLabel);
    report.nWindow = nWindow;
    report.nAddress = -1;
    report.nBytes = 1;
    if (record.nAddress >= 0) {
        const unsigned long long nMask = static_cast<unsigned long long>(record.nMask);
        const unsigned long long nSpan = ~nMask + 1; // a whole mask: a power of two
        if (nMask != 0 && nSpan != 0 && (nSpan & (nSpan - 1)) == 0 &&
            nSpan <= static_cast<unsigned long long>(kMaxGrain)) {
            report.nAddress =
                static_cast<long long>(static_cast<unsigned long long>(record.nAddress) & nMask);
            report.nBytes = static_cast<long long>(nSpan);
        } else {
            report.nAddress = record.nAddress & ~(kLineBytes - 1);
            report.nBytes = kLineBytes;
        }
    }
    return report;
}

// The body of a firmware line and its record's number, or null for another line.
const char* FirmwareBody(const char* szMessage, int* pnGroup)
{
    const char* szAt = strstr(szMessage, kHardwareError);
    if (szAt == nullptr)
        return nullptr;
    *pnGroup = 0;
    if (szMessage[0] == '{')
        *pnGroup = atoi(szMessage + 1);
    const char* p = szAt + strlen(kHardwareError);
    while (*p == ' ')
        ++p;
    return p;
}

bool StartsWith(const char* sz, const char* szPrefix)
{
    return strncmp(sz, szPrefix, strlen(szPrefix)) == 0;
}

// Reads the records of nLen bytes at p (whole lines, in /dev/kmsg's format) after
// nAfterSeq; returns how many reports were added and raises *pnLastSeq to the last
// record seen.
int ReadRecordLines(char* p, long long nAfterSeq, long long nWindow, ReportSink* pSink,
                    long long* pnLastSeq)
{
    int nAdded = 0;
    while (*p != '\0') {
        char* pEnd = strchr(p, '\n');
        if (pEnd != nullptr)
            *pEnd = '\0';
        long long nSeq = -1;
        const char* szMessage = nullptr;
        if (SplitKmsgRecord(p, &nSeq, &szMessage)) {
            if (nSeq > *pnLastSeq)
                *pnLastSeq = nSeq;
            if (nSeq > nAfterSeq)
                nAdded += KernelLogMessage(&firmware, szMessage, nWindow, pSink);
        }
        if (pEnd == nullptr)
            break;
        p = pEnd + 1;
    }
    return nAdded;
}

// Reads what the open log holds beyond what this process read: whole lines only, a part
// line kept for the next call. Returns the reports added.
int ReadNewRecords(long long nAfterSeq, long long nWindow, ReportSink* pSink, long long* pnLastSeq)
{
    int nAdded = 0;
    char chunk[8192];
    for (;;) {
        const ssize_t n = read(fdLog, chunk, sizeof chunk - 1);
        if (n < 0 && (errno == EINTR || errno == EPIPE))
            continue; // EPIPE: records were overwritten before they were read
        if (n <= 0)
            break; // the end (EAGAIN for the device, 0 for a file), or an error
        chunk[n] = '\0';
        const char* p = chunk;
        while (*p != '\0') {
            const char* pEnd = strchr(p, '\n');
            const size_t nPart = pEnd != nullptr ? static_cast<size_t>(pEnd - p) : strlen(p);
            if (static_cast<size_t>(nPending) + nPart < sizeof szPending) {
                memcpy(szPending + nPending, p, nPart);
                nPending += static_cast<int>(nPart);
            } else {
                nPending = sizeof szPending - 1; // a line too long is cut
            }
            szPending[nPending] = '\0';
            if (pEnd == nullptr)
                break;
            nAdded += ReadRecordLines(szPending, nAfterSeq, nWindow, pSink, pnLastSeq);
            nPending = 0;
            p = pEnd + 1;
        }
    }
    return nAdded;
}

} // namespace

void CleanReportLabel(const char* p, size_t nLen, char (&szOut)[kReportLabelLen])
{
    // Quotes and control characters become blanks first, so that outer ones go too.
    size_t nOut = 0;
    for (size_t i = 0; i < nLen && nOut < sizeof szOut - 1; ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        const char cOut = c == '"' || iscntrl(c) ? ' ' : static_cast<char>(c);
        if (cOut != ' ' || nOut > 0)
            szOut[nOut++] = cOut;
    }
    while (nOut > 0 && szOut[nOut - 1] == ' ')
        --nOut;
    szOut[nOut] = '\0';
    if (strcmp(szOut, "any memory") == 0 || strcmp(szOut, "unknown memory") == 0)
        szOut[0] = '\0';
}

void AddReport(ReportSink* pSink, const MemoryReport& report)
{
    if (pSink->nMax <= 0)
        return;
    pSink->pReports[pSink->nCount % pSink->nMax] = report;
    ++pSink->nCount;
}

int ReportsHeld(const ReportSink& sink)
{
    return sink.nCount < sink.nMax ? static_cast<int>(sink.nCount) : sink.nMax;
}

const MemoryReport& ReportAt(const ReportSink& sink, int k)
{
    const long long nFirst = sink.nCount < sink.nMax ? 0 : sink.nCount - sink.nMax;
    return sink.pReports[(nFirst + k) % sink.nMax];
}

int KernelLogFlush(FirmwareRecord* pRecord, long long nWindow, ReportSink* pSink)
{
    const bool fReport =
        pRecord->fOpen != 0 && (pRecord->nAddress >= 0 || pRecord->szLabel[0] != '\0');
    if (fReport)
        AddReport(pSink, FirmwareReport(*pRecord, nWindow));
    *pRecord = FirmwareRecord{};
    pRecord->nAddress = -1;
    return fReport ? 1 : 0;
}

int KernelLogMessage(FirmwareRecord* pRecord, const char* szMessage, long long nWindow,
                     ReportSink* pSink)
{
    MemoryReport report;
    if (ParseEdacLine(szMessage, &report)) {
        report.nWindow = nWindow;
        AddReport(pSink, report);
        return 1;
    }
    int nGroup = 0;
    const char* szBody = FirmwareBody(szMessage, &nGroup);
    if (szBody == nullptr)
        return 0;
    const bool fStart = StartsWith(szBody, "Hardware error from") ||
                        StartsWith(szBody, "event severity:") || StartsWith(szBody, "Error ") ||
                        StartsWith(szBody, "section_type:");
    const bool fPart = StartsWith(szBody, "physical_address:") ||
                       StartsWith(szBody, "physical_address_mask:") ||
                       StartsWith(szBody, "DIMM location:");
    if (!fStart && !fPart)
        return 0; // another line of the record (status, node, ...), or a machine-check line
    int nAdded = 0;
    // A new section or record, another record's line, or a second address ends the one read.
    if (fStart || (pRecord->fOpen != 0 && nGroup != pRecord->nGroup) ||
        (StartsWith(szBody, "physical_address: ") && pRecord->nAddress >= 0))
        nAdded += KernelLogFlush(pRecord, nWindow, pSink);
    if (StartsWith(szBody, "section_type:")) {
        pRecord->fOpen = strstr(szBody, "memory error") != nullptr ? 1 : 0;
        pRecord->nGroup = nGroup;
        return nAdded;
    }
    if (fStart)
        return nAdded;
    if (StartsWith(szBody, "physical_address: ")) {
        pRecord->fOpen = 1; // also when the section's first lines were lost
        pRecord->nGroup = nGroup;
        pRecord->nAddress = static_cast<long long>(strtoull(szBody + 18, nullptr, 16));
    } else if (pRecord->fOpen == 0) {
        return nAdded; // a mask or location of a section that is not a memory error
    } else if (StartsWith(szBody, "physical_address_mask: ")) {
        pRecord->nMask = static_cast<long long>(strtoull(szBody + 23, nullptr, 16));
    } else {
        const char* szLocation = szBody + strlen("DIMM location:");
        // "DIMM location: not present. DMI handle: 0x..." names no DIMM.
        if (strstr(szLocation, "not present") == nullptr)
            CleanReportLabel(szLocation, strlen(szLocation), pRecord->szLabel);
    }
    return nAdded;
}

bool SplitKmsgRecord(const char* szLine, long long* pnSeq, const char** pszMessage)
{
    if (!isdigit(static_cast<unsigned char>(szLine[0])))
        return false;
    const char* szComma = strchr(szLine, ',');
    const char* szSemicolon = strchr(szLine, ';');
    if (szComma == nullptr || szSemicolon == nullptr || szComma > szSemicolon ||
        !isdigit(static_cast<unsigned char>(szComma[1])))
        return false;
    *pnSeq = strtoll(szComma + 1, nullptr, 10);
    *pszMessage = szSemicolon + 1;
    return true;
}

int ParseKernelLogText(const char* szText, long long nAfterSeq, long long nWindow,
                       ReportSink* pSink)
{
    const size_t nLen = strlen(szText);
    char* pCopy = static_cast<char*>(malloc(nLen + 1));
    if (pCopy == nullptr)
        return 0;
    memcpy(pCopy, szText, nLen + 1);
    long long nLastSeq = -1;
    firmware = FirmwareRecord{};
    firmware.nAddress = -1;
    int nAdded = ReadRecordLines(pCopy, nAfterSeq, nWindow, pSink, &nLastSeq);
    nAdded += KernelLogFlush(&firmware, nWindow, pSink);
    free(pCopy);
    return nAdded;
}

const char* KernelLogPath()
{
    const char* szPath = getenv("PAGESTRESS_KMSG");
    return szPath != nullptr && szPath[0] != '\0' ? szPath : kDefaultKernelLog;
}

bool KernelLogStart()
{
    nStartSeq = nSeenSeq = -1;
    const int fd = open(KernelLogPath(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        // A test's file may be made after the start; /dev/kmsg that cannot be read is none.
        return err == ENOENT && strcmp(KernelLogPath(), kDefaultKernelLog) != 0;
    }
    // Only the sequence numbers are wanted here: no report is kept.
    MemoryReport discard;
    ReportSink none = {&discard, 0, 0};
    fdLog = fd;
    nPending = 0;
    (void)ReadNewRecords(-1, 0, &none, &nStartSeq);
    close(fd);
    fdLog = -1;
    nPending = 0;
    nSeenSeq = nStartSeq;
    return true;
}

int PollKernelLog(long long nWindow, ReportSink* pSink)
{
    if (fdLog < 0) {
        fdLog = open(KernelLogPath(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fdLog < 0)
            return 0; // tried again after the next command
    }
    // Records are read in order; those up to the run's start (or read before) are skipped.
    int nAdded = ReadNewRecords(nSeenSeq, nWindow, pSink, &nSeenSeq);
    // The lines of a firmware record come at once: what is open now is all of it.
    nAdded += KernelLogFlush(&firmware, nWindow, pSink);
    return nAdded;
}

void ResetKernelLog()
{
    if (fdLog >= 0)
        close(fdLog);
    fdLog = -1;
    nStartSeq = nSeenSeq = -1;
    nPending = 0;
    firmware = FirmwareRecord{};
    firmware.nAddress = -1;
}
