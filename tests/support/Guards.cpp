// SysctlGuard, MountGuard and small file helpers for tests.
#include "support/Guards.h"

#include <fstream>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

// Each guard records a piece of machine state when it is built and looks at it again when it is
// destroyed, so it acts only if the test left a difference. SysctlGuard and FileGuard restore
// through WriteFile, while MountGuard asks IsMountPoint both times. The destructors drop errors,
// so a restore that fails goes unreported.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Pushes the buffered text to the kernel now, so that a refused write shows in the stream
    // state returned below.
    out.flush();
    return static_cast<bool>(out);
}

SysctlGuard::SysctlGuard(std::string path) : path_(std::move(path))
{
    std::ifstream in(path_);
    ok_ = static_cast<bool>(std::getline(in, saved_));
}

SysctlGuard::~SysctlGuard()
{
    if (!ok_)
        return;
    std::string now;
    std::ifstream in(path_);
    // getline drops the newline from both texts, which is why the restore adds one.
    if (std::getline(in, now) && now == saved_)
        return;
    WriteFile(path_, saved_ + "\n");
}

bool IsMountPoint(const std::string& path)
{
    std::ifstream in("/proc/self/mounts");
    std::string source, target;
    std::string rest;
    while (in >> source >> target) {
        std::getline(in, rest);
        if (target == path)
            return true;
    }
    return false;
}

// path_ is declared before wasMounted_, so it is already filled when IsMountPoint reads it.
MountGuard::MountGuard(std::string path) : path_(std::move(path)), wasMounted_(IsMountPoint(path_))
{
}

MountGuard::~MountGuard()
{
    if (wasMounted_)
        return;
    // One call takes off one mount, so stacked mounts need several passes; the limit of 8 ends the
    // loop when unmounting keeps failing.
    for (int i = 0; i < 8 && IsMountPoint(path_); ++i)
        (void)umount2(path_.c_str(), MNT_FORCE | MNT_DETACH);  // best effort in a destructor
}

FileGuard::FileGuard(std::string path) : path_(std::move(path))
{
    struct stat st {};
    existed_ = stat(path_.c_str(), &st) == 0;
    if (existed_)
        saved_ = ReadFile(path_);
}

FileGuard::~FileGuard()
{
    struct stat st {};
    const bool fExists = stat(path_.c_str(), &st) == 0;
    if (!existed_) {
        if (fExists)
            (void)unlink(path_.c_str());  // best effort in a destructor
    } else if (!fExists || ReadFile(path_) != saved_) {
        (void)WriteFile(path_, saved_);
    }
}
