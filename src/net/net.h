// Socket support, datagram exchange and group membership: the operations the
// driver runs on the probe's one socket, and the constants they share.
#pragma once

#include "platform.h"

// The group every copy of the probe joins and greets, as dotted text.
constexpr const char* GROUP_ADDRESS = "234.5.6.7";
// The UDP port the socket binds and the greetings go to.
constexpr u_short GROUP_PORT = 15;
// The time-to-live of outgoing group datagrams.
constexpr BYTE GROUP_TTL = 7;

// Socket support (socket_support.cpp).
void ReportSocketError();
int ResolveAddress(sockaddr_in* addr, const char* text, u_short port, unsigned int index);
bool GetLocalAddress(in_addr* in, unsigned int index);

// Datagram exchange (exchange.cpp).
bool SendPacket(SOCKET s, const char* group);
bool ReceivePackets(SOCKET s);

// Group membership (membership.cpp).
bool JoinGroup(SOCKET s, const char* group);
