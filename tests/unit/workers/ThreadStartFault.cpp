// The pthread_create wrapper behind FailThreadStart.
#include "ThreadStartFault.h"

#include <atomic>
#include <cerrno>
#include <pthread.h>

// Numbers each wrapped thread start with an atomic counter and returns EAGAIN, without starting a
// thread, when the number equals the armed one.
extern "C" int __real_pthread_create(pthread_t* th, const pthread_attr_t* attr,
                                     void* (*body)(void*), void* arg);

namespace {
std::atomic<int> nCalls{0};
std::atomic<int> nFailAt{0};
}  // namespace

void FailThreadStart(int nCall)
{
    nCalls = 0;
    nFailAt = nCall;
}

extern "C" int __wrap_pthread_create(pthread_t* th, const pthread_attr_t* attr,
                                     void* (*body)(void*), void* arg)
{
    const int n = ++nCalls;
    // After FailThreadStart(2), n = 1 goes through, n = 2 fails and n = 3 goes through again.
    if (nFailAt > 0 && n == nFailAt)
        return EAGAIN;
    return __real_pthread_create(th, attr, body, arg);
}
