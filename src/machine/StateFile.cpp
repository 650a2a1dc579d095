// StateDir, LockState, SaveState, UnlockState: the state file shared by all runs of the
// tool, read whole under the lock of its directory and replaced whole at each change.
// Called by the machine state (MachineState.cpp).
//
// The file holds one record per line:
//   hugepages <found> <set>            nr_hugepages as the first run that raised it found it,
//                                      and the value the runs set (-1: a write whose result
//                                      is not known)
//   mapcount <found> <set>             max_map_count likewise
//   mount /mnt/hugefs <dev> <madedir>  the hugetlbfs mount the runs made (or are about to
//                                      make): its device number (0: not known yet), and 1
//                                      when a run made the mount point too ("mount
//                                      /mnt/hugefs" alone, as earlier versions wrote it,
//                                      stands for "0 1")
//   run <pid> <start> <L>              a run alive: its parent's id and start time, L = 1
//                                      for a user of large pages
//   file <pid> <start> <runpid> <runstart> <dev> <ino> <path>
//                                      a backing file, recorded before it is made: the
//                                      process that makes it and its run (id and start
//                                      time each), the file's device and inode once made
//                                      (0 0 before), and its path (a backslash, and bytes
//                                      below 32 or 127, written as \xHH)
//   end                                the end of the records
// A file without its "end" line, or with a line before it that is not one of these, whole
// and with its newline, is a record cut short: nothing in it is believed.
#include "machine/StateFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "machine/MountPoint.h"

