// What the POSIX layer's own files share; the probe never sees it.
#pragma once

#include <cstdint>
#include <cstring>

namespace wsock {

// Keeps errno, translated to its Winsock number, as the last socket error
// and returns SOCKET_ERROR, so a failing call can end with it.
int RecordSocketError();

// Whether an IPv4 address, in network byte order, is one of 127/8.
inline bool IsLoopback(std::uint32_t address)
{
    unsigned char first;
    memcpy(&first, &address, 1);
    return first == 127;
}

}  // namespace wsock
