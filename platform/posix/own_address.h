// Which addresses answer the host's own name: the policy alone, given what
// the system said, so that it can be tested row by row. names.cpp asks the
// system; the probe never sees this.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wsock {

// What the system said, addresses in network byte order.
struct OwnFacts {
    // The addresses the hosts file gives the name, in the file's order, and
    // for each whether this host holds it.
    const std::uint32_t* listed = nullptr;
    const bool* held = nullptr;
    size_t count = 0;
    // The source of the route to the group, where there is one.
    bool routed = false;
    std::uint32_t route = 0;
    // The first interface that can carry the group, with carrier, and the
    // first without.
    bool carrier = false;
    std::uint32_t withCarrier = 0;
    bool noCarrier = false;
    std::uint32_t withoutCarrier = 0;
};

// The own addresses, at most room (one at least): the listed ones this host
// holds, loopback left out, each once, in order; failing those, the route's;
// failing that, the first interface with carrier, then one without; and
// loopback only where nothing else is: the hosts file's, else 127.0.0.1.
size_t OwnAddresses(const OwnFacts& facts, std::uint32_t* out, size_t room);

}  // namespace wsock