namespace {

constexpr const char* kDefaultStateDir = "/run/pagestress";
constexpr const char* kStateName = "state";
constexpr const char* kNewStateName = "state.new"; // the next state while it is written

constexpr State kNoState = {{-1, -1}, {-1, -1}, {0, 0, 0}, nullptr, 0, 0, nullptr, 0, 0};

// Why the state directory or file could not be used, for StateWhy.
char szStateWhy[160] = "";

void SetWhyFromErrno(const char* szWhat, int err)
{
    snprintf(szStateWhy, sizeof szStateWhy, "%s/%s: %s", StateDir(), szWhat, strerror(err));
}

void FreeState(State* pState)
{
    free(pState->pRuns);
    free(pState->pFiles);
    *pState = kNoState;
}

// A cursor over one line of the file, its newline excluded.
struct Cursor {
    const char* p;
    const char* pEnd;
};

bool TakeText(Cursor* pCur, const char* szText)
{
    const size_t n = strlen(szText);
    if (static_cast<size_t>(pCur->pEnd - pCur->p) < n || memcmp(pCur->p, szText, n) != 0)
        return false;
    pCur->p += n;
    return true;
}

// Takes the digits at the cursor (at least one) as an unsigned 64-bit number.
bool TakeDigits(Cursor* pCur, unsigned long long* pn)
{
    unsigned long long n = 0;
    int nDigits = 0;
    for (; pCur->p < pCur->pEnd && *pCur->p >= '0' && *pCur->p <= '9'; ++pCur->p, ++nDigits) {
        if (__builtin_mul_overflow(n, 10ULL, &n) ||
            __builtin_add_overflow(n, static_cast<unsigned long long>(*pCur->p - '0'), &n))
            return false;
    }
    *pn = n;
    return nDigits > 0;
}

// Takes " <digits>" as an unsigned 64-bit number.
bool TakeUnsigned(Cursor* pCur, unsigned long long* pn)
{
    return TakeText(pCur, " ") && TakeDigits(pCur, pn);
}

// Takes " <digits>" or " -<digits>" as a signed 64-bit number.
bool TakeNumber(Cursor* pCur, long long* pn)
{
    if (!TakeText(pCur, " "))
        return false;
    const bool fMinus = TakeText(pCur, "-");
    unsigned long long n = 0;
    if (!TakeDigits(pCur, &n) || n > 0x7fffffffffffffffULL)
        return false;
    *pn = fMinus ? -static_cast<long long>(n) : static_cast<long long>(n);
    return true;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Takes " <path>" to the end of the line, undoing the \xHH escapes, into szPath.
bool TakePath(Cursor* pCur, char (&szPath)[kRecordedPathLen])
{
    if (!TakeText(pCur, " ") || pCur->p == pCur->pEnd)
        return false;
    int n = 0;
    while (pCur->p < pCur->pEnd) {
        char c = *pCur->p++;
        if (c == '\\') {
            if (pCur->pEnd - pCur->p < 3 || pCur->p[0] != 'x')
                return false;
            const int nHigh = HexValue(pCur->p[1]);
            const int nLow = HexValue(pCur->p[2]);
            if (nHigh < 0 || nLow < 0)
                return false;
            c = static_cast<char>(nHigh * 16 + nLow);
            pCur->p += 3;
        }
        if (c == '\0' || n + 1 >= kRecordedPathLen)
            return false;
        szPath[n++] = c;
    }
    szPath[n] = '\0';
    return true;
}

// What reading a line or the whole text found.
enum ParseResult { kParsedWhole, kParsedNotWhole, kParsedNoMemory };

// Reads one line (without its newline) into *pState: kParsedNotWhole when it is not one
// of the record lines, whole; kParsedNoMemory when its record could not be stored.
ParseResult ParseLine(Cursor cur, State* pState)
{
    Setting* pSetting = TakeText(&cur, "hugepages")  ? &pState->hugePages
                        : TakeText(&cur, "mapcount") ? &pState->mapCount
                                                     : nullptr;
    if (pSetting != nullptr) {
        const bool fWhole = TakeNumber(&cur, &pSetting->nFound) &&
                            TakeNumber(&cur, &pSetting->nSet) && cur.p == cur.pEnd;
        return fWhole ? kParsedWhole : kParsedNotWhole;
    }
    if (TakeText(&cur, "mount ") && TakeText(&cur, kHugefsMountPoint)) {
        // A record of an earlier version names the mount alone: a mount point it made,
        // and a device it did not record.
        if (cur.p == cur.pEnd) {
            pState->mount = {1, 0, 1};
            return kParsedWhole;
        }
        MountRecord m = {1, 0, 0};
        unsigned long long nMadeDir = 0;
        if (!TakeUnsigned(&cur, &m.nDev) || !TakeUnsigned(&cur, &nMadeDir) || nMadeDir > 1 ||
            cur.p != cur.pEnd)
            return kParsedNotWhole;
        m.fMadeDir = static_cast<int>(nMadeDir);
        pState->mount = m;
        return kParsedWhole;
    }
    if (TakeText(&cur, "run")) {
        RunRecord r = {};
        long long nLarge = 0;
        if (!TakeNumber(&cur, &r.nPid) || !TakeNumber(&cur, &r.nStart) ||
            !TakeNumber(&cur, &nLarge) || (nLarge != 0 && nLarge != 1) || cur.p != cur.pEnd)
            return kParsedNotWhole;
        r.fLarge = static_cast<int>(nLarge);
        return AddRunRecord(pState, r) ? kParsedWhole : kParsedNoMemory;
    }
    if (TakeText(&cur, "file")) {
        FileRecord f = {};
        if (!TakeNumber(&cur, &f.nPid) || !TakeNumber(&cur, &f.nStart) ||
            !TakeNumber(&cur, &f.nRunPid) || !TakeNumber(&cur, &f.nRunStart) ||
            !TakeUnsigned(&cur, &f.nDev) || !TakeUnsigned(&cur, &f.nIno) ||
            !TakePath(&cur, f.szPath))
            return kParsedNotWhole;
        return AddFileRecord(pState, f) ? kParsedWhole : kParsedNoMemory;
    }
    return kParsedNotWhole;
}

// Reads the records of the nLen bytes at szText into *pState. kParsedNotWhole when the
// text is not a whole record: a line without its newline, a line that is not a record
// line, or no "end" line. Whatever follows "end" is left over from an older writer and
// ignored.
ParseResult ParseState(const char* szText, size_t nLen, State* pState)
{
    const char* p = szText;
    const char* const pEnd = szText + nLen;
    while (p < pEnd) {
        const auto* pNewline =
            static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(pEnd - p)));
        if (pNewline == nullptr)
            return kParsedNotWhole;
        if (pNewline - p == 3 && memcmp(p, "end", 3) == 0)
            return kParsedWhole;
        const ParseResult result = ParseLine({p, pNewline}, pState);
        if (result != kParsedWhole)
            return result;
        p = pNewline + 1;
    }
    return kParsedNotWhole;
}

