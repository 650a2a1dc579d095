// installedEdac and installedDmi: the memory the machine says is installed, from the
// DIMM sizes of the kernel's EDAC tree and from dmidecode's memory devices, and the
// warning when MemTotal falls short of it. Called by DriverMain.
#include "machine/Installed.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/Sysctl.h"
#include "machine/EdacTree.h"

extern char** environ;

InstalledSource installedEdac;
InstalledSource installedDmi;

namespace {

constexpr int kPathLen = 1024;               // paths built here, terminator included
constexpr size_t kMaxDmiOutput = 1 << 20;    // bytes of dmidecode's output read at most
constexpr long long kMB = 1024LL * 1024;

// Where dmidecode is installed; the first that exists is run. Fixed paths: the tool
// runs as root and does not take a program from the caller's PATH.
constexpr const char* kDmidecodePaths[] = {"/usr/sbin/dmidecode", "/sbin/dmidecode",
                                           "/usr/bin/dmidecode"};

// Copies szText into szOut (kInstalledNameLen), cut at its end, without line ends or
// other control characters, and without the blanks at either end.
void CopyName(char* szOut, const char* szText, size_t nLen)
{
    while (nLen > 0 && isspace(static_cast<unsigned char>(*szText))) {
        ++szText;
        --nLen;
    }
    while (nLen > 0 && isspace(static_cast<unsigned char>(szText[nLen - 1])))
        --nLen;
    size_t n = 0;
    for (; n < nLen && n < kInstalledNameLen - 1; ++n)
        szOut[n] = iscntrl(static_cast<unsigned char>(szText[n])) ? ' ' : szText[n];
    szOut[n] = '\0';
}

// Adds a DIMM of nBytes (above 0) to pOut while there is room.
void AddDimm(InstalledSource* pOut, const char* szName, size_t nName, const char* szLabel,
             size_t nLabel, long long nBytes)
{
    if (nBytes <= 0 || pOut->nDimms >= kMaxInstalledDimms)
        return;
    InstalledDimm* pDimm = &pOut->dimms[pOut->nDimms++];
    CopyName(pDimm->szName, szName, nName);
    CopyName(pDimm->szLabel, szLabel, nLabel);
    pDimm->nBytes = nBytes;
    pOut->nBytes += nBytes;
}

// The DIMMs (or ranks) of controller szMc under szRoot.
void ReadControllerDimms(const char* szRoot, const char* szMc, InstalledSource* pOut)
{
    char szMcDir[kPathLen];
    if (snprintf(szMcDir, sizeof szMcDir, "%s/%s", szRoot, szMc) >= kPathLen)
        return;
    dirent** pList = nullptr;
    const int nDimms = scandir(szMcDir, &pList, IsEdacDimm, versionsort);
    for (int d = 0; d < nDimms; ++d) {
        char szPath[kPathLen];
        char szText[64];
        char szLabel[kInstalledNameLen] = "";
        char szName[kInstalledNameLen];
        const char* szDimm = pList[d]->d_name;
        if (snprintf(szPath, sizeof szPath, "%s/%s/size", szMcDir, szDimm) < kPathLen &&
            ReadSmallFile(szPath, szText, sizeof szText)) {
            char* pEnd = nullptr;
            const long long nMB = strtoll(szText, &pEnd, 10);
            if (snprintf(szPath, sizeof szPath, "%s/%s/dimm_label", szMcDir, szDimm) <
                    kPathLen &&
                ReadSmallFile(szPath, szLabel, sizeof szLabel))
                szLabel[strcspn(szLabel, "\n")] = '\0';
            const int nName = snprintf(szName, sizeof szName, "%s/%s", szMc, szDimm);
            if (pEnd != szText && nMB > 0 && nMB < (1LL << 40) && nName > 0)
                AddDimm(pOut, szName, strlen(szName), szLabel, strlen(szLabel), nMB * kMB);
        }
        free(pList[d]);
    }
    free(pList);
}

// A dmidecode size unit and the power of two it stands for.
struct DmiUnit {
    const char* szName;
    int nShift;
};
constexpr DmiUnit kDmiUnits[] = {{"bytes", 0}, {"kB", 10}, {"KB", 10}, {"MB", 20},
                                 {"GB", 30},   {"TB", 40}};

// Whether the nLen characters at p are exactly szWord.
bool IsWord(const char* p, size_t nLen, const char* szWord)
{
    return strlen(szWord) == nLen && strncmp(p, szWord, nLen) == 0;
}

// The byte count of the dmidecode size of nLen characters at p ("32 GB", "16384 MB"), or
// 0 for anything else ("No Module Installed", "Unknown", "Not Provided").
long long DmiSizeBytes(const char* p, size_t nLen)
{
    long long n = 0;
    size_t k = 0;
    for (; k < nLen && isdigit(static_cast<unsigned char>(p[k])); ++k) {
        if (n > (1LL << 40))
            return 0; // no device is that large in any unit
        n = n * 10 + (p[k] - '0');
    }
    if (k == 0 || n == 0 || k >= nLen || p[k] != ' ')
        return 0;
    ++k;
    while (nLen > k && isspace(static_cast<unsigned char>(p[nLen - 1])))
        --nLen;
    for (const DmiUnit& u : kDmiUnits) {
        if (IsWord(p + k, nLen - k, u.szName))
            return n < (1LL << (62 - u.nShift)) ? n << u.nShift : 0;
    }
    return 0;
}

// The record of `dmidecode -t memory` being read: whether it is a memory device, and
// the size, Locator and Bank Locator it gave so far (pointers into the text).
struct DmiRecord {
    bool fDevice;
    long long nBytes;
    const char* pLocator;
    size_t nLocator;
    const char* pBank;
    size_t nBank;
};

// Ends the record: a memory device with a size becomes a DIMM of pOut.
void EndDmiRecord(DmiRecord* pRec, InstalledSource* pOut)
{
    if (pRec->fDevice)
        AddDimm(pOut, pRec->pLocator, pRec->nLocator, pRec->pBank, pRec->nBank, pRec->nBytes);
    *pRec = DmiRecord{false, 0, "", 0, "", 0};
}

// One line of nLine characters at p of `dmidecode -t memory` output, into the record.
void ReadDmiLine(const char* p, size_t nLine, DmiRecord* pRec, InstalledSource* pOut)
{
    if (nLine == 0 || (nLine >= 7 && strncmp(p, "Handle ", 7) == 0)) {
        EndDmiRecord(pRec, pOut); // a blank line or the next record's handle
        return;
    }
    if (p[0] != '\t' && p[0] != ' ') {
        pRec->fDevice = IsWord(p, nLine, "Memory Device"); // a record's title
        return;
    }
    // "\tKey: value", one tab in; deeper lines (lists under a key) are not keys.
    if (!pRec->fDevice || p[0] != '\t' || nLine < 2 || p[1] == '\t' || p[1] == ' ')
        return;
    size_t nColon = 1;
    while (nColon + 1 < nLine && !(p[nColon] == ':' && p[nColon + 1] == ' '))
        ++nColon;
    if (nColon + 1 >= nLine)
        return;
    const char* pKey = p + 1;
    const size_t nKey = nColon - 1;
    const char* pValue = p + nColon + 2;
    const size_t nValue = nLine - nColon - 2;
    if (IsWord(pKey, nKey, "Size")) {
        pRec->nBytes = DmiSizeBytes(pValue, nValue);
    } else if (IsWord(pKey, nKey, "Locator")) {
        pRec->pLocator = pValue;
        pRec->nLocator = nValue;
    } else if (IsWord(pKey, nKey, "Bank Locator")) {
        pRec->pBank = pValue;
        pRec->nBank = nValue;
    }
}

} // namespace

