#include "probe.h"

#include <cstring>

#include "net/net.h"

namespace {

// Announces the join and tells its outcome; a failed join never stops the
// probe, since the greetings and the drain still show what passes.
void JoinPhase(SOCKET s)
{
    ConsolePrint("Attempting to join multicast group %s... ", GROUP_ADDRESS);
    if (JoinGroup(s, GROUP_ADDRESS))
        ConsolePrint("done\r\n\r\n");
    else
        ConsolePrint("FAILED\r\n");
}

bool KeyPressedAfterOneSecond()
{
    Sleep(1000);
    return KeyPressed();
}

// Greets the group, shows what arrived, and watches the keyboard for about
// three seconds, until a key press is seen at one of the checkpoints.
void Cycle(SOCKET s)
{
    for (;;) {
        if (SendPacket(s, GROUP_ADDRESS))
            ConsolePrint("Multicast sent to group %s\r\n", GROUP_ADDRESS);
        Sleep(100);
        ReceivePackets(s);
        if (KeyPressedAfterOneSecond() || KeyPressedAfterOneSecond() || KeyPressedAfterOneSecond())
            return;
    }
}

}  // namespace

int RunProbe()
{
    WSADATA wsaData;
    int nResult = WSAStartup(0x0202, &wsaData);
    if (nResult != 0) {
        ConsolePrint("Failed to start winsock\r\n");
        return EXIT_WINSOCK_FAILED;
    }

    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
        ConsolePrint("Failed to create socket\r\n");
        ReportSocketError();
        return EXIT_SOCKET_FAILED;
    }

    // Where the host's own address can't be found, the socket binds the
    // wildcard address and still hears the group.
    sockaddr_in addrLocal;
    memset(&addrLocal, 0, sizeof addrLocal);
    addrLocal.sin_family = AF_INET;
    addrLocal.sin_port = htons(GROUP_PORT);
    GetLocalAddress(&addrLocal.sin_addr, 0);
    nResult = bind(s, reinterpret_cast<const sockaddr*>(&addrLocal), 16);
    if (nResult == SOCKET_ERROR) {
        ConsolePrint("Failed to bind socket\r\n");
        ReportSocketError();
        return EXIT_BIND_FAILED;
    }
    // After the bind, so that a socket the platform has to make again on a
    // new interface gets the same queue.
    EnlargeReceiveQueue(s);

    ConsolePrint("Using UDP port %d, press any key to exit\r\n", GROUP_PORT);
    JoinPhase(s);
    Cycle(s);

    closesocket(s);
    WSACleanup();
    return 0;
}
