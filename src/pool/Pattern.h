// The pattern pages that writers and checkers both make: CreatePatternBuffer fills a
// page (or a piece of a larger one) with one byte, and kCycleBuffers is the number of
// such pages of WRITECYCLE and VERIFYCYCLE. Each side keeps its own set of pages (the
// writers share theirs under a lock, the checkers' belong to the interpreter's thread).
#pragma once

// WRITECYCLE and VERIFYCYCLE: page p holds the byte p mod kCycleBuffers.
constexpr int kCycleBuffers = 16;

// Sets nSize bytes of pBuffer to the low 8 bits of nValue and returns 0; returns -1
// after "Error: CreatePatternBuffer %lld.\n" for a negative size or a null buffer.
int CreatePatternBuffer(int nValue, long long nSize, unsigned char* pBuffer);
