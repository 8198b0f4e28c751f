// The probe's run on the user's own traffic: any IPv4 or IPv6 group, from
// any sources, port, TTL, interface, cycle and payload, and a look at the
// group before the first greeting.
#include <cstdio>

#include "choose.h"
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
    if (!ChooseFamily(options, sources, &settings.traffic, error, sizeof error)) {
        fprintf(stderr, "mcgroup-probe: %s\n", error);
        return EXIT_USAGE;
    }
    return RunProbe(settings);
}
