// The least one cycle of the probe can cost: the same calls as the probe's
// cycle (greet, drain, three key tests), with no sleeping in between.
//
//     bench_floor CYCLES
#include <cstdlib>
#include <cstring>

#include "net/net.h"

int main(int argc, char** argv)
{
    int cycles = argc > 1 ? atoi(argv[1]) : 1000;
    WSADATA wsaData;
    WSAStartup(0x0202, &wsaData);
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in addrLocal;
    memset(&addrLocal, 0, sizeof addrLocal);
    addrLocal.sin_family = AF_INET;
    addrLocal.sin_port = htons(GROUP_PORT);
    GetLocalAddress(&addrLocal.sin_addr, 0);
    if (bind(s, reinterpret_cast<const sockaddr*>(&addrLocal), 16) == SOCKET_ERROR)
        return 1;
    JoinGroup(s, GROUP_ADDRESS);
    for (int i = 0; i < cycles; ++i) {
        if (SendPacket(s, GROUP_ADDRESS))
            ConsolePrint("Multicast sent to group %s\r\n", GROUP_ADDRESS);
        ReceivePackets(s);
        KeyPressed();
        KeyPressed();
        KeyPressed();
    }
    closesocket(s);
    return 0;
}
