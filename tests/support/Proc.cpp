// PhysicalAddressOf for the record tests.
#include "support/Proc.h"

#include <fcntl.h>
#include <string>
#include <unistd.h>

// Reads the pagemap entry for the page that holds address, then joins the frame number to the
// offset within the page.
long long PhysicalAddressOf(pid_t pid, uintptr_t address)
{
    const auto nPage = static_cast<uintptr_t>(getpagesize());
    const int fd = open(("/proc/" + std::to_string(pid) + "/pagemap").c_str(), O_RDONLY);
    if (fd < 0)
        return -1;
    uint64_t entry = 0;
    // Each entry takes 8 bytes: with 4096-byte pages, address 0x5010 is in page 5, whose entry
    // starts at byte 40.
    const bool ok = pread(fd, &entry, sizeof entry, static_cast<off_t>(address / nPage * 8)) == 8;
    close(fd);
    const uint64_t frame = entry & ((1ULL << 55) - 1);
    if (!ok || (entry >> 63) == 0 || frame == 0)
        return -1;
    return static_cast<long long>(frame * nPage + address % nPage);
}
