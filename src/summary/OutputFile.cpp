// OutputRefused and ReplaceOutputFile: the check and the write that the run summary and
// the metrics share, so that both files are refused and written alike.
#include "summary/OutputFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The directory of szPath: "." for a bare name, "/" for one right below the root.
std::string DirectoryOf(const char* szPath)
{
    const std::string path = szPath;
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

bool OutputRefused(const char* szPath, char* szWhy, size_t nLen)
{
    struct stat st {};
    if (lstat(szPath, &st) == 0) {
        if (S_ISLNK(st.st_mode))
            snprintf(szWhy, nLen, "it is a symbolic link");
        else if (!S_ISREG(st.st_mode))
            snprintf(szWhy, nLen, "it is not a regular file");
        else if (st.st_uid != geteuid())
            snprintf(szWhy, nLen, "it is a file of another user (uid %u)",
                     static_cast<unsigned>(st.st_uid));
        else
            return false;
        return true;
    }
    const std::string dir = DirectoryOf(szPath);
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        snprintf(szWhy, nLen, "its directory does not exist");
        return true;
    }
    return false;
}

int ReplaceOutputFile(const char* szPath, const std::string& text, mode_t mode)
{
    const std::string path = szPath;
    const size_t slash = path.rfind('/');
    const size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
    const std::string tmp = path.substr(0, nameAt) + "." + path.substr(nameAt) + ".XXXXXX";
    std::vector<char> szTmp(tmp.begin(), tmp.end());
    szTmp.push_back('\0');
    const int fd = mkostemp(szTmp.data(), O_CLOEXEC); // O_CREAT | O_EXCL: a new file of ours
    if (fd < 0)
        return -1;
    bool fOk = fchmod(fd, mode) == 0;
    size_t nDone = 0;
    while (fOk && nDone < text.size()) {
        const ssize_t n = write(fd, text.data() + nDone, text.size() - nDone);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            fOk = false;
            if (n == 0)
                errno = EIO;
            break;
        }
        nDone += static_cast<size_t>(n);
    }
    fOk = fOk && fsync(fd) == 0;
    int err = errno;
    (void)close(fd); // written and synced already: a failed close loses nothing
    // rename replaces the name itself: a link put there since the check is not followed.
    if (fOk && rename(szTmp.data(), szPath) == 0)
        return 0;
    err = fOk ? errno : err;
    (void)unlink(szTmp.data());
    errno = err != 0 ? err : EIO;
    return -1;
}
