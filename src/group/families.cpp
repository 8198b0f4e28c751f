#include "families.h"

#include <cstdio>
#include <cstring>

namespace {

bool Ipv4SourceJoin(SOCKET s, const Traffic& traffic, const char* source)
{
    if (source == nullptr)
        return JoinTraffic(s, traffic);
    BYTE cTTL = traffic.ttl;
    if (!SetMulticastOption(s, IPPROTO_IP, IP_MULTICAST_TTL, &cTTL, 1, "Failed to set multicast ttl\r\n"))
        return false;

    in_addr inLocal = TrafficInterface(traffic);
    ip_mreq_source mreq;
    memset(&mreq, 0, sizeof mreq);
    mreq.imr_multiaddr.s_addr = inet_addr(traffic.group);
    mreq.imr_sourceaddr.s_addr = inet_addr(source);
    mreq.imr_interface = inLocal;
    if (!SetMulticastOption(s, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &mreq, static_cast<int>(sizeof mreq),
                            "Failed to add multicast membership\r\n"))
        return false;
    return SetMulticastOption(s, IPPROTO_IP, IP_MULTICAST_IF, &inLocal, 4, "Failed to set multicast interface\r\n");
}

void Ipv6Address(const char* text, u_short port, sockaddr_in6* address)
{
    memset(address, 0, sizeof *address);
    address->sin6_family = AF_INET6;
    address->sin6_port = htons(port);
    inet_pton(AF_INET6, text, &address->sin6_addr);
}

void Ipv6Local(const Traffic& traffic, SocketAddress* address)
{
    memset(address, 0, sizeof *address);
    sockaddr_in6 any;
    Ipv6Address("::", traffic.port, &any);
    memcpy(address, &any, sizeof any);
}

void Ipv6Group(const Traffic& traffic, SocketAddress* address)
{
    memset(address, 0, sizeof *address);
    sockaddr_in6 group;
    Ipv6Address(traffic.group, traffic.port, &group);
    // A link-local group is reached on one link only: the chosen one.
    group.sin6_scope_id = traffic.interfaceIndex;
    memcpy(address, &group, sizeof group);
}

bool Ipv6Membership(SOCKET s, const Traffic& traffic, const char* source)
{
    const char* failure = "Failed to add multicast membership\r\n";
    sockaddr_in6 group;
    Ipv6Address(traffic.group, 0, &group);
    if (source == nullptr) {
        ipv6_mreq mreq;
        memset(&mreq, 0, sizeof mreq);
        mreq.ipv6mr_multiaddr = group.sin6_addr;
        mreq.ipv6mr_interface = traffic.interfaceIndex;
        return SetMulticastOption(s, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &mreq, static_cast<int>(sizeof mreq),
                                  failure);
    }
    group_source_req request;
    memset(&request, 0, sizeof request);
    request.gsr_interface = traffic.interfaceIndex;
    memcpy(&request.gsr_group, &group, sizeof group);
    sockaddr_in6 from;
    Ipv6Address(source, 0, &from);
    memcpy(&request.gsr_source, &from, sizeof from);
    return SetMulticastOption(s, IPPROTO_IPV6, MCAST_JOIN_SOURCE_GROUP, &request,
                              static_cast<int>(sizeof request), failure);
}

// The probe's order: the hop limit, the membership, the outgoing interface.
// The loop back to the host's own socket stays on, as the system has it,
// so that every copy hears itself.
bool Ipv6Join(SOCKET s, const Traffic& traffic, const char* source)
{
    int hops = traffic.ttl;
    if (!SetMulticastOption(s, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, static_cast<int>(sizeof hops),
                            "Failed to set multicast hop limit\r\n"))
        return false;
    if (!Ipv6Membership(s, traffic, source))
        return false;
    DWORD index = traffic.interfaceIndex;
    return SetMulticastOption(s, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, static_cast<int>(sizeof index),
                              "Failed to set multicast interface\r\n");
}

// Without a zone: the sender's link is the one joined.
void Ipv6Text(const SocketAddress& address, char* text, size_t size)
{
    sockaddr_in6 from;
    memcpy(&from, &address, sizeof from);
    if (inet_ntop(AF_INET6, &from.sin6_addr, text, size) == nullptr)
        snprintf(text, size, "?");
}

}  // namespace

const Family& Ipv4SourceFamily()
{
    // Made on the first call, without the guard a static of a function
    // would need from the C++ library, which the program does without.
    static Family family;
    if (family.join == nullptr) {
        family = Ipv4Family();
        family.join = Ipv4SourceJoin;
    }
    return family;
}

const Family& Ipv6Family()
{
    static const Family family = {AF_INET6, static_cast<int>(sizeof(sockaddr_in6)), Ipv6Local, Ipv6Group, Ipv6Join,
                                  Ipv6Text};
    return family;
}
