// CreateOwnFile: what is at a predictable name decides whether a file is made there. A
// fresh file or a stale one of our own user gives a new empty file of the mode asked
// for; a link, a directory, a pipe or another user's file is refused with one line and
// left exactly as it was; other failures return -1 with errno and print nothing.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/OwnFile.h"
#include "support/Capture.h"
#include "support/Guards.h"

namespace fs = std::filesystem;

namespace {

class OwnFileTest : public testing::Test {
  protected:
    void SetUp() override
    {
        char szDir[] = "/tmp/pagestress-ownfile-XXXXXX";
        ASSERT_NE(mkdtemp(szDir), nullptr);
        dir_ = szDir;
        path_ = dir_ + "/name";
        oldUmask_ = umask(022);
    }
    void TearDown() override
    {
        umask(oldUmask_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string dir_;
    std::string path_;
    mode_t oldUmask_ = 022;
};

// What the name holds afterwards, for the refused cases: "link -> target", "dir",
// "fifo" or "file <uid> <content>".
std::string WhatIsAt(const std::string& path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return "nothing";
    if (S_ISLNK(st.st_mode))
        return "link -> " + fs::read_symlink(path).string();
    if (S_ISDIR(st.st_mode))
        return "dir";
    if (S_ISFIFO(st.st_mode))
        return "fifo";
    return "file " + std::to_string(st.st_uid) + " " + ReadFile(path);
}

TEST_F(OwnFileTest, MakesAFreshFileOrReplacesAStaleOneOfOurOwn)
{
    struct Case {
        const char* szName;
        std::function<void(const std::string&)> plant;
    };
    const Case kCases[] = {
        {"nothing there", [](const std::string&) {}},
        {"stale file of ours",
         [](const std::string& p) { EXPECT_TRUE(WriteFile(p, "stale bytes")); }},
        {"stale file of ours, read-only",
         [](const std::string& p) {
             EXPECT_TRUE(WriteFile(p, "stale"));
             EXPECT_EQ(chmod(p.c_str(), 0400), 0);
         }},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.szName);
        unlink(path_.c_str());
        c.plant(path_);
        int fd = -1;
        const auto lines =
            CaptureStdout([&] { fd = CreateOwnFile(path_.c_str(), O_RDWR | O_CLOEXEC, 0640); });
        ASSERT_GE(fd, 0) << strerror(errno);
        EXPECT_TRUE(lines.empty());
        struct stat st {};
        ASSERT_EQ(fstat(fd, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_size, 0);
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        EXPECT_EQ(write(fd, "new", 3), 3);
        close(fd);
        EXPECT_EQ(ReadFile(path_), "new");
    }
}

TEST_F(OwnFileTest, RefusesWhatItDidNotMake)
{
    const std::string target = dir_ + "/target";
    struct Case {
        const char* szName;
        bool fRoot; // planting it needs root
        std::function<void()> plant;
        const char* szWhy;
    };
    const Case kCases[] = {
        {"link to a file", false, [&] { EXPECT_EQ(symlink(target.c_str(), path_.c_str()), 0); },
         "a symbolic link is there"},
        {"dangling link", false,
         [&] { EXPECT_EQ(symlink((dir_ + "/none").c_str(), path_.c_str()), 0); },
         "a symbolic link is there"},
        {"directory", false, [&] { EXPECT_EQ(mkdir(path_.c_str(), 0700), 0); },
         "something other than a regular file is there"},
        {"named pipe", false, [&] { EXPECT_EQ(mkfifo(path_.c_str(), 0600), 0); },
         "something other than a regular file is there"},
        {"file of another user", true,
         [&] {
             EXPECT_TRUE(WriteFile(path_, "theirs"));
             EXPECT_EQ(chown(path_.c_str(), 65534, 65534), 0);
             EXPECT_EQ(chmod(path_.c_str(), 0666), 0);
         },
         "a file of another user (uid 65534) is there"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.szName);
        if (c.fRoot && geteuid() != 0)
            continue;
        std::error_code ec;
        fs::remove_all(path_, ec);
        ASSERT_TRUE(WriteFile(target, "keep"));
        c.plant();
        const std::string before = WhatIsAt(path_);
        int fd = 0;
        const auto lines =
            CaptureStdout([&] { fd = CreateOwnFile(path_.c_str(), O_RDWR | O_CLOEXEC, 0600); });
        EXPECT_EQ(fd, kFileRefused);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "Error: Can't create " + path_ + ": " + c.szWhy + ".");
        EXPECT_EQ(WhatIsAt(path_), before);
        EXPECT_EQ(ReadFile(target), "keep");
    }
}

// A name that cannot be made for an ordinary reason is left to the caller's own line.
TEST_F(OwnFileTest, OtherFailuresPrintNothing)
{
    const std::string missing = dir_ + "/no-such-dir/name";
    int fd = 0;
    int err = 0;
    auto lines = CaptureStdout([&] {
        fd = CreateOwnFile(missing.c_str(), O_RDWR, 0600);
        err = errno;
    });
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(err, ENOENT);
    EXPECT_TRUE(lines.empty());
}

} // namespace
