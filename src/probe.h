#pragma once

#include "net/net.h"

// The exit statuses of a run the probe stops itself: one for each start-up
// step that can stop it, so that a script can tell a port already taken
// from sockets that are missing altogether. A key press ends with 0.
constexpr int EXIT_WINSOCK_FAILED = 1;
constexpr int EXIT_SOCKET_FAILED = 2;
constexpr int EXIT_BIND_FAILED = 3;
// Another sender was heard in the group before the first greeting, and the
// run was not told to send into a busy group.
constexpr int EXIT_GROUP_BUSY = 4;

// The probe's cycle, in milliseconds.
constexpr DWORD PROBE_INTERVAL = 3100;

// One cycle's waits: the wait between the greeting and the drain, the
// drain's time bound, and the three waits each followed by a key test.
// They add up to the interval.
struct Cadence {
    DWORD beforeDrain;
    DWORD drainLimit;
    DWORD checkpoint[3];
};

// The probe's 100 ms, 250 ms and three times 1000 ms, scaled to the
// interval, so that a faster cycle keeps the probe's shape.
Cadence CadenceFor(DWORD interval);

// What one run does: the probe's own run, or a user's traffic.
struct ProbeSettings {
    Traffic traffic;
    DWORD interval;  // milliseconds
    bool escapeControls;
    // Listens for one cycle before the first greeting, and stops unless
    // busyOk when it heard anyone but peers.
    bool listenFirst;
    bool busyOk;
};

// The probe's own run.
ProbeSettings ProbeDefaults();

// Runs the probe from start-up to the key press that ends it and returns the
// process's exit status.
int RunProbe();
int RunProbe(const ProbeSettings& settings);
