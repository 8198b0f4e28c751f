#include "interfaces.h"

#include <netinet/in.h>

#include <cstring>

#include "layer.h"

namespace wsock {

namespace {

// The entry as an IPv4 interface, or false for any other kind.
bool Read(const ifaddrs* ifa, Interface* item)
{
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET)
        return false;
    strncpy(item->name, ifa->ifa_name, IF_NAMESIZE - 1);
    item->name[IF_NAMESIZE - 1] = 0;
    // An address may carry a label in the old alias style, "eth0:1", and
    // is then listed under it. The label begins with the device's name, and
    // no device name holds a colon.
    if (char* colon = strchr(item->name, ':'))
        *colon = 0;
    item->address = reinterpret_cast<const ::sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr;
    item->flags = ifa->ifa_flags;
    return true;
}

}  // namespace

InterfaceList::~InterfaceList()
{
    if (all != nullptr)
        freeifaddrs(all);
}

void ListInterfaces(InterfaceList* list)
{
    if (getifaddrs(&list->all) != 0)
        list->all = nullptr;
}

bool Holding(const InterfaceList& list, std::uint32_t address, Interface* holder)
{
    for (const ifaddrs* ifa = list.all; ifa != nullptr; ifa = ifa->ifa_next) {
        if (!Read(ifa, holder))
            continue;
        bool loopback = (holder->flags & IFF_LOOPBACK) != 0 && IsLoopback(address);
        if (holder->address == address || loopback)
            return true;
    }
    return false;
}

bool Holding(std::uint32_t address, Interface* holder)
{
    InterfaceList list;
    ListInterfaces(&list);
    return Holding(list, address, holder);
}

bool Named(const InterfaceList& list, const char* name, Interface* found)
{
    for (const ifaddrs* ifa = list.all; ifa != nullptr; ifa = ifa->ifa_next) {
        if (Read(ifa, found) && strcmp(found->name, name) == 0)
            return true;
    }
    return false;
}

bool FirstMulticast(const InterfaceList& list, bool carrier, Interface* found)
{
    unsigned int wanted = IFF_UP | IFF_MULTICAST;
    if (carrier)
        wanted |= IFF_RUNNING;
    for (const ifaddrs* ifa = list.all; ifa != nullptr; ifa = ifa->ifa_next) {
        if (!Read(ifa, found))
            continue;
        if ((found->flags & wanted) == wanted && (found->flags & IFF_LOOPBACK) == 0)
            return true;
    }
    return false;
}

}  // namespace wsock
