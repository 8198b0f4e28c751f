// Socket support, datagram exchange and group membership: the operations the
// driver runs on the probe's one socket, and the constants they share.
#pragma once

#include <cstddef>

#include "group.h"
#include "platform.h"

// The time-to-live of outgoing group datagrams.
constexpr BYTE GROUP_TTL = 7;
// The most datagrams one drain takes, so that a flood cannot hold the cycle
// up: well over the 256 or so greetings a default Linux receive buffer holds,
// so the traffic of hundreds of hosts is never split between cycles.
constexpr int DRAIN_LIMIT = 1024;
// The longest one drain goes on, in milliseconds, whatever the count: a
// console slower than the flood, as every console is under one, would
// otherwise stretch the cycle and hold the key back. Windows consoles may
// take seconds to show 1024 lines, where a Linux terminal takes about 10 ms.
constexpr DWORD DRAIN_TIME_LIMIT = 250;
// Room for a payload of at most 99 bytes as shown, every byte escaped.
constexpr size_t PAYLOAD_SHOWN_SIZE = 4 * 99 + 1;

// Socket support (socket_support.cpp).
void ReportSocketError();
int ResolveAddress(sockaddr_in* addr, const char* text, u_short port, unsigned int index);
bool GetLocalAddress(in_addr* in, unsigned int index);

// Datagram exchange (exchange.cpp, payload.cpp).
bool SendPacket(SOCKET s, const char* group);
bool ReceivePackets(SOCKET s);
// Writes the zero-terminated payload into cShown as it is to be shown, cut
// short rather than overflow size bytes.
void ShowPayload(const char* cData, char* cShown, size_t size);

// Group membership (membership.cpp).
bool JoinGroup(SOCKET s, const char* group);
