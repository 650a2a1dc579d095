// The checkers. Called by the interpreter with the command's size in KB.
// Each returns 0 when every compared page matches (and at once in the parent), or
// -1 after its lines for the first page that differs or a failed allocation. A bad
// page gets the checker's line ("Error: VerifyNULL at page %d" and the like) and its
// error record (see RecordBadPage). With --max-errors N (nMaxErrors) a check goes on
// after a bad page until it has recorded N of them, then prints its summary (see
// PrintRecordSummary). In a child, each then prints the rises of the kernel's
// memory-error counters (EdacReport).
#pragma once

int VerifyIncremental(long long nKB);
int VerifyNULL(long long nKB);
int VerifyFF(long long nKB);
int VerifyCycle(long long nKB);
int VerifyRandom(long long nKB);
// VERIFYADDR: every 64-bit word holds its own virtual address (WRITEADDR). Its lines are
// "VerifyAddress Begin/at page/Completed" like VerifyFF's; a record also names the pool
// page whose address the first bad word holds ("holds page <j>").
int VerifyAddress(long long nKB);

// 1 when the last check stopped because more uncorrectable pages (SIGBUS on pool pages)
// came while it ran than --max-errors allows (1 without it); the interpreter then gives
// the command the return code kUncorrectableCode. Set by every check in a child.
extern int fCheckStoppedUncorrectable;
constexpr int kUncorrectableCode = -25;  // exit status 231
