// The user's traffic beyond the probe's IPv4: IPv6 groups (MLD) and
// source-specific joins (IGMPv3, MLDv2).
#pragma once

#include "net/net.h"

// IPv4 with a join of (S, G) for each source, IP_ADD_SOURCE_MEMBERSHIP on
// the interface's address.
const Family& Ipv4SourceFamily();

// IPv6: bound to [::]:P, the group joined, sent to and sent on the
// interface of Traffic::interfaceIndex, the hop limit Traffic::ttl; with a
// source, MCAST_JOIN_SOURCE_GROUP of (S, G) on that interface.
const Family& Ipv6Family();
