#include "options.h"

#include <cstdio>
#include <cstring>

#include "probe.h"

namespace {

// The value of a number of decimal digits alone, no sign and no blanks, up
// to the limit; false for anything else.
bool ParseNumber(const char* text, unsigned long limit, unsigned long* value)
{
    if (*text == 0)
        return false;
    unsigned long result = 0;
    for (; *text != 0; ++text) {
        if (*text < '0' || *text > '9')
            return false;
        result = result * 10 + static_cast<unsigned long>(*text - '0');
        if (result > limit)
            return false;
    }
    *value = result;
    return true;
}

// Four decimal parts of 0 to 255, nothing more: inet_addr's other forms
// (239.1, 0xef.1.2.3, 0357.1.2.3) read as addresses few people mean.
bool ParseDotted(const char* text, unsigned long parts[4])
{
    char part[4];
    for (int i = 0; i < 4; ++i) {
        size_t length = 0;
        while (*text >= '0' && *text <= '9' && length < 3)
            part[length++] = *text++;
        part[length] = 0;
        if (!ParseNumber(part, 255, &parts[i]))
            return false;
        if (*text != (i < 3 ? '.' : 0))
            return false;
        if (i < 3)
            ++text;
    }
    return true;
}

// An IPv6 address, written back in its compressed form (RFC 5952), so that
// the console shows one text for one address however it was given.
bool ParseIpv6(const char* text, in6_addr* address, char* canonical)
{
    if (inet_pton(AF_INET6, text, address) != 1)
        return false;
    return inet_ntop(AF_INET6, address, canonical, ADDRESS_ROOM) != nullptr;
}

bool ParseIpv6Group(const char* text, GroupOptions* options, char* error, size_t size)
{
    in6_addr address;
    if (!ParseIpv6(text, &address, options->group) || address.s6_addr[0] != 0xff) {
        snprintf(error, size, "--group %s: not an IPv6 multicast group (ff00::/8)", text);
        return false;
    }
    options->ipv6 = true;
    return true;
}

bool ParseGroup(const char* text, GroupOptions* options, char* error, size_t size)
{
    if (strchr(text, ':') != nullptr)
        return ParseIpv6Group(text, options, error, size);
    options->ipv6 = false;
    unsigned long parts[4];
    if (!ParseDotted(text, parts) || parts[0] < 224 || parts[0] > 239) {
        snprintf(error, size, "--group %s: not an IPv4 multicast group (224.0.0.0 to 239.255.255.255)", text);
        return false;
    }
    snprintf(options->group, sizeof options->group, "%lu.%lu.%lu.%lu", parts[0], parts[1], parts[2], parts[3]);
    return true;
}

// A unicast source of either family, kept as text of the same form as the
// group's; the family is checked once the group is known.
bool ParseSource(const char* text, GroupOptions* options, char* error, size_t size)
{
    char canonical[ADDRESS_ROOM];
    bool unicast = false;
    if (strchr(text, ':') != nullptr) {
        in6_addr address;
        static const in6_addr unspecified = {};
        unicast = ParseIpv6(text, &address, canonical) && address.s6_addr[0] != 0xff &&
                  memcmp(&address, &unspecified, sizeof address) != 0;
    } else {
        unsigned long parts[4];
        unicast = ParseDotted(text, parts) && parts[0] != 0 && parts[0] < 224;
        snprintf(canonical, sizeof canonical, "%lu.%lu.%lu.%lu", parts[0], parts[1], parts[2], parts[3]);
    }
    if (!unicast) {
        snprintf(error, size, "--source %s: not a unicast IPv4 or IPv6 address", text);
        return false;
    }
    if (options->sourceCount == SOURCES_MAX) {
        snprintf(error, size, "--source %s: more than %d sources", text, SOURCES_MAX);
        return false;
    }
    for (int i = 0; i < options->sourceCount; ++i) {
        if (strcmp(options->sources[i], canonical) == 0) {
            snprintf(error, size, "--source %s given twice", text);
            return false;
        }
    }
    snprintf(options->sources[options->sourceCount++], ADDRESS_ROOM, "%s", canonical);
    return true;
}

// Every source of the group's family: a join of (S, G) across families
// means nothing.
bool SourcesMatch(const GroupOptions& options, char* error, size_t size)
{
    for (int i = 0; i < options.sourceCount; ++i) {
        bool ipv6 = strchr(options.sources[i], ':') != nullptr;
        if (ipv6 != options.ipv6) {
            snprintf(error, size, "--source %s: not an %s address, as the group %s is", options.sources[i],
                     options.ipv6 ? "IPv6" : "IPv4", options.group);
            return false;
        }
    }
    return true;
}

// Seconds with at most three decimals, so that the interval is whole
// milliseconds: "3.1", "0.25", "10".
bool ParseInterval(const char* text, DWORD* interval)
{
    char whole[8];
    size_t length = 0;
    while (*text >= '0' && *text <= '9' && length < sizeof whole - 1)
        whole[length++] = *text++;
    whole[length] = 0;
    unsigned long seconds = 0;
    if (!ParseNumber(whole, INTERVAL_MAX / 1000, &seconds))
        return false;
    unsigned long milliseconds = 0;
    if (*text == '.') {
        ++text;
        unsigned long scale = 100;
        if (*text == 0)
            return false;
        for (; *text >= '0' && *text <= '9' && scale > 0; ++text, scale /= 10)
            milliseconds += static_cast<unsigned long>(*text - '0') * scale;
    }
    if (*text != 0)
        return false;
    unsigned long total = seconds * 1000 + milliseconds;
    if (total < INTERVAL_MIN || total > INTERVAL_MAX)
        return false;
    *interval = static_cast<DWORD>(total);
    return true;
}

// Takes one option's value into the options; false, with the line in
// error, for a value it cannot take.
bool TakeValue(const char* name, const char* value, GroupOptions* options, char* error, size_t size)
{
    unsigned long number = 0;
    if (strcmp(name, "--group") == 0)
        return ParseGroup(value, options, error, size);
    if (strcmp(name, "--source") == 0)
        return ParseSource(value, options, error, size);
    if (strcmp(name, "--port") == 0) {
        if (ParseNumber(value, 65535, &number) && number > 0) {
            options->port = static_cast<u_short>(number);
            return true;
        }
        snprintf(error, size, "--port %s: not a UDP port from 1 to 65535", value);
        return false;
    }
    if (strcmp(name, "--ttl") == 0) {
        if (ParseNumber(value, 255, &number)) {
            options->ttl = static_cast<BYTE>(number);
            return true;
        }
        snprintf(error, size, "--ttl %s: not a time-to-live from 0 to 255", value);
        return false;
    }
    if (strcmp(name, "--interval") == 0) {
        if (ParseInterval(value, &options->interval))
            return true;
        snprintf(error, size, "--interval %s: not a number of seconds from 0.1 to 3600, in steps of 0.001", value);
        return false;
    }
    if (strcmp(name, "--interface") == 0) {
        if (*value != 0) {
            options->interfaceText = value;
            return true;
        }
        snprintf(error, size, "--interface: empty; give an interface's name or address");
        return false;
    }
    // --payload, the one left.
    if (strlen(value) <= PAYLOAD_MAX) {
        options->payload = value;
        return true;
    }
    snprintf(error, size, "--payload: %zu bytes, more than the %zu a copy reads", strlen(value), PAYLOAD_MAX);
    return false;
}

const char* const kValued[] = {"--group", "--port", "--ttl", "--interface", "--interval", "--payload", "--source"};
constexpr int kValuedCount = sizeof kValued / sizeof kValued[0];

// The index of the option that takes a value, or -1.
int ValuedIndex(const char* name, size_t length)
{
    for (int i = 0; i < kValuedCount; ++i) {
        if (strlen(kValued[i]) == length && strncmp(kValued[i], name, length) == 0)
            return i;
    }
    return -1;
}

void SetDefaults(GroupOptions* options)
{
    Traffic traffic = ProbeTraffic();
    memset(options, 0, sizeof *options);
    snprintf(options->group, sizeof options->group, "%s", traffic.group);
    options->port = traffic.port;
    options->ttl = traffic.ttl;
    options->interfaceText = nullptr;
    options->interval = PROBE_INTERVAL;
    options->payload = traffic.payload;
    options->busyOk = false;
    options->ipv6 = false;
    options->sourceCount = 0;
}

}  // namespace

