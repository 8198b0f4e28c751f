// What the program for the user's own traffic sees of the platform on
// Windows: Windows Sockets 2, for IPv6 and source-specific joins, the
// system services and the console. mcprobe itself stays on Winsock 1.1
// (../platform.h): the two are built apart, each against its own headers.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// inet_pton and inet_ntop are Vista's.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include "../console.h"

// The first IPv4 address of the adapter of that name (its own name or the
// one the user sees).
bool InterfaceAddress(const char* name, in_addr* address);
// The index of the adapter that holds the address, of either family.
bool InterfaceIndexHolding(int af, const void* address, unsigned int* index);
