// Socket support, datagram exchange and group membership: the operations the
// driver runs on the probe's one socket, and the constants they share.
#pragma once

#include <cstddef>

#include "group.h"
#include "platform.h"

// The time-to-live of outgoing group datagrams.
constexpr BYTE GROUP_TTL = 7;
// The receive queue the probe asks for, in bytes: room for the greetings of
// 4096 hosts a cycle, at 1 KiB each (a 12-byte greeting costs Linux about
// 832 bytes of queue), so 4096 * 1024 = 4 MiB. The default queue
// (net.core.rmem_default, 212,992 bytes) holds about 256, and the kernel
// drops what comes beyond them. Linux doubles the size set, counting half
// as its own bookkeeping, and caps it at net.core.rmem_max first: 4 MiB
// asked gives 8 MiB where the cap allows it, twice the cap where it is lower.
constexpr int RECEIVE_QUEUE_SIZE = 4096 * 1024;
// The most datagrams one drain takes, so that a flood cannot hold the cycle
// up: the greetings of the 4096 hosts the queue is sized for, and 256 more
// for the host's own greeting and strays on the port, so that the traffic of
// a segment of thousands is never split between cycles.
constexpr int DRAIN_LIMIT = 4096 + 256;
// The longest one drain goes on, in milliseconds, whatever the count: a
// console slower than the flood, as every console is under one, would
// otherwise stretch the cycle and hold the key back. Windows consoles may
// take seconds to show 4096 lines (Wine's shows about 700 a second, so about
// 175 in one drain), where a Linux terminal shows them in about 9 ms.
constexpr DWORD DRAIN_TIME_LIMIT = 250;
// Room for a payload of at most 99 bytes as shown, every byte escaped.
constexpr size_t PAYLOAD_SHOWN_SIZE = 4 * 99 + 1;

// Room for a socket address of either family: an IPv6 one takes 28 bytes.
union SocketAddress {
    sockaddr any;
    sockaddr_in in4;
    char room[28];
};
// Room for an address's text, IPv6 included.
constexpr size_t ADDRESS_TEXT_SIZE = 46;

struct Traffic;

// How a run speaks to its group: the probe's IPv4 here; the program for the
// user's traffic brings IPv6 and source-specific joins.
struct Family {
    int af;
    int addressSize;  // of what is bound, sent to and received from
    void (*local)(const Traffic& traffic, SocketAddress* address);
    void (*group)(const Traffic& traffic, SocketAddress* address);
    // Joins the group, from the source alone where it is not null; a failed
    // step shows its own line and the report.
    bool (*join)(SOCKET s, const Traffic& traffic, const char* source);
    void (*text)(const SocketAddress& address, char* text, size_t size);
};

// What a run sends and where: the probe's own constants, or a user's.
struct Traffic {
    const char* group;  // as text: dotted, or IPv6's compressed form
    u_short port;
    BYTE ttl;
    // Without a chosen interface the host's own address is looked up at
    // every step that needs it, as the probe does.
    bool chosenInterface;
    in_addr interfaceAddress;
    const char* payload;  // at most 99 bytes, so that every copy reads it whole
    // The probe's IPv4 where null.
    const Family* family;
    // Where the family needs it: IPv6 joins and sends name the interface by
    // index (0: the system picks).
    unsigned int interfaceIndex;
    // Source-specific joins, one for each, in place of the join of the group.
    const char* const* sources;
    int sourceCount;
};

// The probe's IPv4: the host's own address bound, the group joined there.
const Family& Ipv4Family();
const Family& FamilyOf(const Traffic& traffic);

// The probe's own traffic: 234.5.6.7, port 15, TTL 7, the greeting.
Traffic ProbeTraffic();

// The senders one drain heard, each once, that are not peers: a peer sends
// the same payload as this copy. A busy group has at least one.
constexpr int SENDERS_KEPT = 16;
struct Senders {
    char address[SENDERS_KEPT][ADDRESS_TEXT_SIZE];
    int count;
    bool more;  // others beyond the ones kept
};

// How one drain runs and shows what it takes.
struct DrainRules {
    DWORD timeLimit;  // milliseconds
    // CR, LF, TAB and BEL shown as escapes too, so that no payload can
    // print a line of its own.
    bool escapeControls;
    // Where not null, the senders whose payload differs from the peers'.
    const char* peerPayload;
    Senders* others;
    // The probe's IPv4 where null.
    const Family* family;
};

// The probe's own drain: DRAIN_TIME_LIMIT, CR and LF as themselves.
DrainRules ProbeDrain();

// Socket support (socket_support.cpp).
void ReportSocketError();
void EnlargeReceiveQueue(SOCKET s);
int ResolveAddress(sockaddr_in* addr, const char* text, u_short port, unsigned int index);
bool GetLocalAddress(in_addr* in, unsigned int index);

// Datagram exchange (exchange.cpp, payload.cpp).
bool SendPacket(SOCKET s, const char* group);
bool SendTraffic(SOCKET s, const Traffic& traffic);
bool ReceivePackets(SOCKET s);
bool DrainPackets(SOCKET s, const DrainRules& rules);
// Writes the zero-terminated payload into cShown as it is to be shown, cut
// short rather than overflow size bytes; escapeControls shows CR, LF, TAB
// and BEL as \r, \n, \x09 and \x07 as well.
void ShowPayload(const char* cData, char* cShown, size_t size, bool escapeControls = false);

// Group membership (membership.cpp).
bool JoinGroup(SOCKET s, const char* group);
bool JoinTraffic(SOCKET s, const Traffic& traffic);
in_addr TrafficInterface(const Traffic& traffic);
// Sets one multicast option; a failure shows the line and the report.
bool SetMulticastOption(SOCKET s, int level, int optname, const void* value, int length, const char* failure);
