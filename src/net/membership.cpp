#include <cstring>

#include "net.h"

namespace {

bool SetOption(SOCKET s, int optname, const void* value, int length, const char* failure)
{
    return SetMulticastOption(s, IPPROTO_IP, optname, value, length, failure);
}

}  // namespace

// A failure shows the step's own line and the report, and leaves what was
// set before it in place.
bool SetMulticastOption(SOCKET s, int level, int optname, const void* value, int length, const char* failure)
{
    if (setsockopt(s, level, optname, static_cast<const char*>(value), length) != SOCKET_ERROR)
        return true;
    ConsolePrint("%s", failure);
    ReportSocketError();
    return false;
}

bool JoinGroup(SOCKET s, const char* group)
{
    Traffic traffic = ProbeTraffic();
    traffic.group = group;
    return JoinTraffic(s, traffic);
}

bool JoinTraffic(SOCKET s, const Traffic& traffic)
{
    // One byte, not an int: the option's classic form.
    BYTE cTTL = traffic.ttl;
    if (!SetOption(s, IP_MULTICAST_TTL, &cTTL, 1, "Failed to set multicast ttl\r\n"))
        return false;

    // Where the host's own address can't be found, the interface stays the
    // wildcard and the system picks one.
    ip_mreq ipmr;
    memset(&ipmr, 0, sizeof ipmr);
    ipmr.imr_multiaddr.s_addr = inet_addr(traffic.group);
    if (traffic.chosenInterface)
        ipmr.imr_interface = traffic.interfaceAddress;
    else
        GetLocalAddress(&ipmr.imr_interface, 0);
    if (!SetOption(s, IP_ADD_MEMBERSHIP, &ipmr, 8, "Failed to add multicast membership\r\n"))
        return false;

    in_addr inLocal;
    inLocal.s_addr = INADDR_ANY;
    if (traffic.chosenInterface)
        inLocal = traffic.interfaceAddress;
    else
        GetLocalAddress(&inLocal, 0);
    return SetOption(s, IP_MULTICAST_IF, &inLocal, 4, "Failed to set multicast interface\r\n");
}
