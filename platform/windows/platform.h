// What the probe sees of the platform on Windows: Windows Sockets 1.1 and
// the system services, as Windows declares them, and the console.
#pragma once

// <winsock.h>, never <winsock2.h> or <ws2tcpip.h>: the multicast options
// have other numbers there, and wsock32 takes the 1.1 ones.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winsock.h>

#include "console.h"
