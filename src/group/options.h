// The command line of the program for the user's own traffic.
#pragma once

#include <cstddef>

#include "platform.h"

// The most sources one run joins the group from.
constexpr int SOURCES_MAX = 16;
// Room for an address's text, IPv6 included.
constexpr size_t ADDRESS_ROOM = 46;

// What the command line asked for; what it leaves out is the probe's.
struct GroupOptions {
    // As written back from the parsed address: dotted, or IPv6's
    // compressed form.
    char group[ADDRESS_ROOM];
    bool ipv6;
    u_short port;
    BYTE ttl;
    const char* interfaceText;  // a name or an address, or null: the host's own
    DWORD interval;         // milliseconds
    const char* payload;
    bool busyOk;
    // Source-specific joins of (S, G), each S of the group's family.
    char sources[SOURCES_MAX][ADDRESS_ROOM];
    int sourceCount;
};

// Whether an IPv6 group's scope is the link (ffx2::) or narrower (ffx1::),
// so that it needs an interface to be joined on.
bool LinkScoped(const char* group);

enum Parsed { PARSED_RUN, PARSED_HELP, PARSED_VERSION, PARSED_BAD };

// The shortest and longest cycle, in milliseconds.
constexpr DWORD INTERVAL_MIN = 100;
constexpr DWORD INTERVAL_MAX = 3600 * 1000;
// The most a copy reads of a datagram.
constexpr size_t PAYLOAD_MAX = 99;

// Reads the arguments after the program's name. PARSED_BAD leaves one line
// in error, without a line end, that says what is wrong.
Parsed ParseOptions(int argc, const char* const* argv, GroupOptions* options, char* error, size_t size);
