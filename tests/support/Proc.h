// What the kernel shows of a process's memory, for tests that check the physical
// addresses the tool reports.
#pragma once

#include <cstdint>
#include <sys/types.h>

// The physical address of byte address in process pid, from /proc/<pid>/pagemap (frame
// number x system page size + offset in the system page); -1 when the page is not
// present or the frame number reads as 0 (no CAP_SYS_ADMIN).
long long PhysicalAddressOf(pid_t pid, uintptr_t address);
