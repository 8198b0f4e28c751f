#include <cstring>

#include "net.h"

namespace {

// Keeps a sender once; past SENDERS_KEPT only the fact that there are more.
void Remember(Senders* senders, in_addr address)
{
    for (int i = 0; i < senders->count; ++i) {
        if (senders->address[i].s_addr == address.s_addr)
            return;
    }
    if (senders->count == SENDERS_KEPT) {
        senders->more = true;
        return;
    }
    senders->address[senders->count++] = address;
}

}  // namespace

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
    return traffic;
}

DrainRules ProbeDrain()
{
    DrainRules rules;
    rules.timeLimit = DRAIN_TIME_LIMIT;
    rules.escapeControls = false;
    rules.peerPayload = nullptr;
    rules.others = nullptr;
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
    sockaddr_in addrDest;
    memset(&addrDest, 0, sizeof addrDest);
    addrDest.sin_family = AF_INET;
    addrDest.sin_port = htons(traffic.port);
    addrDest.sin_addr.s_addr = inet_addr(traffic.group);

    char cData[100];
    memset(cData, 0, sizeof cData);
    wsprintfA(cData, "%s", traffic.payload);

    int sent = sendto(s, cData, static_cast<int>(strlen(cData)), 0,
                      reinterpret_cast<const sockaddr*>(&addrDest), 16);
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
    sockaddr_in addrFrom;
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

        int size = 16;
        // One byte of the buffer stays free for the terminating zero.
        int received = recvfrom(s, cData, 99, 0, reinterpret_cast<sockaddr*>(&addrFrom), &size);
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
        ConsolePrint("Received packet from %s: \"%s\"\r\n", inet_ntoa(addrFrom.sin_addr), cShown);
        printed = true;
        if (rules.others != nullptr && strcmp(cData, rules.peerPayload) != 0)
            Remember(rules.others, addrFrom.sin_addr);
    }

    if (!printed)
        ConsolePrint("No packets received\r\n");
    return true;
}
