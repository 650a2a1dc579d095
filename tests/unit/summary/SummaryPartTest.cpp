// A child whose summary part cannot be handed to the parent says so with one line, with
// the reason: no memory file could be made for it (here: no descriptor left), or the
// write into it failed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <sys/resource.h>
#include <unistd.h>

#include "common/Globals.h"
#include "common/Options.h"
#include "common/ProcState.h"
#include "summary/Summary.h"

namespace {

struct PartCase {
    const char* szName;
    std::function<int()> partFd; // in the parent before the fork: the child's descriptor
    const char* szReason;
};

TEST(SummaryPartTest, PartThatCannotBeHandedOverIsReported)
{
    const PartCase kCases[] = {
        {"no descriptor left for the memory file",
         [] {
             struct rlimit lim {};
             getrlimit(RLIMIT_NOFILE, &lim);
             // Every descriptor below the limit in use: the memory file cannot be made.
             const int fdLast = open("/dev/null", O_RDONLY);
             lim.rlim_cur = static_cast<rlim_t>(fdLast + 1);
             setrlimit(RLIMIT_NOFILE, &lim);
             return SummaryPartOpen();
         },
         "Too many open files"},
        {"a descriptor the part cannot be written to", [] { return open("/dev/null", O_RDONLY); },
         "Bad file descriptor"},
    };
    testing::FLAGS_gtest_death_test_style = "fast";
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.szName);
        EXPECT_EXIT(
            {
                dup2(STDERR_FILENO, STDOUT_FILENO);
                ResetGlobals();
                szSummaryFile = "/nonexistent/run.json"; // a summary is being made
                const int fd = c.partFd();
                fIsSpawned = 1; // from here on this process plays the child
                SummaryChildStart(fd);
                SummaryChildEnd();
                fflush(nullptr);
                _exit(0);
            },
            testing::ExitedWithCode(0),
            "^Error: [0-9]+: Can't hand the summary part to the parent: " +
                std::string(c.szReason) + "\n$");
    }
}

} // namespace
