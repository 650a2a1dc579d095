// Fault injection into a running child of the tool: finding the child, waiting for its
// progress lines, finding one of its pages and flipping a bit of it.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

// The first process whose parent is ppid, or -1 when none appears within 30 seconds.
pid_t FindChild(pid_t ppid);

// Waits until the file at path holds line at least nTimes times; false after 30 seconds.
bool WaitForLine(const std::string& path, const std::string& line, int nTimes);

// The address of the page of child pid whose words, all but the last, hold iPage (as
// WRITEINCR leaves it), found among the child's anonymous writable mappings of up to
// 64 MiB; 0 if none.
uintptr_t FindIncrPage(pid_t pid, long long iPage);

// Flips the bits of mask in the byte at offset of the file at path (a process's mem file
// or a backing file); false when that fails.
bool FlipBit(const std::string& path, off_t offset, unsigned char mask = 0x01);
