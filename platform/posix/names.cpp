// Host names and addresses, as Winsock gives them.
#include "wsock.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "group.h"
#include "interfaces.h"
#include "layer.h"
#include "own_address.h"

namespace {

// Where every Unix keeps it; the name the C library gives it is glibc's own.
constexpr const char* kHostsFile = "/etc/hosts";

// Like the system's own, the entry handed out stays valid until the next
// lookup.
wsock::hostent entry;

// The answer for the host's own name, which is built here.
constexpr size_t kOwnRoom = 16;
char ownName[256];
char* noAliases[1];
in_addr_t ownAddresses[kOwnRoom];
char* ownList[kOwnRoom + 1];

bool IsOwnName(const char* name)
{
    char own[256];
    if (::gethostname(own, sizeof own) != 0)
        return false;
    own[sizeof own - 1] = 0;
    return strcasecmp(name, own) == 0;
}

// Whether a hosts line names the host: its canonical name or an alias,
// without regard to case, as the system compares them. Cuts the line at
// its comment.
bool LineNames(char* line, const char* name, in_addr* address)
{
    if (char* comment = strchr(line, '#'))
        *comment = 0;
    const char* blanks = " \t\r\n";
    char* rest = nullptr;
    const char* field = strtok_r(line, blanks, &rest);
    // IPv6 lines, and any field that is no IPv4 address, name no IPv4 host.
    if (field == nullptr || inet_aton(field, address) == 0)
        return false;
    while ((field = strtok_r(nullptr, blanks, &rest)) != nullptr) {
        if (strcasecmp(field, name) == 0)
            return true;
    }
    return false;
}

// The IPv4 addresses that the hosts file gives the name, line by line in
// its order, as a lookup with "multi on" would. The file is read here, not
// through the system's host database: that walks every source the name
// service lists, and a directory (NIS, LDAP) that does not answer would
// keep the probe waiting as a name server would.
size_t Listed(const char* name, in_addr_t* addresses, size_t room)
{
    FILE* hosts = fopen(kHostsFile, "re");
    if (hosts == nullptr)
        return 0;
    size_t count = 0;
    char* line = nullptr;
    size_t size = 0;
    while (count < room && getline(&line, &size, hosts) >= 0) {
        in_addr address;
        if (LineNames(line, name, &address))
            addresses[count++] = address.s_addr;
    }
    free(line);
    fclose(hosts);
    return count;
}

// The address group traffic would leave from: the one the route to the
// probe's group picks. Connecting a UDP socket sends nothing.
bool RouteAddress(in_addr_t* address)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0)
        return false;
    ::sockaddr_in group;
    memset(&group, 0, sizeof group);
    group.sin_family = AF_INET;
    group.sin_port = htons(GROUP_PORT);
    group.sin_addr.s_addr = ::inet_addr(GROUP_ADDRESS);
    ::sockaddr_in local;
    socklen_t length = sizeof local;
    bool found = ::connect(fd, reinterpret_cast<::sockaddr*>(&group), sizeof group) == 0 &&
                 ::getsockname(fd, reinterpret_cast<::sockaddr*>(&local), &length) == 0 &&
                 local.sin_addr.s_addr != htonl(INADDR_ANY) &&
                 !wsock::IsLoopback(local.sin_addr.s_addr);
    ::close(fd);
    if (found)
        *address = local.sin_addr.s_addr;
    return found;
}

// Windows answers the host's own name with the host's own addresses and
// never asks the network. The same here: what the hosts file, the routing
// table and the interfaces say, and the policy of own_address.h over it.
wsock::hostent* OwnEntry(const char* name)
{
    wsock::InterfaceList interfaces;
    wsock::ListInterfaces(&interfaces);
    in_addr_t listed[kOwnRoom];
    bool held[kOwnRoom];
    wsock::OwnFacts facts;
    facts.listed = listed;
    facts.held = held;
    facts.count = Listed(name, listed, kOwnRoom);
    wsock::Interface found;
    for (size_t i = 0; i < facts.count; ++i)
        held[i] = wsock::Holding(interfaces, listed[i], &found);
    facts.routed = RouteAddress(&facts.route);
    if ((facts.carrier = wsock::FirstMulticast(interfaces, true, &found)))
        facts.withCarrier = found.address;
    if ((facts.noCarrier = wsock::FirstMulticast(interfaces, false, &found)))
        facts.withoutCarrier = found.address;
    size_t own = wsock::OwnAddresses(facts, ownAddresses, kOwnRoom);

    for (size_t i = 0; i < own; ++i)
        ownList[i] = reinterpret_cast<char*>(&ownAddresses[i]);
    ownList[own] = nullptr;
    strncpy(ownName, name, sizeof ownName - 1);
    noAliases[0] = nullptr;
    entry.h_name = ownName;
    entry.h_aliases = noAliases;
    entry.h_addrtype = AF_INET;
    entry.h_length = 4;
    entry.h_addr_list = ownList;
    return &entry;
}

