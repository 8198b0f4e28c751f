#include "interfaces.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

#include "layer.h"

namespace wsock {

void ListInterfaces(InterfaceList* list)
{
    list->count = 0;
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0)
        return;
    for (ifaddrs* ifa = all; ifa != nullptr; ifa = ifa->ifa_next) {
        if (list->count == sizeof list->items / sizeof list->items[0])
            break;
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET)
            continue;
        Interface& item = list->items[list->count++];
        strncpy(item.name, ifa->ifa_name, IF_NAMESIZE - 1);
        item.name[IF_NAMESIZE - 1] = 0;
        // An address may carry a label in the old alias style, "eth0:1",
        // and is then listed under it. The label begins with the device's
        // name, and no device name holds a colon.
        if (char* colon = strchr(item.name, ':'))
            *colon = 0;
        item.address = reinterpret_cast<::sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr;
        item.flags = ifa->ifa_flags;
    }
    freeifaddrs(all);
}

const Interface* Holding(const InterfaceList& list, std::uint32_t address)
{
    for (size_t i = 0; i < list.count; ++i) {
        const Interface& item = list.items[i];
        bool loopback = (item.flags & IFF_LOOPBACK) != 0 && IsLoopback(address);
        if (item.address == address || loopback)
            return &item;
    }
    return nullptr;
}

const Interface* FirstMulticast(const InterfaceList& list, bool carrier)
{
    unsigned int wanted = IFF_UP | IFF_MULTICAST;
    if (carrier)
        wanted |= IFF_RUNNING;
    for (size_t i = 0; i < list.count; ++i) {
        const Interface& item = list.items[i];
        if ((item.flags & wanted) == wanted && (item.flags & IFF_LOOPBACK) == 0)
            return &item;
    }
    return nullptr;
}

}  // namespace wsock