Parsed ParseOptions(int argc, const char* const* argv, GroupOptions* options, char* error, size_t size)
{
    SetDefaults(options);
    bool given[kValuedCount] = {};
    for (int i = 0; i < argc; ++i) {
        const char* arg = argv[i];
        if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0)
            return PARSED_HELP;
        if (strcmp(arg, "--version") == 0)
            return PARSED_VERSION;
        if (strcmp(arg, "--busy-ok") == 0) {
            options->busyOk = true;
            continue;
        }
        // Both "--port 5000" and "--port=5000".
        bool option = strncmp(arg, "--", 2) == 0;
        const char* equals = option ? strchr(arg, '=') : nullptr;
        size_t length = equals != nullptr ? static_cast<size_t>(equals - arg) : strlen(arg);
        int index = option ? ValuedIndex(arg, length) : -1;
        if (index < 0) {
            snprintf(error, size, arg[0] == '-' ? "unknown option %.*s; --help lists them"
                                                : "unexpected argument %.*s; --help lists the options",
                     static_cast<int>(length), arg);
            return PARSED_BAD;
        }
        const char* name = kValued[index];
        const char* value = equals != nullptr ? equals + 1 : (i + 1 < argc ? argv[++i] : nullptr);
        if (value == nullptr) {
            snprintf(error, size, "%s needs a value", name);
            return PARSED_BAD;
        }
        // --source alone may be given again, once for each source.
        if (given[index] && strcmp(name, "--source") != 0) {
            snprintf(error, size, "%s given twice", name);
            return PARSED_BAD;
        }
        given[index] = true;
        if (!TakeValue(name, value, options, error, size))
            return PARSED_BAD;
    }
    return SourcesMatch(*options, error, size) ? PARSED_RUN : PARSED_BAD;
}

bool LinkScoped(const char* group)
{
    in6_addr address;
    if (inet_pton(AF_INET6, group, &address) != 1)
        return false;
    int scope = address.s6_addr[1] & 0x0f;
    return scope == 1 || scope == 2;
}