// Appends the path with a backslash and the bytes below 32 or 127 written as \xHH.
int FormatPath(const char* szPath, char* szOut, size_t nSize)
{
    size_t n = 0;
    for (const char* p = szPath; *p != '\0' && n + 5 < nSize; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '\\' || c < 32 || c == 127)
            n += static_cast<size_t>(snprintf(szOut + n, nSize - n, "\\x%02x", c));
        else
            szOut[n++] = static_cast<char>(c);
    }
    szOut[n] = '\0';
    return static_cast<int>(n);
}

// The state as the file's text, in a malloc'd buffer of *pnLen bytes; null when there is
// no memory for it.
char* FormatState(const State& state, size_t* pnLen)
{
    // Every line fits into its share: numbers of at most 20 digits, paths of at most
    // four bytes written per byte.
    const size_t nSize = 256 + static_cast<size_t>(state.nRuns) * 80 +
                         static_cast<size_t>(state.nFiles) * (160 + 4 * kRecordedPathLen);
    char* szText = static_cast<char*>(malloc(nSize));
    if (szText == nullptr)
        return nullptr;
    size_t n = 0;
    auto add = [&](int nAdded) {
        if (nAdded > 0)
            n += static_cast<size_t>(nAdded);
    };
    if (state.hugePages.nFound >= 0)
        add(snprintf(szText + n, nSize - n, "hugepages %lld %lld\n", state.hugePages.nFound,
                     state.hugePages.nSet));
    if (state.mapCount.nFound >= 0)
        add(snprintf(szText + n, nSize - n, "mapcount %lld %lld\n", state.mapCount.nFound,
                     state.mapCount.nSet));
    if (state.mount.fMade)
        add(snprintf(szText + n, nSize - n, "mount %s %llu %d\n", kHugefsMountPoint,
                     state.mount.nDev, state.mount.fMadeDir));
    for (int i = 0; i < state.nRuns; ++i) {
        const RunRecord& r = state.pRuns[i];
        add(snprintf(szText + n, nSize - n, "run %lld %lld %d\n", r.nPid, r.nStart, r.fLarge));
    }
    for (int i = 0; i < state.nFiles; ++i) {
        const FileRecord& f = state.pFiles[i];
        add(snprintf(szText + n, nSize - n, "file %lld %lld %lld %lld %llu %llu ", f.nPid, f.nStart,
                     f.nRunPid, f.nRunStart, f.nDev, f.nIno));
        add(FormatPath(f.szPath, szText + n, nSize - n));
        add(snprintf(szText + n, nSize - n, "\n"));
    }
    add(snprintf(szText + n, nSize - n, "end\n"));
    *pnLen = n;
    return szText;
}

