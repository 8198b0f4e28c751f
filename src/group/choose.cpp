#include "choose.h"

#include <cstdio>

#include "families.h"

namespace {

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
    // A name if_nametoindex does not know, such as the one a Windows user
    // sees for an adapter, by the IPv4 address the adapter holds.
    return InterfaceAddress(text, &v4) && InterfaceIndexHolding(AF_INET, &v4, index);
}

}  // namespace

bool ChooseFamily(const GroupOptions& options, const char* const* sources, Traffic* traffic, char* error,
                  size_t size)
{
    traffic->sources = sources;
    traffic->sourceCount = options.sourceCount;
    if (options.ipv6) {
        traffic->family = &Ipv6Family();
        if (!ResolveIndex(options.interfaceText, &traffic->interfaceIndex)) {
            snprintf(error, size, "--interface %s: no such interface", options.interfaceText);
            return false;
        }
        // Joined on whatever interface the system picks, a link's group
        // would be greeted on a link the user never meant.
        if (traffic->interfaceIndex == 0 && LinkScoped(options.group)) {
            snprintf(error, size, "--group %s: a link-local group needs --interface (the host's own interface "
                     "was not found)", options.group);
            return false;
        }
        return true;
    }
    if (options.sourceCount > 0)
        traffic->family = &Ipv4SourceFamily();
    if (options.interfaceText == nullptr)
        return true;
    if (!ResolveInterface(options.interfaceText, &traffic->interfaceAddress)) {
        snprintf(error, size, "--interface %s: no such interface with an IPv4 address", options.interfaceText);
        return false;
    }
    traffic->chosenInterface = true;
    return true;
}

