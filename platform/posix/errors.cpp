// Socket errors: errno translated to the Winsock numbers, so that a fault
// reads the same on every platform, and the system's text for each.
#include "wsock.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "layer.h"

namespace {

struct ErrorRow {
    int errnum;
    int wsacode;
    const char* text;
};

// The one table of translations, with the text of each Winsock number, so
// that a report reads the same on every C library (their texts differ:
// musl says "Address in use"). The texts are glibc's for the first errno of
// each number; where two errno values share a number, the first row gives
// the text. The last rows map what Linux gives beyond BSD's numbers to the
// closest Winsock one: a membership or send on a device that is gone, as
// Windows reports an address it does not hold; no memory for the stack, as
// no buffer space; an ioctl it does not know, as an invalid argument; a
// send into a WireGuard tunnel with no peer for the address, as the host
// unreachable that the tunnel itself answers with.
constexpr ErrorRow kErrors[] = {
    {EINTR, 10004, "Interrupted system call"},
    {EBADF, 10009, "Bad file descriptor"},
    {EACCES, 10013, "Permission denied"},
    {EPERM, 10013, nullptr},
    {EFAULT, 10014, "Bad address"},
    {EINVAL, 10022, "Invalid argument"},
    {EMFILE, 10024, "Too many open files"},
    {EWOULDBLOCK, 10035, "Resource temporarily unavailable"},
    {EINPROGRESS, 10036, "Operation now in progress"},
    {EALREADY, 10037, "Operation already in progress"},
    {ENOTSOCK, 10038, "Socket operation on non-socket"},
    {EDESTADDRREQ, 10039, "Destination address required"},
    {EMSGSIZE, 10040, "Message too long"},
    {EPROTOTYPE, 10041, "Protocol wrong type for socket"},
    {ENOPROTOOPT, 10042, "Protocol not available"},
    {EPROTONOSUPPORT, 10043, "Protocol not supported"},
    {ESOCKTNOSUPPORT, 10044, "Socket type not supported"},
    {EOPNOTSUPP, 10045, "Operation not supported"},
    {EPFNOSUPPORT, 10046, "Protocol family not supported"},
    {EAFNOSUPPORT, 10047, "Address family not supported by protocol"},
    {EADDRINUSE, 10048, "Address already in use"},
    {EADDRNOTAVAIL, 10049, "Cannot assign requested address"},
    {ENETDOWN, 10050, "Network is down"},
    {ENETUNREACH, 10051, "Network is unreachable"},
    {ENETRESET, 10052, "Network dropped connection on reset"},
    {ECONNABORTED, 10053, "Software caused connection abort"},
    {ECONNRESET, 10054, "Connection reset by peer"},
    {ENOBUFS, 10055, "No buffer space available"},
    {EISCONN, 10056, "Transport endpoint is already connected"},
    {ENOTCONN, 10057, "Transport endpoint is not connected"},
    {ESHUTDOWN, 10058, "Cannot send after transport endpoint shutdown"},
    {ETOOMANYREFS, 10059, "Too many references: cannot splice"},
    {ETIMEDOUT, 10060, "Connection timed out"},
    {ECONNREFUSED, 10061, "Connection refused"},
    {ELOOP, 10062, "Too many levels of symbolic links"},
    {ENAMETOOLONG, 10063, "File name too long"},
    {EHOSTDOWN, 10064, "Host is down"},
    {EHOSTUNREACH, 10065, "No route to host"},
    {ENOTEMPTY, 10066, "Directory not empty"},
    {EUSERS, 10068, "Too many users"},
    {EDQUOT, 10069, "Disk quota exceeded"},
    {ESTALE, 10070, "Stale file handle"},
    {EREMOTE, 10071, "Object is remote"},
    {ENODEV, 10049, nullptr},
    {ENXIO, 10049, nullptr},
    {ENOMEM, 10055, nullptr},
    {ENFILE, 10024, nullptr},
    {ENOTTY, 10022, nullptr},
    {EPIPE, 10058, nullptr},
    {EIO, 10050, nullptr},
    {ENONET, 10050, nullptr},
    {ENOKEY, 10065, nullptr},
};

// Winsock keeps the last error apart from errno, so nothing done between the
// failing call and the report (a console print above all) can change it.
int lastError = 0;

int ToWinsock(int errnum)
{
    for (const ErrorRow& row : kErrors) {
        if (row.errnum == errnum)
            return row.wsacode;
    }
    return errnum;
}

// A number the table does not hold (an errno with nothing close) has no
// text, as a Winsock code without one has none on Windows.
const char* TextOf(int code)
{
    for (const ErrorRow& row : kErrors) {
        if (row.wsacode == code)
            return row.text;
    }
    return nullptr;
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
    const char* text = TextOf(static_cast<int>(dwMessageId));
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
