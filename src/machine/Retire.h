// Taking bad pages out of service now, at the operator's request (--retire): the kernel's
// soft offlining of a page frame, asked through <memory root>/soft_offline_page, and what
// became of each request. Called by the parent at the end of the run (script/Exclude.cpp).
#pragma once

#include <cstddef>

// What became of a request.
constexpr int kRetireDone = 0;            // the kernel took the page out
constexpr int kRetireAlreadyPoisoned = 1; // the page was out already
constexpr int kRetireNotSupported = 2;    // this kernel cannot do it
constexpr int kRetireRefused = 3;         // the kernel (or the file) refused, nErrno says why

struct RetireResult {
    unsigned long long nAddress; // the page's first physical address
    int nOutcome;                // kRetire...
    int nErrno;                  // the error of a refusal or of "not supported", 0 otherwise
};

// The directory of the kernel's memory blocks: the environment variable
// PAGESTRESS_MEMORY_ROOT when it is set and not empty, else /sys/devices/system/memory.
const char* MemoryRoot();

// Whether pages can be asked out here. When not, szWhy (nLen characters) says why, as in
// "this kernel has no memory-failure support (/sys/devices/system/memory/soft_offline_page
// is missing)". Prints nothing.
bool RetireAvailable(char* szWhy, size_t nLen);

// Asks the kernel to take the page at physical address nAddress out of service: a page
// that /proc/kpageflags already shows poisoned is not asked again; otherwise its address
// is written in hex into soft_offline_page, whose write fails with the kernel's reason.
// Prints nothing.
RetireResult RetirePage(unsigned long long nAddress);

// The outcome as a line says it: "done", "already poisoned", "not supported by this
// kernel", "refused"; and as the summary says it: "done", "already_poisoned",
// "not_supported", "refused".
const char* RetireOutcomeText(int nOutcome);
const char* RetireOutcomeKey(int nOutcome);

// The errno's name ("EBUSY"), or its number as text in szBuf when it has none here.
const char* ErrnoName(int nErrno, char* szBuf, size_t nLen);

// Why soft offlining failed with nErrno, in the kernel's terms.
const char* RetireReason(int nErrno);
