// The probe's run on the user's own traffic: any IPv4 or IPv6 group, from
// any sources, port, TTL, interface, cycle and payload, and a look at the
// group before the first greeting.
#include <cstdio>
#include <cstring>

#include "families.h"
#include "options.h"
#include "probe.h"

namespace {

// The status of a command line the program cannot run, as sysexits.h has it.
constexpr int EXIT_USAGE = 64;

const char kUsage[] =
    "usage: mcgroup-probe [--group G] [--source S]... [--port P] [--ttl N]\n"
    "                     [--interface IF] [--interval SECONDS] [--payload TEXT]\n"
    "                     [--busy-ok]\n"
    "       mcgroup-probe --help | --version\n"
    "\n"
    "Joins the IPv4 or IPv6 multicast group G, listens for one cycle, then sends\n"
    "TEXT to G, port P, every cycle and shows what arrives, until a key is pressed.\n"
    "\n"
    "  --group G            the group, IPv4 or IPv6 (default 234.5.6.7)\n"
    "  --source S           join G from S alone (IGMPv3, MLDv2); again for each\n"
    "                       source, at most 16, of G's family\n"
    "  --port P             the UDP port bound and sent to (default 15)\n"
    "  --ttl N              the time-to-live (IPv6: hop limit) of what is sent,\n"
    "                       0 to 255 (default 7)\n"
    "  --interface IF       the interface, by name or address (default: the\n"
    "                       host's own address's)\n"
    "  --interval SECONDS   the cycle, 0.1 to 3600 (default 3.1)\n"
    "  --payload TEXT       what is sent, at most 99 bytes (default Hello World!)\n"
    "  --busy-ok            send even when others already send to the group\n";

// The interface's address: the text itself where it is a dotted address,
// else the first IPv4 address of the interface of that name.
bool ResolveInterface(const char* text, in_addr* address)
{
    address->s_addr = inet_addr(text);
    if (address->s_addr != INADDR_NONE)
        return true;
    return InterfaceAddress(text, address);
}

// The IPv6 interface's index: the device of that name, or the one that
// holds the address given; without a choice, the one that holds the host's
// own IPv4 address, as the probe finds it. 0 leaves it to the system.
bool ResolveIndex(const char* text, unsigned int* index)
{
    *index = 0;
    if (text == nullptr) {
        in_addr own;
        own.s_addr = INADDR_ANY;
        if (GetLocalAddress(&own, 0))
            InterfaceIndexHolding(AF_INET, &own, index);
        return true;
    }
    *index = if_nametoindex(text);
    if (*index != 0)
        return true;
    in_addr v4;
    in6_addr v6;
    if (inet_pton(AF_INET, text, &v4) == 1)
        return InterfaceIndexHolding(AF_INET, &v4, index);
    if (inet_pton(AF_INET6, text, &v6) == 1)
        return InterfaceIndexHolding(AF_INET6, &v6, index);
    return false;
}

int Refuse(const char* line, const char* value)
{
    fprintf(stderr, "mcgroup-probe: ");
    fprintf(stderr, line, value);
    fputc('\n', stderr);
    return EXIT_USAGE;
}

// Fills in the family's part of the traffic; a status to end with where
// the interface cannot be found, else 0.
int ChooseFamily(const GroupOptions& options, const char* const* sources, Traffic* traffic)
{
    traffic->sources = sources;
    traffic->sourceCount = options.sourceCount;
    if (options.ipv6) {
        traffic->family = &Ipv6Family();
        if (!ResolveIndex(options.interfaceText, &traffic->interfaceIndex))
            return Refuse("--interface %s: no such interface", options.interfaceText);
        // Joined on whatever interface the system picks, a link's group
        // would be greeted on a link the user never meant.
        if (traffic->interfaceIndex == 0 && LinkScoped(options.group))
            return Refuse("--group %s: a link-local group needs --interface (the host's own interface "
                          "was not found)", options.group);
        return 0;
    }
    if (options.sourceCount > 0)
        traffic->family = &Ipv4SourceFamily();
    if (options.interfaceText == nullptr)
        return 0;
    if (!ResolveInterface(options.interfaceText, &traffic->interfaceAddress))
        return Refuse("--interface %s: no such interface with an IPv4 address", options.interfaceText);
    traffic->chosenInterface = true;
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    GroupOptions options;
    char error[200];
    switch (ParseOptions(argc - 1, argv + 1, &options, error, sizeof error)) {
    case PARSED_HELP:
        fputs(kUsage, stdout);
        return 0;
    case PARSED_VERSION:
        printf("mcgroup-probe %s\n", MCPROBE_VERSION);
        return 0;
    case PARSED_BAD:
        fprintf(stderr, "mcgroup-probe: %s\n", error);
        return EXIT_USAGE;
    case PARSED_RUN:
        break;
    }

    ProbeSettings settings = ProbeDefaults();
    settings.traffic.group = options.group;
    settings.traffic.port = options.port;
    settings.traffic.ttl = options.ttl;
    settings.traffic.payload = options.payload;
    settings.interval = options.interval;
    settings.escapeControls = true;
    settings.listenFirst = true;
    settings.busyOk = options.busyOk;
    const char* sources[SOURCES_MAX];
    for (int i = 0; i < options.sourceCount; ++i)
        sources[i] = options.sources[i];
    int refused = ChooseFamily(options, sources, &settings.traffic);
    if (refused != 0)
        return refused;
    return RunProbe(settings);
}
