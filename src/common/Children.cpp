// The table of the children the parent forked (pChildren, AddChildRecord) and the shared
// mappings in which each child notes its keyword and flags for the parent (pChildCmds,
// pChildFlags). Called by DoSpawn and the reaping in the parent, and in a child by the
// interpreter, the pool and the checkers.
#include "common/Children.h"

#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>

#include "common/ProcState.h"

ChildRecord* pChildren = nullptr;
int nChildRecords = 0;
static int nChildCapacity = 0; // records pChildren has room for

char (*pChildCmds)[kChildCmdLen] = nullptr;
int iChildCmd = -1;
int* pChildFlags = nullptr;
int* pChildSetAside = nullptr;

int AddChildRecord(pid_t pid, int k, long long nOomKills)
{
    if (nChildRecords == nChildCapacity) {
        const int nNew = nChildCapacity == 0 ? 64 : nChildCapacity * 2;
        auto* pNew = static_cast<ChildRecord*>(
            realloc(pChildren, static_cast<size_t>(nNew) * sizeof(ChildRecord)));
        if (pNew == nullptr)
            return -1;
        pChildren = pNew;
        nChildCapacity = nNew;
    }
    pChildren[nChildRecords++] = {static_cast<int>(pid), k, nGlobalCycle, -1, -1, nOomKills, -1};
    return nChildRecords - 1;
}

void MapChildCmds()
{
    if (pChildCmds == nullptr) {
        void* p = mmap(nullptr, sizeof(char[kChildCmdLen]) * kMaxChildCmds, PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED)
            pChildCmds = static_cast<char(*)[kChildCmdLen]>(p);
    }
    if (pChildFlags == nullptr) {
        void* p = mmap(nullptr, sizeof(int) * kMaxChildCmds, PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED)
            pChildFlags = static_cast<int*>(p);
    }
    if (pChildSetAside == nullptr) {
        void* p = mmap(nullptr, sizeof(int) * kMaxChildCmds, PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED)
            pChildSetAside = static_cast<int*>(p);
    }
}

void NoteChildCommand(const char* szKeyword)
{
    if (iChildCmd >= 0 && pChildCmds != nullptr)
        snprintf(pChildCmds[iChildCmd], kChildCmdLen, "%s", szKeyword);
}

void NoteChildFlag(int nFlag, bool fSet)
{
    if (iChildCmd < 0 || pChildFlags == nullptr || fIsSpawned == 0)
        return;
    // Only this child writes its entry, and the parent reads it after the child's end.
    pChildFlags[iChildCmd] =
        fSet ? pChildFlags[iChildCmd] | nFlag : pChildFlags[iChildCmd] & ~nFlag;
}

int ChildFlags(int iRecord)
{
    if (pChildFlags == nullptr || iRecord < 0 || iRecord >= kMaxChildCmds)
        return 0;
    return pChildFlags[iRecord];
}

void NoteChildSetAside(long long nPages)
{
    NoteChildFlag(kChildSetAside, true);
    if (iChildCmd < 0 || pChildSetAside == nullptr || fIsSpawned == 0)
        return;
    pChildSetAside[iChildCmd] = nPages > 0x7fffffff ? 0x7fffffff : static_cast<int>(nPages);
}

int ChildSetAside(int iRecord)
{
    if (pChildSetAside == nullptr || iRecord < 0 || iRecord >= kMaxChildCmds)
        return 0;
    return pChildSetAside[iRecord];
}
