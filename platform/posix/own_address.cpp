/*
 * Filters the listed addresses into the caller's array, or writes a single fallback there, so the
 * count returned is never zero.
 */
#include "own_address.h"

#include <arpa/inet.h>

#include <algorithm>

#include "layer.h"

namespace wsock {

size_t OwnAddresses(const OwnFacts& facts, std::uint32_t* out, size_t room)
{
    size_t own = 0;
    for (size_t i = 0; i < facts.count && own < room; ++i) {
        std::uint32_t address = facts.listed[i];
        // Searching only the filled part of out drops repeats: A, B, A, all held and none
        // loopback, gives A, B.
        if (facts.held[i] && !IsLoopback(address) && std::find(out, out + own, address) == out + own)
            out[own++] = address;
    }
    if (own > 0)
        return own;
    if (facts.routed)
        out[0] = facts.route;
    else if (facts.carrier)
        out[0] = facts.withCarrier;
    else if (facts.noCarrier)
        out[0] = facts.withoutCarrier;
    else {
        const std::uint32_t* loopback = std::find_if(facts.listed, facts.listed + facts.count, IsLoopback);
        // INADDR_LOOPBACK is in host order, the listed addresses in network order, hence htonl.
        out[0] = loopback != facts.listed + facts.count ? *loopback : htonl(INADDR_LOOPBACK);
    }
    return 1;
}

}  // namespace wsock
