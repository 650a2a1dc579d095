// MemSize: the page pool of separately mapped pages and its backing.
// Called by the interpreter (MEMSIZE) and by DriverMain (MemSize(0) each cycle).
#pragma once

#include <cstddef>

extern int hugefilefd;  // hugetlbfs backing file, -1 until opened by MemSize
extern int filebackfd;  // native backing file, -1 until opened by MemSize

constexpr int kBackingPathLen = 1024;  // characters of a backing file's path, terminator included
// The path of this process's backing file ("" for anonymous pages); set by MemSize when
// it creates the file.
extern char szBackingPath[kBackingPathLen];
// 1 once a check found bad memory in this process: its backing file is then kept as
// evidence when the process ends. Set by the checkers.
extern int fKeepBackingFile;

// Grows or shrinks the pool to nKB kilobytes, then resets the primary range to it.
// Returns 0 (at once in the parent), or -1 after its Error line for a negative
// size, a pool of more than kMaxPages pages (followed by an Info line on how to test
// more: more children with SPAWN, or -L), a backing file without room for the new
// pages, or pages below the MLOCK size that could not be locked (one line with their
// number and the locked-memory limit). A failed mmap or munmap ends the process with
// status nErrors; a failed backing-file step, with status -1. A stop signal during a
// growth returns 0 at once, leaving the pool as far as it grew.
int MemSize(long long nKB);

// The max_map_count a growth to a pool of nPagesTotal pages asks for, in this run's
// backing mode and at the current page size: (filebacksize / page size) * 1024 + 65532,
// and for a pool backed by a file, whose pages never merge, at least nPagesTotal + 65536.
long long MapCountForPool(long long nPagesTotal);

// Locks len bytes at p in memory; a lock cut short by a signal is made again. False with
// errno set when the kernel refuses it. A system call only (the SIGBUS handler uses it).
bool LockPage(void* p, size_t len);

// At the end of a child: removes its backing file, unless a check found bad memory in
// it (then it stays, and one Error line names it); either way the machine state's record
// of it ends. Nothing in the parent.
void RemoveBackingFile();

// In the parent, after child pid has ended without removing its backing file (killed
// outright): removes that file when it is a regular file of this user, unless fKeep (a
// check found bad memory in it: it stays as evidence). Either way the machine state's
// record of it ends, so no later run removes it. Prints nothing.
void SettleChildBackingFile(int pid, bool fKeep);
