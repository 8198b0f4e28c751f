// A fake platform, linked into the unit tests in place of the real one. It
// records what the probe asks of it, prints to a string instead of a
// terminal, never sleeps, and fails the calls a test scripts to fail.
#pragma once

#include <string>
#include <vector>

#include "platform.h"

namespace fake {

// Forgets everything: no faults, no traffic, no hosts, and a key press at
// the first checkpoint so that no run can go on for ever.
void Reset();

// The nth call (counted from 1) of the named function and the times-1 calls
// after it fail with the code. The names are the platform's: "WSAStartup",
// "socket", "bind", "setsockopt", "sendto", "ioctlsocket", "recvfrom",
// "gethostname", "gethostbyname", "gethostbyaddr".
void Fail(const std::string& call, int code, int nth = 1, int times = 1);

// The system's text for an error code; codes without one have no text.
void SetErrorText(int code, const std::string& text);

// An interface of the host: its name, index and addresses of either family.
void AddInterface(const std::string& name, unsigned int index, const std::vector<std::string>& addresses);

// The host's own name, and what the lookups of names and addresses give.
void SetHostName(const std::string& name);
void AddHost(const std::string& name, const std::vector<std::string>& addresses);
void AddReverse(const std::string& address);

// A datagram waiting in the socket's queue, from an IPv4 or IPv6 sender.
void QueueDatagram(const std::string& from, const std::string& payload);

// A sender that keeps the queue full: count datagrams behind the queued ones.
void Flood(const std::string& from, const std::string& payload, long count);

// Every print takes this long on the fake clock, as on a slow console.
void PrintTakes(unsigned int milliseconds);

// A datagram longer than the receive buffer fails with WSAEMSGSIZE, its
// first bytes in the buffer, as Winsock gives it; by default it is cut, as
// Linux gives it.
void CutLikeWinsock();

// The key test first sees a key press at its nth call.
void KeyAt(int nth);

// What the console showed, byte for byte.
const std::string& Console();
// The calls made, in order, each as one line such as "sleep 100".
const std::vector<std::string>& Calls();
// Only the calls whose line starts with the prefix.
std::vector<std::string> CallsStartingWith(const std::string& prefix);

}  // namespace fake
