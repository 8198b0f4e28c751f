// Host names and addresses, as Winsock gives them.
#include "wsock.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <strings.h>

#include "layer.h"

namespace {

// Like the system's own, the entry handed out stays valid until the next
// lookup.
wsock::hostent entry;
char* ownAddressList[2];
in_addr_t ownAddress;

bool IsLoopback(const char* address)
{
    in_addr_t value;
    memcpy(&value, address, 4);
    return wsock::IsLoopback(value);
}

bool OnlyLoopback(char** list)
{
    if (list[0] == nullptr)
        return false;
    for (char** p = list; *p != nullptr; ++p) {
        if (!IsLoopback(*p))
            return false;
    }
    return true;
}

bool IsOwnName(const char* name)
{
    char own[256];
    if (::gethostname(own, sizeof own) != 0)
        return false;
    own[sizeof own - 1] = 0;
    return strcasecmp(name, own) == 0;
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
    group.sin_port = htons(15);
    group.sin_addr.s_addr = ::inet_addr("234.5.6.7");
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

// Failing a route, the first interface that is up, not loopback, and can
// carry multicast.
bool InterfaceAddress(in_addr_t* address)
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (ifaddrs* ifa = list; ifa != nullptr && !found; ifa = ifa->ifa_next) {
        unsigned int wanted = IFF_UP | IFF_MULTICAST;
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET ||
            (ifa->ifa_flags & wanted) != wanted || (ifa->ifa_flags & IFF_LOOPBACK) != 0)
            continue;
        *address = reinterpret_cast<::sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr;
        found = true;
    }
    freeifaddrs(list);
    return found;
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

// Debian-like systems map the host's own name to 127.0.1.1 or 127.0.0.1,
// where group traffic never reaches the network. When that is all the
// lookup gives, the host's real address stands in for it; a host with no
// network at all keeps the loopback answer.
hostent* gethostbyname(const char* name)
{
    hostent* host = Hand(::gethostbyname(name));
    if (host == nullptr || !OnlyLoopback(host->h_addr_list) || !IsOwnName(name))
        return host;
    if (!RouteAddress(&ownAddress) && !InterfaceAddress(&ownAddress))
        return host;
    ownAddressList[0] = reinterpret_cast<char*>(&ownAddress);
    ownAddressList[1] = nullptr;
    host->h_addr_list = ownAddressList;
    return host;
}

hostent* gethostbyaddr(const char* addr, int len, int type)
{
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

// The parentheses keep the system's htons macro off this definition.
u_short(htons)(u_short hostshort)
{
    return static_cast<u_short>(::htons(hostshort));
}

}  // namespace wsock
