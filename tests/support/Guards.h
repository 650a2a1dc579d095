// Guards that put machine-wide state back when a test ends, also when it fails.
#pragma once

#include <string>

// Reads a /proc/sys (or any one-line) file now and writes the old text back when
// destroyed, if the file then holds something else.
class SysctlGuard {
public:
    explicit SysctlGuard(std::string path);
    ~SysctlGuard();
    SysctlGuard(const SysctlGuard&) = delete;
    SysctlGuard& operator=(const SysctlGuard&) = delete;
    const std::string& Saved() const { return saved_; }

private:
    std::string path_;
    std::string saved_;
    bool ok_ = false;
};

// Remembers whether path is a mount point now; when destroyed, unmounts it if it
// became one during the test (repeatedly, for stacked mounts).
class MountGuard {
public:
    explicit MountGuard(std::string path);
    ~MountGuard();
    MountGuard(const MountGuard&) = delete;
    MountGuard& operator=(const MountGuard&) = delete;

private:
    std::string path_;
    bool wasMounted_;
};

// Saves a file's content (or that there is none) now and puts it back when destroyed:
// the tool's machine-state file, which a killed run leaves behind.
class FileGuard {
public:
    explicit FileGuard(std::string path);
    ~FileGuard();
    FileGuard(const FileGuard&) = delete;
    FileGuard& operator=(const FileGuard&) = delete;

private:
    std::string path_;
    std::string saved_;
    bool existed_;
};

// True when path is listed as a mount point in /proc/self/mounts.
bool IsMountPoint(const std::string& path);
// The whole content of a file ("" when it cannot be read).
std::string ReadFile(const std::string& path);
// Writes text into a file; returns false when that fails.
bool WriteFile(const std::string& path, const std::string& text);
