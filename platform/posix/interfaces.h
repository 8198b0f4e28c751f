// The host's IPv4 interfaces as the POSIX layer looks at them: which holds
// an address, and which can carry the probe's group traffic.
#pragma once

#include <net/if.h>

#include <cstddef>
#include <cstdint>

namespace wsock {

struct Interface {
    char name[IF_NAMESIZE];  // the device's, whatever the address's label
    std::uint32_t address;  // network byte order
    unsigned int flags;     // IFF_UP, IFF_RUNNING, ...
};

// One look at the interfaces, in the system's order (by index). A host with
// more addresses than this is not one the probe could pick among anyway.
struct InterfaceList {
    Interface items[64];
    size_t count;
};

// Fills the list; it stays empty where the system cannot say.
void ListInterfaces(InterfaceList* list);

// The interface that holds the address, or nullptr. Every address of 127/8
// is the loopback interface's, though it lists only 127.0.0.1.
const Interface* Holding(const InterfaceList& list, std::uint32_t address);

// The first interface that is up, not loopback and can carry multicast,
// and, where carrier is asked for, has it; or nullptr.
const Interface* FirstMulticast(const InterfaceList& list, bool carrier);

}  // namespace wsock
