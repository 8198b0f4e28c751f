// The Windows system services the probe uses, on POSIX systems.
#include "wsock.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace wsock {

void Sleep(DWORD dwMilliseconds)
{
    timespec left;
    left.tv_sec = static_cast<time_t>(dwMilliseconds / 1000);
    left.tv_nsec = static_cast<long>(dwMilliseconds % 1000) * 1000000L;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

DWORD GetTickCount()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<DWORD>(static_cast<unsigned long long>(now.tv_sec) * 1000u +
                              static_cast<unsigned long long>(now.tv_nsec) / 1000000u);
}

// Windows caps this formatting at 1024 bytes, the terminating zero included.
int wsprintfA(LPSTR lpOut, LPCSTR lpFmt, ...)
{
    va_list args;
    va_start(args, lpFmt);
    int length = vsnprintf(lpOut, 1024, lpFmt, args);
    va_end(args);
    if (length < 0)
        return 0;
    return length < 1024 ? length : 1023;
}

}  // namespace wsock
