// The calls the probe expects of Windows Sockets 1.1 and of the Windows
// system services, as this layer gives them on POSIX systems, and the few of
// Winsock 2 that the program for the user's own traffic adds: IPv6 and
// source-specific joins.
//
// Everything lives in namespace wsock so that the layer's own sources can
// include the system's socket headers beside this one; platform.h lifts the
// names to global scope for the probe, where Windows has them.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace wsock {

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using u_short = std::uint16_t;
// The BSD type glibc declares too, so both names are one type. Windows
// makes it 32 bits wide; here it is as wide as the system's unsigned long.
using u_long = unsigned long;
using LPSTR = char*;
using LPCSTR = const char*;
using LPCVOID = const void*;
using HLOCAL = void*;

// As on Windows, a socket is an unsigned handle, so a probe that tested it
// for being negative would not compile cleanly here either.
using SOCKET = std::uintptr_t;
constexpr SOCKET INVALID_SOCKET = ~SOCKET(0);
constexpr int SOCKET_ERROR = -1;

constexpr int AF_INET = 2;
constexpr int SOCK_DGRAM = 2;
constexpr int IPPROTO_IP = 0;
constexpr int IPPROTO_UDP = 17;

// Linux's numbers for the socket's own level and its receive queue's size.
constexpr int SOL_SOCKET = 1;
constexpr int SO_RCVBUF = 8;

// Linux's numbers for the three multicast options.
constexpr int IP_MULTICAST_IF = 32;
constexpr int IP_MULTICAST_TTL = 33;
constexpr int IP_ADD_MEMBERSHIP = 35;
constexpr int IP_ADD_SOURCE_MEMBERSHIP = 39;

// Winsock 2's IPv6 names, with Linux's numbers.
constexpr int AF_INET6 = 10;
constexpr int IPPROTO_IPV6 = 41;
constexpr int IPV6_MULTICAST_IF = 17;
constexpr int IPV6_MULTICAST_HOPS = 18;
constexpr int IPV6_ADD_MEMBERSHIP = 20;
constexpr int MCAST_JOIN_SOURCE_GROUP = 46;
// Room for the text of any IPv6 address, the terminating zero included.
constexpr int INET6_ADDRSTRLEN = 46;

constexpr long FIONREAD = 0x541B;
constexpr std::uint32_t INADDR_ANY = 0;
constexpr std::uint32_t INADDR_NONE = 0xffffffff;

// The one Winsock error the probe tells apart: a datagram longer than the
// buffer. The others it only reports.
constexpr int WSAEMSGSIZE = 10040;

constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x0100;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x1000;

struct in_addr {
    std::uint32_t s_addr;
};

struct sockaddr {
    u_short sa_family;
    char sa_data[14];
};

struct sockaddr_in {
    u_short sin_family;
    u_short sin_port;
    in_addr sin_addr;
    char sin_zero[8];
};

struct ip_mreq {
    in_addr imr_multiaddr;
    in_addr imr_interface;
};

// Windows' order, which is not Linux's: the layer's setsockopt puts the
// fields where the system reads them.
struct ip_mreq_source {
    in_addr imr_multiaddr;
    in_addr imr_sourceaddr;
    in_addr imr_interface;
};

struct in6_addr {
    unsigned char s6_addr[16];
};

struct sockaddr_in6 {
    u_short sin6_family;
    u_short sin6_port;
    std::uint32_t sin6_flowinfo;
    in6_addr sin6_addr;
    std::uint32_t sin6_scope_id;
};

struct ipv6_mreq {
    in6_addr ipv6mr_multiaddr;
    unsigned int ipv6mr_interface;
};

struct alignas(8) sockaddr_storage {
    u_short ss_family;
    char ss_data[126];
};

struct group_source_req {
    std::uint32_t gsr_interface;
    sockaddr_storage gsr_group;
    sockaddr_storage gsr_source;
};

struct hostent {
    char* h_name;
    char** h_aliases;
    short h_addrtype;
    short h_length;
    char** h_addr_list;
};

struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[257];
    char szSystemStatus[129];
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
};

// Socket library.
int WSAStartup(WORD wVersionRequested, WSADATA* lpWSAData);
int WSACleanup();
int WSAGetLastError();

// Socket calls. Each one that fails records its error for WSAGetLastError.
// Beyond Winsock:
// - bind to a unicast address binds the wildcard address on the port, tied
//   to the device that holds the address, since Linux gives group datagrams
//   only to such a socket;
// - setsockopt of SO_RCVBUF that the system caps below the size asked
//   (net.core.rmem_max on Linux) asks again with SO_RCVBUFFORCE, which a
//   process with CAP_NET_ADMIN passes; refused that, the socket keeps the
//   capped queue and the call succeeds, as Winsock takes any size;
// - setsockopt also keeps what it set, so that the socket can be made again,
//   with the same options and the same queue;
// - sendto that finds the tied device gone, and the address back on another,
//   makes the socket again there under the same handle and sends again;
// - ioctlsocket's FIONREAD reads the next datagram ahead, whole, and
//   recvfrom hands it over, so an empty datagram never stalls the queue.
SOCKET socket(int af, int type, int protocol);
int bind(SOCKET s, const sockaddr* name, int namelen);
int closesocket(SOCKET s);
int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
int ioctlsocket(SOCKET s, long cmd, u_long* argp);
int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen);
int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen);

// Names and addresses. The host's own name, digits or not, is answered
// from the hosts file and the interfaces, never by the name service;
// FormatMessageA's texts come from the layer's own error table.
int gethostname(char* name, int namelen);
hostent* gethostbyname(const char* name);
hostent* gethostbyaddr(const char* addr, int len, int type);
std::uint32_t inet_addr(const char* cp);
char* inet_ntoa(in_addr in);
u_short htons(u_short hostshort);
// Winsock 2's: 1 for an address read, 0 for text that is none, -1 (and the
// last error) for a family it does not know.
int inet_pton(int af, const char* src, void* dst);
const char* inet_ntop(int af, const void* src, char* dst, std::size_t size);
// The index of the interface of that name, or 0.
unsigned int if_nametoindex(const char* name);
// Beyond Winsock, which names interfaces only from Winsock 2 on: the first
// IPv4 address of the interface of that name.
bool InterfaceAddress(const char* name, in_addr* address);
// Beyond Winsock: the index of the interface that holds the address, of
// either family (in_addr or in6_addr).
bool InterfaceIndexHolding(int af, const void* address, unsigned int* index);

// System services.
DWORD FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                     LPSTR lpBuffer, DWORD nSize, va_list* Arguments);
HLOCAL LocalFree(HLOCAL hMem);
void Sleep(DWORD dwMilliseconds);
// Milliseconds on a clock that only goes forward, wrapping at 32 bits.
DWORD GetTickCount();
int wsprintfA(LPSTR lpOut, LPCSTR lpFmt, ...) __attribute__((format(printf, 2, 3)));

// Console: a print that goes to the terminal itself rather than to standard
// output, and a test for a waiting key press that never takes the key.
int ConsolePrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool KeyPressed();

}  // namespace wsock
