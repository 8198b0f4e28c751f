#include <cstdio>
#include <cstring>

#include "net.h"

namespace {

// Keeps a sender once; past SENDERS_KEPT only the fact that there are more.
void Remember(Senders* senders, const char* address)
{
    for (int i = 0; i < senders->count; ++i) {
        if (strcmp(senders->address[i], address) == 0)
            return;
    }
    if (senders->count == SENDERS_KEPT) {
        senders->more = true;
        return;
    }
    snprintf(senders->address[senders->count++], ADDRESS_TEXT_SIZE, "%s", address);
}

// Where the host's own address can't be found, the socket binds the
// wildcard address and still hears the group.
void Ipv4Local(const Traffic& traffic, SocketAddress* address)
{
    memset(address, 0, sizeof *address);
    address->in4.sin_family = AF_INET;
    address->in4.sin_port = htons(traffic.port);
    if (traffic.chosenInterface)
        address->in4.sin_addr = traffic.interfaceAddress;
    else
        GetLocalAddress(&address->in4.sin_addr, 0);
}

void Ipv4Group(const Traffic& traffic, SocketAddress* address)
{
    memset(address, 0, sizeof *address);
    address->in4.sin_family = AF_INET;
    address->in4.sin_port = htons(traffic.port);
    address->in4.sin_addr.s_addr = inet_addr(traffic.group);
}

bool Ipv4Join(SOCKET s, const Traffic& traffic, const char*)
{
    return JoinTraffic(s, traffic);
}

void Ipv4Text(const SocketAddress& address, char* text, size_t size)
{
    snprintf(text, size, "%s", inet_ntoa(address.in4.sin_addr));
}

}  // namespace

const Family& Ipv4Family()
{
    static const Family family = {AF_INET, 16, Ipv4Local, Ipv4Group, Ipv4Join, Ipv4Text};
    return family;
}

const Family& FamilyOf(const Traffic& traffic)
{
    return traffic.family != nullptr ? *traffic.family : Ipv4Family();
}

Traffic ProbeTraffic()
{
    Traffic traffic;
    memset(&traffic, 0, sizeof traffic);
    traffic.group = GROUP_ADDRESS;
    traffic.port = GROUP_PORT;
    traffic.ttl = GROUP_TTL;
    traffic.chosenInterface = false;
    traffic.interfaceAddress.s_addr = INADDR_ANY;
    traffic.payload = "Hello World!";
    traffic.family = nullptr;
    traffic.interfaceIndex = 0;
    traffic.sources = nullptr;
    traffic.sourceCount = 0;
    return traffic;
}

DrainRules ProbeDrain()
{
    DrainRules rules;
    rules.timeLimit = DRAIN_TIME_LIMIT;
    rules.escapeControls = false;
    rules.peerPayload = nullptr;
    rules.others = nullptr;
    rules.family = nullptr;
    return rules;
}

bool SendPacket(SOCKET s, const char* group)
{
    Traffic traffic = ProbeTraffic();
    traffic.group = group;
    return SendTraffic(s, traffic);
}

bool SendTraffic(SOCKET s, const Traffic& traffic)
{
    const Family& family = FamilyOf(traffic);
    SocketAddress addrDest;
    family.group(traffic, &addrDest);

    char cData[100];
    memset(cData, 0, sizeof cData);
    wsprintfA(cData, "%s", traffic.payload);

    int sent = sendto(s, cData, static_cast<int>(strlen(cData)), 0,
                      &addrDest.any, family.addressSize);
    if (sent == SOCKET_ERROR) {
        ConsolePrint("Packet failed to be sent\r\n");
        ReportSocketError();
        return false;
    }
    return true;
}

bool ReceivePackets(SOCKET s)
{
    return DrainPackets(s, ProbeDrain());
}

bool DrainPackets(SOCKET s, const DrainRules& rules)
{
    char cData[100];
    char cShown[PAYLOAD_SHOWN_SIZE];
    char cFrom[ADDRESS_TEXT_SIZE];
    const Family& family = rules.family != nullptr ? *rules.family : Ipv4Family();
    SocketAddress addrFrom;
    bool printed = false;

    // A drain bounded in count and in time: what a flood leaves waits for
    // the next cycle, which still greets the group and watches the keyboard.
    DWORD dwStart = GetTickCount();
    for (int nPackets = 0; nPackets < DRAIN_LIMIT && GetTickCount() - dwStart < rules.timeLimit;
         ++nPackets) {
        // Reading only after the query said something waits keeps the drain
        // from ever blocking for traffic.
        u_long ulQueue = 0;
        if (ioctlsocket(s, FIONREAD, &ulQueue) != 0) {
            ConsolePrint("ioctlsocket failed\r\n");
            ReportSocketError();
            return false;
        }
        if (ulQueue == 0)
            break;

        int size = family.addressSize;
        // One byte of the buffer stays free for the terminating zero.
        int received = recvfrom(s, cData, 99, 0, &addrFrom.any, &size);
        // Winsock fails a datagram longer than the buffer, yet leaves its
        // first bytes there and takes it off the queue. It is shown cut, as
        // on Linux, so that one long datagram cannot end every drain.
        if (received == SOCKET_ERROR && WSAGetLastError() == WSAEMSGSIZE)
            received = 99;
        if (received == SOCKET_ERROR) {
            ConsolePrint("Packet arrived, but failed to be received\r\n");
            ReportSocketError();
            return false;
        }
        cData[received] = 0;
        ShowPayload(cData, cShown, sizeof cShown, rules.escapeControls);
        family.text(addrFrom, cFrom, sizeof cFrom);
        ConsolePrint("Received packet from %s: \"%s\"\r\n", cFrom, cShown);
        printed = true;
        if (rules.others != nullptr && strcmp(cData, rules.peerPayload) != 0)
            Remember(rules.others, cFrom);
    }

    if (!printed)
        ConsolePrint("No packets received\r\n");
    return true;
}
