// What the POSIX layer's own files share; the probe never sees it.
#pragma once

namespace wsock {

// Keeps errno, translated to its Winsock number, as the last socket error
// and returns SOCKET_ERROR, so a failing call can end with it.
int RecordSocketError();

}  // namespace wsock
