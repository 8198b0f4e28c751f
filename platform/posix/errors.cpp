// Socket errors: errno translated to the Winsock numbers, so that a fault
// reads the same on every platform, and the system's text for each.
#include "wsock.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "layer.h"

namespace {

struct ErrorPair {
    int errnum;
    int wsacode;
};

// The one table of translations. Where two errno values share a Winsock
// number, the first row gives the text. The last rows map what Linux gives
// beyond BSD's numbers to the closest Winsock one: a membership or send on a
// device that is gone, as Windows reports an address it does not hold; no
// memory for the stack, as no buffer space; an ioctl it does not know, as
// an invalid argument; a send into a WireGuard tunnel with no peer for the
// address, as the host unreachable that the tunnel itself answers with.
constexpr ErrorPair kErrors[] = {
    {EINTR, 10004},           {EBADF, 10009},        {EACCES, 10013},       {EPERM, 10013},
    {EFAULT, 10014},          {EINVAL, 10022},       {EMFILE, 10024},       {EWOULDBLOCK, 10035},
    {EINPROGRESS, 10036},     {EALREADY, 10037},     {ENOTSOCK, 10038},     {EDESTADDRREQ, 10039},
    {EMSGSIZE, 10040},        {EPROTOTYPE, 10041},   {ENOPROTOOPT, 10042},  {EPROTONOSUPPORT, 10043},
    {ESOCKTNOSUPPORT, 10044}, {EOPNOTSUPP, 10045},   {EPFNOSUPPORT, 10046}, {EAFNOSUPPORT, 10047},
    {EADDRINUSE, 10048},      {EADDRNOTAVAIL, 10049}, {ENETDOWN, 10050},    {ENETUNREACH, 10051},
    {ENETRESET, 10052},       {ECONNABORTED, 10053}, {ECONNRESET, 10054},   {ENOBUFS, 10055},
    {EISCONN, 10056},         {ENOTCONN, 10057},     {ESHUTDOWN, 10058},    {ETOOMANYREFS, 10059},
    {ETIMEDOUT, 10060},       {ECONNREFUSED, 10061}, {ELOOP, 10062},        {ENAMETOOLONG, 10063},
    {EHOSTDOWN, 10064},       {EHOSTUNREACH, 10065}, {ENOTEMPTY, 10066},    {EUSERS, 10068},
    {EDQUOT, 10069},          {ESTALE, 10070},       {EREMOTE, 10071},
    {ENODEV, 10049},          {ENXIO, 10049},        {ENOMEM, 10055},       {ENFILE, 10024},
    {ENOTTY, 10022},          {EPIPE, 10058},        {EIO, 10050},          {ENONET, 10050},
    {ENOKEY, 10065},
};

// Winsock keeps the last error apart from errno, so nothing done between the
// failing call and the report (a console print above all) can change it.
int lastError = 0;

int ToWinsock(int errnum)
{
    for (const ErrorPair& pair : kErrors) {
        if (pair.errnum == errnum)
            return pair.wsacode;
    }
    return errnum;
}

int ToErrno(int code)
{
    for (const ErrorPair& pair : kErrors) {
        if (pair.wsacode == code)
            return pair.errnum;
    }
    return code;
}

}  // namespace

namespace wsock {

int RecordSocketError()
{
    lastError = ToWinsock(errno);
    return SOCKET_ERROR;
}

int WSAGetLastError()
{
    return lastError;
}

DWORD FormatMessageA(DWORD dwFlags, LPCVOID, DWORD dwMessageId, DWORD, LPSTR lpBuffer, DWORD,
                     va_list*)
{
    if (dwFlags != (FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER))
        return 0;
    const char* text = strerrordesc_np(ToErrno(static_cast<int>(dwMessageId)));
    if (text == nullptr)
        return 0;

    // The system's texts end in CR LF, as the Windows ones do.
    size_t length = strlen(text) + 2;
    char* message = static_cast<char*>(malloc(length + 1));
    if (message == nullptr)
        return 0;
    memcpy(message, text, length - 2);
    memcpy(message + length - 2, "\r\n", 3);
    *reinterpret_cast<char**>(lpBuffer) = message;
    return static_cast<DWORD>(length);
}

HLOCAL LocalFree(HLOCAL hMem)
{
    free(hMem);
    return nullptr;
}

}  // namespace wsock
