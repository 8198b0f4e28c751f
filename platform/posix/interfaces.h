// The host's IPv4 interfaces as the POSIX layer looks at them: which holds
// an address, and which can carry the probe's group traffic.
#pragma once

#include <ifaddrs.h>
#include <net/if.h>

#include <cstdint>

namespace wsock {

struct Interface {
    char name[IF_NAMESIZE];  // the device's, whatever the address's label
    std::uint32_t address;   // network byte order
    unsigned int flags;      // IFF_UP, IFF_RUNNING, ...
};

// One look at the host's addresses, in the system's order (by interface),
// however many there are: a node that keeps an address for every service it
// balances (IPVS) holds thousands.
struct InterfaceList {
    ifaddrs* all = nullptr;

    InterfaceList() = default;
    InterfaceList(const InterfaceList&) = delete;
    InterfaceList& operator=(const InterfaceList&) = delete;
    ~InterfaceList();
};

// Takes the look; the list stays empty where the system cannot say.
void ListInterfaces(InterfaceList* list);

// The interface that holds the address. Every address of 127/8 is the
// loopback interface's, though it lists only 127.0.0.1.
bool Holding(const InterfaceList& list, std::uint32_t address, Interface* holder);
// The same, from a look of its own.
bool Holding(std::uint32_t address, Interface* holder);

// The first IPv4 address of the device of that name.
bool Named(const InterfaceList& list, const char* name, Interface* found);

// The first interface that is up, not loopback and can carry multicast,
// and, where carrier is asked for, has it.
bool FirstMulticast(const InterfaceList& list, bool carrier, Interface* found);

}  // namespace wsock
