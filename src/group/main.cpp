// The probe's run on the user's own traffic: any IPv4 group, port, TTL,
// interface, cycle and payload, and a look at the group before the first
// greeting.
#include <cstdio>

#include "options.h"
#include "probe.h"

namespace {

// The status of a command line the program cannot run, as sysexits.h has it.
constexpr int EXIT_USAGE = 64;

const char kUsage[] =
    "usage: mcgroup-probe [--group G] [--port P] [--ttl N] [--interface IF]\n"
    "                     [--interval SECONDS] [--payload TEXT] [--busy-ok]\n"
    "       mcgroup-probe --help | --version\n"
    "\n"
    "Joins the IPv4 multicast group G, listens for one cycle, then sends TEXT to\n"
    "G, port P, every cycle and shows what arrives, until a key is pressed.\n"
    "\n"
    "  --group G            the group (default 234.5.6.7)\n"
    "  --port P             the UDP port bound and sent to (default 15)\n"
    "  --ttl N              the time-to-live of what is sent, 0 to 255 (default 7)\n"
    "  --interface IF       the interface, by name or address (default: the\n"
    "                       host's own address)\n"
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
    if (options.interfaceText != nullptr) {
        if (!ResolveInterface(options.interfaceText, &settings.traffic.interfaceAddress)) {
            fprintf(stderr, "mcgroup-probe: --interface %s: no such interface with an IPv4 address\n",
                    options.interfaceText);
            return EXIT_USAGE;
        }
        settings.traffic.chosenInterface = true;
    }
    return RunProbe(settings);
}
