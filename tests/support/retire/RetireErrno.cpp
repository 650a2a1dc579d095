// A test-only library preloaded into a run of the tool (LD_PRELOAD) that plays the kernel's
// answers to soft offlining: each write into the file <PAGESTRESS_MEMORY_ROOT>/
// soft_offline_page fails with the next errno of PAGESTRESS_RETIRE_ERRNOS ("0,133,95,...";
// 0 lets that write through), as the kernel fails the write with its reason. Writes past
// the list, and every other write, go through.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using WriteFn = ssize_t (*)(int, const void*, size_t);

std::vector<int>* pErrnos = nullptr; // the answers, in turn
size_t nUsed = 0;
bool fParsed = false;
dev_t nDev = 0; // the soft_offline_page file
ino_t nIno = 0;

void Parse()
{
    fParsed = true;
    const char* szRoot = getenv("PAGESTRESS_MEMORY_ROOT");
    const char* szList = getenv("PAGESTRESS_RETIRE_ERRNOS");
    struct stat st {};
    if (szRoot == nullptr || szList == nullptr ||
        stat((std::string(szRoot) + "/soft_offline_page").c_str(), &st) != 0)
        return;
    nDev = st.st_dev;
    nIno = st.st_ino;
    pErrnos = new std::vector<int>;
    for (const char* p = szList; *p != '\0';) {
        char* pEnd = nullptr;
        pErrnos->push_back(static_cast<int>(strtol(p, &pEnd, 10)));
        p = *pEnd == ',' ? pEnd + 1 : pEnd + strlen(pEnd);
    }
}

} // namespace

extern "C" ssize_t write(int fd, const void* pBuf, size_t nLen)
{
    static const auto pfnWrite = reinterpret_cast<WriteFn>(dlsym(RTLD_NEXT, "write"));
    if (!fParsed)
        Parse();
    struct stat st {};
    if (pErrnos != nullptr && nUsed < pErrnos->size() && fd > STDERR_FILENO &&
        fstat(fd, &st) == 0 && st.st_dev == nDev && st.st_ino == nIno) {
        const int err = (*pErrnos)[nUsed++];
        if (err != 0) {
            errno = err;
            return -1;
        }
    }
    return pfnWrite(fd, pBuf, nLen);
}