// Opens the state directory, making it when fCreate; refuses anything but a directory
// of our user that no one else may write into. Returns -1 with errno and szStateWhy set.
int OpenStateDir(bool fCreate)
{
    if (fCreate && mkdir(StateDir(), 0700) != 0 && errno != EEXIST) {
        const int err = errno;
        snprintf(szStateWhy, sizeof szStateWhy, "%s", strerror(err));
        errno = err;
        return -1;
    }
    const int dirFd = open(StateDir(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) {
        const int err = errno;
        snprintf(szStateWhy, sizeof szStateWhy, "%s",
                 err == ENOTDIR || err == ELOOP ? "it is not a directory" : strerror(err));
        errno = err;
        return -1;
    }
    struct stat st {};
    const char* szWhy = nullptr;
    if (fstat(dirFd, &st) != 0 || !S_ISDIR(st.st_mode))
        szWhy = "it is not a directory";
    else if (st.st_uid != geteuid())
        szWhy = "it belongs to another user";
    else if ((st.st_mode & 022) != 0)
        szWhy = "other users may write into it";
    if (szWhy != nullptr) {
        snprintf(szStateWhy, sizeof szStateWhy, "%s", szWhy);
        close(dirFd);
        errno = EPERM;
        return -1;
    }
    return dirFd;
}

// The whole content of the state file in a malloc'd buffer of *pnLen bytes (with a
// terminator after them), or null with *pnLen 0 when there is no file. False with errno
// set when it cannot be read.
bool ReadStateFile(int dirFd, char** pszText, size_t* pnLen)
{
    *pszText = nullptr;
    *pnLen = 0;
    const int fd = openat(dirFd, kStateName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL; // a link or anything else at the name is not our file
        return false;
    }
    size_t nRoom = static_cast<size_t>(st.st_size) + 1;
    size_t nLen = 0;
    char* szText = static_cast<char*>(malloc(nRoom));
    int err = szText == nullptr ? ENOMEM : 0;
    while (err == 0) {
        if (nLen + 1 == nRoom) {
            char* pMore = static_cast<char*>(realloc(szText, nRoom * 2));
            if (pMore == nullptr) {
                err = ENOMEM;
                break;
            }
            szText = pMore;
            nRoom *= 2;
        }
        const ssize_t n = read(fd, szText + nLen, nRoom - 1 - nLen);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            err = errno;
        if (n <= 0)
            break;
        nLen += static_cast<size_t>(n);
    }
    close(fd);
    if (err != 0) {
        free(szText);
        errno = err;
        return false;
    }
    szText[nLen] = '\0';
    *pszText = szText;
    *pnLen = nLen;
    return true;
}

// A state file that is not a whole record: renamed to state.damaged.<time>.<pid>, where
// the operator finds it, with one line that says so. False with errno set when it could
// not be renamed.
bool SetAsideDamaged(int dirFd)
{
    char szName[96];
    snprintf(szName, sizeof szName, "%s.damaged.%lld.%d", kStateName,
             static_cast<long long>(time(nullptr)), static_cast<int>(getpid()));
    if (renameat(dirFd, kStateName, dirFd, szName) != 0)
        return false;
    printf("Error: The machine state record %s/%s is not whole; it is kept as %s/%s and no "
           "value is put back from it (check nr_hugepages, max_map_count and /mnt/hugefs by "
           "hand).\n",
           StateDir(), kStateName, StateDir(), szName);
    return true;
}

// Writes the nLen bytes of szText into fd; false with errno set when not all were written.
bool WriteAll(int fd, const char* szText, size_t nLen)
{
    size_t nDone = 0;
    while (nDone < nLen) {
        const ssize_t n = write(fd, szText + nDone, nLen - nDone);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        nDone += static_cast<size_t>(n);
    }
    return true;
}

// The malloc'd array p of nUsed records of nBytes, with room for *pnRoom, with room for
// one more: p itself, or p moved to twice the room when it is full. Null (errno ENOMEM, p
// unchanged) when there is no memory for it.
void* WithRoom(void* p, int nUsed, int* pnRoom, size_t nBytes)
{
    if (nUsed < *pnRoom)
        return p;
    const int nRoom = *pnRoom == 0 ? 8 : *pnRoom * 2;
    void* pMore = realloc(p, static_cast<size_t>(nRoom) * nBytes);
    if (pMore == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    *pnRoom = nRoom;
    return pMore;
}

} // namespace

const char* StateDir()
{
    const char* szDir = getenv("PAGESTRESS_STATE_DIR");
    return szDir != nullptr && szDir[0] != '\0' ? szDir : kDefaultStateDir;
}

const char* StateWhy()
{
    return szStateWhy;
}

bool AddRunRecord(State* pState, const RunRecord& run)
{
    void* p = WithRoom(pState->pRuns, pState->nRuns, &pState->nRunsRoom, sizeof(RunRecord));
    if (p == nullptr)
        return false;
    pState->pRuns = static_cast<RunRecord*>(p);
    pState->pRuns[pState->nRuns++] = run;
    return true;
}

bool AddFileRecord(State* pState, const FileRecord& file)
{
    void* p = WithRoom(pState->pFiles, pState->nFiles, &pState->nFilesRoom, sizeof(FileRecord));
    if (p == nullptr)
        return false;
    pState->pFiles = static_cast<FileRecord*>(p);
    pState->pFiles[pState->nFiles++] = file;
    return true;
}

bool StateEmpty(const State& state)
{
    return state.nRuns == 0 && state.nFiles == 0 && state.hugePages.nFound < 0 &&
           state.mapCount.nFound < 0 && !state.mount.fMade;
}

bool LockState(bool fCreate, Locked* pLocked)
{
    *pLocked = {-1, kNoState};
    const int dirFd = OpenStateDir(fCreate);
    if (dirFd < 0)
        return false;
    int err = 0;
    while (flock(dirFd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            err = errno;
            break;
        }
    }
    char* szText = nullptr;
    size_t nLen = 0;
    if (err == 0 && !ReadStateFile(dirFd, &szText, &nLen))
        err = errno;
    const ParseResult result =
        err == 0 && szText != nullptr ? ParseState(szText, nLen, &pLocked->state) : kParsedWhole;
    if (result == kParsedNoMemory) {
        err = ENOMEM;
    } else if (result == kParsedNotWhole) {
        FreeState(&pLocked->state); // nothing of a record cut short is believed
        if (!SetAsideDamaged(dirFd))
            err = errno;
    }
    free(szText);
    if (err != 0) {
        SetWhyFromErrno(kStateName, err);
        FreeState(&pLocked->state);
        close(dirFd); // releases the lock
        errno = err;
        return false;
    }
    pLocked->dirFd = dirFd;
    return true;
}

bool SaveState(Locked* pLocked)
{
    size_t nLen = 0;
    char* szText = FormatState(pLocked->state, &nLen);
    int err = szText == nullptr ? ENOMEM : 0;
    int fd = -1;
    if (err == 0) {
        // A file left by a writer that was killed is written over.
        fd = openat(pLocked->dirFd, kNewStateName,
                    O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            err = errno;
    }
    // Only a file written whole and on the disk takes the old one's place.
    if (err == 0 && (!WriteAll(fd, szText, nLen) || fsync(fd) != 0))
        err = errno;
    if (fd >= 0 && close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && renameat(pLocked->dirFd, kNewStateName, pLocked->dirFd, kStateName) != 0)
        err = errno;
    free(szText);
    if (err != 0) {
        (void)unlinkat(pLocked->dirFd, kNewStateName, 0); // a part written is no record
        SetWhyFromErrno(kStateName, err);
        errno = err;
        return false;
    }
    return true;
}

void UnlockState(Locked* pLocked)
{
    if (pLocked->dirFd < 0)
        return;
    if (StateEmpty(pLocked->state)) {
        // None there already is fine; a new state left by a writer killed as it wrote it
        // goes too.
        (void)unlinkat(pLocked->dirFd, kStateName, 0);
        (void)unlinkat(pLocked->dirFd, kNewStateName, 0);
    } else
        (void)SaveState(pLocked); // a failure leaves the records as they were last written
    FreeState(&pLocked->state);
    close(pLocked->dirFd); // releases the lock
    pLocked->dirFd = -1;
}
