// The command line of the program for the user's own traffic.
#pragma once

#include <cstddef>

#include "platform.h"

// What the command line asked for; what it leaves out is the probe's.
struct GroupOptions {
    char group[16];         // dotted, as written back from the parsed address
    u_short port;
    BYTE ttl;
    const char* interfaceText;  // a name or an address, or null: the host's own
    DWORD interval;         // milliseconds
    const char* payload;
    bool busyOk;
};

enum Parsed { PARSED_RUN, PARSED_HELP, PARSED_VERSION, PARSED_BAD };

// The shortest and longest cycle, in milliseconds.
constexpr DWORD INTERVAL_MIN = 100;
constexpr DWORD INTERVAL_MAX = 3600 * 1000;
// The most a copy reads of a datagram.
constexpr size_t PAYLOAD_MAX = 99;

// Reads the arguments after the program's name. PARSED_BAD leaves one line
// in error, without a line end, that says what is wrong.
Parsed ParseOptions(int argc, const char* const* argv, GroupOptions* options, char* error, size_t size);
