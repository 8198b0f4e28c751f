#pragma once

// The exit statuses of a run the probe stops itself: one for each start-up
// step that can stop it, so that a script can tell a port already taken
// from sockets that are missing altogether. A key press ends with 0.
constexpr int EXIT_WINSOCK_FAILED = 1;
constexpr int EXIT_SOCKET_FAILED = 2;
constexpr int EXIT_BIND_FAILED = 3;

// Runs the probe from start-up to the key press that ends it and returns the
// process's exit status.
int RunProbe();
