#include "probe.h"

#include <cstring>

namespace {

// Announces the join and tells its outcome; a failed join never stops the
// probe, since the greetings and the drain still show what passes.
void JoinPhase(SOCKET s, const Traffic& traffic)
{
    const Family& family = FamilyOf(traffic);
    if (traffic.sourceCount == 0) {
        ConsolePrint("Attempting to join multicast group %s... ", traffic.group);
        if (family.join(s, traffic, nullptr))
            ConsolePrint("done\r\n\r\n");
        else
            ConsolePrint("FAILED\r\n");
        return;
    }
    // One line a source; a failed one stays failed, never widened to the
    // whole group, which would let in every sender the user left out.
    bool joined = false;
    for (int i = 0; i < traffic.sourceCount; ++i) {
        ConsolePrint("Attempting to join multicast group %s from source %s... ", traffic.group,
                     traffic.sources[i]);
        joined = family.join(s, traffic, traffic.sources[i]);
        if (joined)
            ConsolePrint("done\r\n");
        else
            ConsolePrint("FAILED\r\n");
    }
    if (joined)
        ConsolePrint("\r\n");
}

bool KeyPressedAfter(DWORD milliseconds)
{
    Sleep(milliseconds);
    return KeyPressed();
}

bool KeyPressedAtCheckpoints(const Cadence& cadence)
{
    return KeyPressedAfter(cadence.checkpoint[0]) || KeyPressedAfter(cadence.checkpoint[1]) ||
           KeyPressedAfter(cadence.checkpoint[2]);
}

DrainRules RulesFor(const ProbeSettings& settings, const Cadence& cadence)
{
    DrainRules rules = ProbeDrain();
    rules.timeLimit = cadence.drainLimit;
    rules.escapeControls = settings.escapeControls;
    rules.family = &FamilyOf(settings.traffic);
    return rules;
}

// Greets the group, shows what arrived, and watches the keyboard for one
// interval, until a key press is seen at one of the checkpoints.
void Cycle(SOCKET s, const ProbeSettings& settings)
{
    Cadence cadence = CadenceFor(settings.interval);
    DrainRules rules = RulesFor(settings, cadence);
    for (;;) {
        if (SendTraffic(s, settings.traffic))
            ConsolePrint("Multicast sent to group %s\r\n", settings.traffic.group);
        Sleep(cadence.beforeDrain);
        DrainPackets(s, rules);
        if (KeyPressedAtCheckpoints(cadence))
            return;
    }
}

// One cycle without a greeting: a group that carries traffic of others may
// be someone's production feed, which our greetings would disturb.
// Returns EXIT_GROUP_BUSY to stop, -1 to go on and 0 on a key press.
int ListenFirst(SOCKET s, const ProbeSettings& settings)
{
    const char* group = settings.traffic.group;
    ConsolePrint("Listening to group %s for one cycle before sending\r\n", group);
    Cadence cadence = CadenceFor(settings.interval);
    if (KeyPressedAtCheckpoints(cadence))
        return 0;
    Sleep(cadence.beforeDrain);

    Senders others;
    memset(&others, 0, sizeof others);
    DrainRules rules = RulesFor(settings, cadence);
    rules.peerPayload = settings.traffic.payload;
    rules.others = &others;
    DrainPackets(s, rules);
    if (others.count == 0)
        return -1;

    for (int i = 0; i < others.count; ++i)
        ConsolePrint("Other sender in group %s: %s\r\n", group, others.address[i]);
    if (others.more)
        ConsolePrint("Other senders in group %s: more than %d\r\n", group, SENDERS_KEPT);
    if (!settings.busyOk) {
        ConsolePrint("Group %s already carries traffic: not sending without --busy-ok\r\n", group);
        return EXIT_GROUP_BUSY;
    }
    ConsolePrint("Group %s already carries traffic: sending all the same (--busy-ok)\r\n", group);
    return -1;
}

}  // namespace

Cadence CadenceFor(DWORD interval)
{
    Cadence cadence;
    cadence.beforeDrain = interval * 100 / PROBE_INTERVAL;
    // At least a millisecond, so that even the shortest cycle drains.
    cadence.drainLimit = interval * 250 / PROBE_INTERVAL;
    if (cadence.drainLimit == 0)
        cadence.drainLimit = 1;
    // What is left after the wait before the drain, in three, the last
    // taking the remainder so that the cycle is the interval exactly.
    DWORD rest = interval - cadence.beforeDrain;
    cadence.checkpoint[0] = rest / 3;
    cadence.checkpoint[1] = rest / 3;
    cadence.checkpoint[2] = rest - 2 * (rest / 3);
    return cadence;
}

ProbeSettings ProbeDefaults()
{
    ProbeSettings settings;
    settings.traffic = ProbeTraffic();
    settings.interval = PROBE_INTERVAL;
    settings.escapeControls = false;
    settings.listenFirst = false;
    settings.busyOk = false;
    return settings;
}

int RunProbe()
{
    return RunProbe(ProbeDefaults());
}

int RunProbe(const ProbeSettings& settings)
{
    const Traffic& traffic = settings.traffic;
    WSADATA wsaData;
    int nResult = WSAStartup(0x0202, &wsaData);
    if (nResult != 0) {
        ConsolePrint("Failed to start winsock\r\n");
        return EXIT_WINSOCK_FAILED;
    }

    const Family& family = FamilyOf(traffic);
    SOCKET s = socket(family.af, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
        ConsolePrint("Failed to create socket\r\n");
        ReportSocketError();
        return EXIT_SOCKET_FAILED;
    }

    SocketAddress addrLocal;
    family.local(traffic, &addrLocal);
    nResult = bind(s, &addrLocal.any, family.addressSize);
    if (nResult == SOCKET_ERROR) {
        ConsolePrint("Failed to bind socket\r\n");
        ReportSocketError();
        return EXIT_BIND_FAILED;
    }
    // After the bind, so that a socket the platform has to make again on a
    // new interface gets the same queue.
    EnlargeReceiveQueue(s);

    ConsolePrint("Using UDP port %d, press any key to exit\r\n", traffic.port);
    JoinPhase(s, traffic);
    int status = settings.listenFirst ? ListenFirst(s, settings) : -1;
    if (status < 0) {
        Cycle(s, settings);
        status = 0;
    }

    closesocket(s);
    WSACleanup();
    return status;
}
