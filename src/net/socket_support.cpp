#include <cstring>

#include "net.h"

void ReportSocketError()
{
    int code = WSAGetLastError();
    char* lpMsgBuf = nullptr;
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr,
                                  static_cast<DWORD>(code), 0, reinterpret_cast<LPSTR>(&lpMsgBuf), 0,
                                  nullptr);
    if (length == 0) {
        // Without the system's text the line stays open for what follows.
        ConsolePrint("WSAGetLastError %d", code);
        return;
    }
    // The system's text brings its own line end.
    ConsolePrint("WSAGetLastError %d: %s", code, lpMsgBuf);
    LocalFree(lpMsgBuf);
}

void EnlargeReceiveQueue(SOCKET s)
{
    int nSize = RECEIVE_QUEUE_SIZE;
    // Neither reported nor a reason to stop: refused or granted less, the
    // socket keeps the default queue, which still holds a few hundred
    // greetings a cycle, and the console's lines stay the same on every host.
    (void)setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&nSize),
                     static_cast<int>(sizeof nSize));
}

int ResolveAddress(sockaddr_in* addr, const char* text, u_short port, unsigned int index)
{
    // inet_addr cannot tell 255.255.255.255 from a non-address, so that text
    // is looked up as a host name like any other.
    in_addr iaHost;
    iaHost.s_addr = inet_addr(text);
    hostent* host = nullptr;
    if (iaHost.s_addr == INADDR_NONE)
        host = gethostbyname(text);
    else
        host = gethostbyaddr(reinterpret_cast<const char*>(&iaHost), 4, AF_INET);
    if (host == nullptr)
        return 0;

    for (unsigned int i = 0; i < index; ++i) {
        if (host->h_addr_list[i] == nullptr)
            return 0;
    }
    if (host->h_addr_list[index] == nullptr)
        return 0;

    memset(addr, 0, sizeof *addr);
    addr->sin_family = AF_INET;
    memcpy(&addr->sin_addr, host->h_addr_list[index], 4);
    addr->sin_port = htons(port);
    return 1;
}

bool GetLocalAddress(in_addr* in, unsigned int index)
{
    char cLocalHostName[260];
    memset(cLocalHostName, 0, sizeof cLocalHostName);
    // With no name of its own the host has nothing to look up; the callers
    // then keep the address they started with.
    if (gethostname(cLocalHostName, sizeof cLocalHostName) != 0)
        return false;

    sockaddr_in addrLocal;
    if (ResolveAddress(&addrLocal, cLocalHostName, 0, index) == 0)
        return false;
    *in = addrLocal.sin_addr;
    return true;
}
