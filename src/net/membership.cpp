#include <cstring>

#include "net.h"

bool JoinGroup(SOCKET s, const char* group)
{
    // One byte, not an int: the option's classic form.
    BYTE cTTL = GROUP_TTL;
    if (setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, reinterpret_cast<const char*>(&cTTL), 1) ==
        SOCKET_ERROR) {
        ConsolePrint("Failed to set multicast ttl\r\n");
        ReportSocketError();
        return false;
    }

    // Where the host's own address can't be found, the interface stays the
    // wildcard and the system picks one.
    ip_mreq ipmr;
    memset(&ipmr, 0, sizeof ipmr);
    ipmr.imr_multiaddr.s_addr = inet_addr(group);
    GetLocalAddress(&ipmr.imr_interface, 0);
    if (setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&ipmr), 8) ==
        SOCKET_ERROR) {
        ConsolePrint("Failed to add multicast membership\r\n");
        ReportSocketError();
        return false;
    }

    in_addr inLocal;
    inLocal.s_addr = INADDR_ANY;
    GetLocalAddress(&inLocal, 0);
    if (setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&inLocal), 4) ==
        SOCKET_ERROR) {
        ConsolePrint("Failed to set multicast interface\r\n");
        ReportSocketError();
        return false;
    }
    return true;
}