wsock::hostent* Hand(::hostent* host)
{
    if (host == nullptr || host->h_addrtype != AF_INET || host->h_length != 4)
        return nullptr;
    entry.h_name = host->h_name;
    entry.h_aliases = host->h_aliases;
    entry.h_addrtype = static_cast<short>(host->h_addrtype);
    entry.h_length = static_cast<short>(host->h_length);
    entry.h_addr_list = host->h_addr_list;
    return &entry;
}

}  // namespace

namespace wsock {

int gethostname(char* name, int namelen)
{
    if (name == nullptr || namelen <= 0 || ::gethostname(name, static_cast<size_t>(namelen)) != 0)
        return RecordSocketError();
    // POSIX leaves a truncated name unterminated.
    name[namelen - 1] = 0;
    return 0;
}

// The host's own name never goes to the resolver; every other name does.
hostent* gethostbyname(const char* name)
{
    if (name != nullptr && IsOwnName(name))
        return OwnEntry(name);
    return Hand(::gethostbyname(name));
}

// A host whose name is all digits (1234) has its name taken for an address,
// whose entry is then asked for: that is still the host's own name, and is
// answered as one, never by the name service.
hostent* gethostbyaddr(const char* addr, int len, int type)
{
    char own[256];
    if (addr != nullptr && len == 4 && type == AF_INET && ::gethostname(own, sizeof own) == 0) {
        own[sizeof own - 1] = 0;
        in_addr_t parsed = ::inet_addr(own);
        if (parsed != INADDR_NONE && memcmp(&parsed, addr, 4) == 0)
            return OwnEntry(own);
    }
    return Hand(::gethostbyaddr(addr, static_cast<socklen_t>(len), type));
}

std::uint32_t inet_addr(const char* cp)
{
    return ::inet_addr(cp);
}

char* inet_ntoa(in_addr in)
{
    ::in_addr address;
    address.s_addr = in.s_addr;
    return ::inet_ntoa(address);
}

bool InterfaceAddress(const char* name, in_addr* address)
{
    InterfaceList list;
    ListInterfaces(&list);
    Interface found;
    if (!Named(list, name, &found))
        return false;
    address->s_addr = found.address;
    return true;
}

int inet_pton(int af, const char* src, void* dst)
{
    int parsed = ::inet_pton(af, src, dst);
    if (parsed < 0)
        RecordSocketError();
    return parsed;
}

const char* inet_ntop(int af, const void* src, char* dst, std::size_t size)
{
    const char* text = ::inet_ntop(af, src, dst, static_cast<socklen_t>(size));
    if (text == nullptr)
        RecordSocketError();
    return text;
}

unsigned int if_nametoindex(const char* name)
{
    return ::if_nametoindex(name);
}

bool InterfaceIndexHolding(int af, const void* address, unsigned int* index)
{
    InterfaceList list;
    ListInterfaces(&list);
    if (af == AF_INET) {
        std::uint32_t wanted;
        memcpy(&wanted, address, sizeof wanted);
        Interface holder;
        if (!Holding(list, wanted, &holder))
            return false;
        *index = ::if_nametoindex(holder.name);
        return *index != 0;
    }
    for (const ifaddrs* ifa = list.all; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET6)
            continue;
        const ::sockaddr_in6* held = reinterpret_cast<const ::sockaddr_in6*>(ifa->ifa_addr);
        if (memcmp(&held->sin6_addr, address, sizeof held->sin6_addr) != 0)
            continue;
        *index = ::if_nametoindex(ifa->ifa_name);
        return *index != 0;
    }
    return false;
}

// The parentheses keep the system's htons macro off this definition.
u_short(htons)(u_short hostshort)
{
    return static_cast<u_short>(::htons(hostshort));
}

}  // namespace wsock
