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

// The interface a step names: the chosen one, or the host's own address,
// looked up again at each step that needs it; where it can't be found, the
// wildcard, and the system picks one.
in_addr TrafficInterface(const Traffic& traffic)
{
    if (traffic.chosenInterface)
        return traffic.interfaceAddress;
    in_addr address;
    address.s_addr = INADDR_ANY;
    GetLocalAddress(&address, 0);
    return address;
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

    ip_mreq ipmr;
    memset(&ipmr, 0, sizeof ipmr);
    ipmr.imr_multiaddr.s_addr = inet_addr(traffic.group);
    ipmr.imr_interface = TrafficInterface(traffic);
    if (!SetOption(s, IP_ADD_MEMBERSHIP, &ipmr, 8, "Failed to add multicast membership\r\n"))
        return false;

    in_addr inLocal = TrafficInterface(traffic);
    return SetOption(s, IP_MULTICAST_IF, &inLocal, 4, "Failed to set multicast interface\r\n");
}
