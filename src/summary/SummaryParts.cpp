// The hand-over of the children's parts of the run summary: the memory files the parent
// makes before each fork (SummaryPartOpen, SummaryPartForked), the part a child writes at
// its end (SummaryChildEnd), and the parent's reading of it once the child has ended
// (SummaryPartTake). No file system needs to be writable.
#include "summary/Summary.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/ProcState.h"
#include "instrument/Log.h"
#include "pool/Pool.h"
#include "summary/SummaryState.h"

using json = SummaryJson;

namespace {

// The whole content of the memory file fd, read from its start.
std::string MemoryFileText(int fd)
{
    std::string text;
    char buf[65536];
    off_t nAt = 0;
    for (;;) {
        const ssize_t n = pread(fd, buf, sizeof buf, nAt);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
        nAt += n;
    }
    return text;
}

} // namespace

json PartOf(int iRecord)
{
    if (pParts == nullptr || iRecord < 0 || static_cast<size_t>(iRecord) >= pParts->size())
        return nullptr;
    return (*pParts)[static_cast<size_t>(iRecord)];
}

void ClosePartFds()
{
    if (pPartFds == nullptr)
        return;
    for (int& fd : *pPartFds) {
        if (fd >= 0)
            (void)close(fd);
        fd = -1;
    }
}

int SummaryPartOpen()
{
    if (!SummaryOn() || fIsSpawned != 0)
        return -1;
    const int fd = memfd_create("pagestress-part", MFD_CLOEXEC);
    errPartOpen = fd < 0 ? errno : 0;
    return fd;
}

void SummaryPartForked(int iRecord, int fdPart)
{
    if (fdPart < 0)
        return;
    try {
        if (iRecord >= 0 && pPartFds != nullptr && pParts != nullptr) {
            if (pPartFds->size() <= static_cast<size_t>(iRecord))
                pPartFds->resize(static_cast<size_t>(iRecord) + 1, -1);
            while (pParts->size() <= static_cast<size_t>(iRecord))
                pParts->push_back(nullptr);
            (*pPartFds)[static_cast<size_t>(iRecord)] = fdPart;
            return;
        }
    } catch (const std::exception&) {
        // Without room to keep it the child's part is lost; the child is listed all the same.
    }
    (void)close(fdPart);
}

void SummaryPartTake(int iRecord)
{
    if (pPartFds == nullptr || pParts == nullptr || iRecord < 0 ||
        static_cast<size_t>(iRecord) >= pPartFds->size())
        return;
    int& fd = (*pPartFds)[static_cast<size_t>(iRecord)];
    if (fd < 0)
        return;
    try {
        const std::string text = MemoryFileText(fd);
        if (!text.empty()) {
            json part = json::parse(text, nullptr, false); // one that does not parse is discarded
            if (part.is_object())
                (*pParts)[static_cast<size_t>(iRecord)] = std::move(part);
        }
    } catch (const std::exception&) {
        // The child is listed with what the parent saw of it.
    }
    (void)close(fd);
    fd = -1;
}

void SummaryChildEnd()
{
    if (pPart == nullptr || fChildWritten)
        return;
    fChildWritten = true;
    int err = errPartOpen;
    try {
        if (iCmdRow >= 0) // ended inside a command (a fatal failure, a signal, PAGESIZE)
            (*pPart)["commands"].push_back(CommandEntry(iCmdRow, 0, MonotonicNs(), false));
        if (szBackingPath[0] != '\0')
            (*pPart)["backing_file"] = szBackingPath;
        if (fdOwnPart >= 0) {
            const std::string text = pPart->dump();
            size_t nDone = 0;
            while (nDone < text.size()) {
                const ssize_t n = pwrite(fdOwnPart, text.data() + nDone, text.size() - nDone,
                                         static_cast<off_t>(nDone));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    err = n < 0 ? errno : EIO;
                    break;
                }
                nDone += static_cast<size_t>(n);
            }
            if (nDone == text.size())
                return;
        }
    } catch (const std::exception&) {
        err = ENOMEM; // a part that could not be built
    }
    LogPrintf("Error: %d: Can't hand the summary part to the parent: %s\n",
              static_cast<int>(getpid()), strerror(err != 0 ? err : EBADF));
}

void SummaryDiscard()
{
    if (fIsSpawned == 0)
        ClosePartFds();
}
