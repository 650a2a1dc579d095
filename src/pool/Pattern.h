// The patterns that writers and checkers share: CreatePatternBuffer fills a page (or a
// piece of a larger one) with one byte, kCycleBuffers is the number of such pages of
// WRITECYCLE and VERIFYCYCLE, AddressWord is the own-address pattern of WRITEADDR and
// VERIFYADDR, and kMarchCMinus is the element table of MARCH. Each side keeps its own
// set of pages (the writers share theirs under a lock, the checkers' belong to the
// interpreter's thread). The fault simulator of the tests runs the same definitions.
#pragma once

#include <cstdint>

// WRITECYCLE and VERIFYCYCLE: page p holds the byte p mod kCycleBuffers.
constexpr int kCycleBuffers = 16;

// Sets nSize bytes of pBuffer to the low 8 bits of nValue and returns 0; returns -1
// after "Error: CreatePatternBuffer %lld.\n" for a negative size or a null buffer.
int CreatePatternBuffer(int nValue, long long nSize, unsigned char* pBuffer);

// WRITEADDR and VERIFYADDR: the 64-bit word at p holds p, its own virtual address in the
// process, so a write that lands at another address reads back wrong there.
inline uint64_t AddressWord(const void* p)
{
    return reinterpret_cast<uintptr_t>(p);
}

// One element of a March test: an order over the words (up, down, or either, which runs
// up), then for each word in that order a read that must find the background nRead and a
// write of the background nWrite, before the next word. A background is 0 (all zeros)
// or 1 (all ones, its complement); -1 is no read or no write.
struct MarchElement {
    int nOrder;         // +1 up, -1 down, 0 either (run up)
    int nRead;          // 0, 1, or -1: no read
    int nWrite;         // 0, 1, or -1: no write
    const char* szName; // as the lines and records name it
};

constexpr int kMarchElements = 6;

// March C-: {either(w0); up(r0,w1); up(r1,w0); down(r0,w1); down(r1,w0); either(r0)}, ten
// operations per word. Elements are numbered from 1 in lines and records.
constexpr MarchElement kMarchCMinus[kMarchElements] = {
    {0, -1, 0, "either(w0)"},  {+1, 0, 1, "up(r0,w1)"},   {+1, 1, 0, "up(r1,w0)"},
    {-1, 0, 1, "down(r0,w1)"}, {-1, 1, 0, "down(r1,w0)"}, {0, 0, -1, "either(r0)"},
};

// The 64-bit word of background n: 0 for 0, all ones for 1.
constexpr uint64_t MarchWord(int n)
{
    return n != 0 ? ~0ULL : 0ULL;
}
