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

// A print that writes straight to the console rather than to standard
// output, and leaves the thread's last error as it found it.
int ConsolePrint(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(ms_printf, 1, 2)))
#endif
    ;

// Tells, without waiting and without taking it, whether a key press waits in
// the console's input.
bool KeyPressed();
