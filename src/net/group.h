// The group every copy of the probe joins and greets. The platform layer
// asks the route to it, and needs nothing else of the probe.
#pragma once

// The group, as dotted text.
constexpr const char* GROUP_ADDRESS = "234.5.6.7";
// The UDP port the socket binds and the greetings go to.
constexpr unsigned short GROUP_PORT = 15;