void ReadEdacInstalled(const char* szRoot, InstalledSource* pOut)
{
    pOut->nDimms = 0;
    pOut->nBytes = 0;
    dirent** pList = nullptr;
    const int nMcs = scandir(szRoot, &pList, IsEdacController, versionsort);
    for (int m = 0; m < nMcs; ++m) {
        ReadControllerDimms(szRoot, pList[m]->d_name, pOut);
        free(pList[m]);
    }
    free(pList);
}

void ParseDmidecodeMemory(const char* szText, InstalledSource* pOut)
{
    pOut->nDimms = 0;
    pOut->nBytes = 0;
    DmiRecord rec{false, 0, "", 0, "", 0};
    for (const char* p = szText; *p != '\0';) {
        const char* pEnd = strchr(p, '\n');
        const size_t nLine = pEnd != nullptr ? static_cast<size_t>(pEnd - p) : strlen(p);
        ReadDmiLine(p, nLine, &rec, pOut);
        p += nLine;
        if (*p == '\n')
            ++p;
    }
    EndDmiRecord(&rec, pOut);
}

void ReadDmidecodeInstalled(InstalledSource* pOut)
{
    pOut->nDimms = 0;
    pOut->nBytes = 0;
    const char* szProgram = nullptr;
    for (const char* szPath : kDmidecodePaths) {
        if (access(szPath, X_OK) == 0) {
            szProgram = szPath;
            break;
        }
    }
    int fds[2];
    if (szProgram == nullptr || pipe2(fds, O_CLOEXEC) != 0)
        return;
    // Output written so far must not be written again by the new process.
    fflush(nullptr);
    posix_spawn_file_actions_t actions;
    (void)posix_spawn_file_actions_init(&actions);
    (void)posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    (void)posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    (void)posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // dmidecode gets SIGPIPE's default action back: this process ignores it.
    posix_spawnattr_t attr;
    (void)posix_spawnattr_init(&attr);
    sigset_t dfl;
    sigemptyset(&dfl);
    sigaddset(&dfl, SIGPIPE);
    (void)posix_spawnattr_setsigdefault(&attr, &dfl);
    (void)posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    char szArg0[] = "dmidecode";
    char szArg1[] = "-t";
    char szArg2[] = "memory";
    char* argv[] = {szArg0, szArg1, szArg2, nullptr};
    pid_t pid = -1;
    const bool fStarted = posix_spawn(&pid, szProgram, &actions, &attr, argv, environ) == 0;
    (void)posix_spawn_file_actions_destroy(&actions);
    (void)posix_spawnattr_destroy(&attr);
    close(fds[1]);
    // The output, cut at kMaxDmiOutput bytes (the rest is read and dropped, so dmidecode
    // never blocks), and a terminator.
    char* pText = static_cast<char*>(malloc(kMaxDmiOutput + 1));
    size_t nText = 0;
    if (fStarted) {
        char buf[4096];
        for (;;) {
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            const size_t nKeep = nText + static_cast<size_t>(n) <= kMaxDmiOutput
                                     ? static_cast<size_t>(n)
                                     : kMaxDmiOutput - nText;
            if (pText != nullptr)
                memcpy(pText + nText, buf, nKeep);
            nText += nKeep;
        }
    }
    close(fds[0]);
    int wstatus = 0;
    pid_t got = -1;
    if (fStarted) {
        while ((got = waitpid(pid, &wstatus, 0)) < 0 && errno == EINTR) {
        }
    }
    if (pText != nullptr && got == pid && WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) {
        pText[nText] = '\0';
        ParseDmidecodeMemory(pText, pOut);
    }
    free(pText);
}

int WarnInstalledGap(const InstalledSource& src, const char* szSource, long long nMemTotalKB)
{
    if (src.nDimms == 0 || nMemTotalKB < 0)
        return 0;
    long long nSmallest = src.dimms[0].nBytes;
    for (int k = 1; k < src.nDimms; ++k)
        nSmallest = src.dimms[k].nBytes < nSmallest ? src.dimms[k].nBytes : nSmallest;
    const long long nTotalBytes = nMemTotalKB * 1024;
    const long long nGap = src.nBytes - nTotalBytes;
    if (nGap <= nSmallest)
        return 0;
    printf("Warning: %s says %lld MB of memory is installed, %lld MB more than MemTotal "
           "(%lld MB) and more than one DIMM (%lld MB): memory the kernel does not see is "
           "memory no run tests.\n",
           szSource, src.nBytes / kMB, nGap / kMB, nTotalBytes / kMB, nSmallest / kMB);
    return 1;
}
