// The Winsock socket calls on POSIX sockets.
#include "wsock.h"

namespace {

// Taken before the system's headers, whose macros share these names.
constexpr int kAfInet = wsock::AF_INET;
constexpr long kFionread = wsock::FIONREAD;
constexpr int kSolSocket = wsock::SOL_SOCKET;
constexpr int kRcvbuf = wsock::SO_RCVBUF;
constexpr int kMulticastIf = wsock::IP_MULTICAST_IF;
constexpr int kMulticastTtl = wsock::IP_MULTICAST_TTL;
constexpr int kAddMembership = wsock::IP_ADD_MEMBERSHIP;
constexpr int kAddSourceMembership = wsock::IP_ADD_SOURCE_MEMBERSHIP;
constexpr int kAfInet6 = wsock::AF_INET6;
constexpr int kIpprotoIpv6 = wsock::IPPROTO_IPV6;
constexpr int kV6MulticastIf = wsock::IPV6_MULTICAST_IF;
constexpr int kV6MulticastHops = wsock::IPV6_MULTICAST_HOPS;
constexpr int kV6AddMembership = wsock::IPV6_ADD_MEMBERSHIP;
constexpr int kJoinSourceGroup = wsock::MCAST_JOIN_SOURCE_GROUP;

}  // namespace

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cerrno>
#include <cstring>

#include "interfaces.h"
#include "layer.h"
#include "receive_queue.h"

// The probe passes its numbers straight through, so they must be the system's.
static_assert(kAfInet == AF_INET);
static_assert(kFionread == FIONREAD);
static_assert(kSolSocket == SOL_SOCKET);
static_assert(kRcvbuf == SO_RCVBUF);
static_assert(kMulticastIf == IP_MULTICAST_IF);
static_assert(kMulticastTtl == IP_MULTICAST_TTL);
static_assert(kAddMembership == IP_ADD_MEMBERSHIP);
static_assert(kAddSourceMembership == IP_ADD_SOURCE_MEMBERSHIP);
static_assert(kAfInet6 == AF_INET6);
static_assert(kIpprotoIpv6 == IPPROTO_IPV6);
static_assert(kV6MulticastIf == IPV6_MULTICAST_IF);
static_assert(kV6MulticastHops == IPV6_MULTICAST_HOPS);
static_assert(kV6AddMembership == IPV6_ADD_MEMBERSHIP);
static_assert(kJoinSourceGroup == MCAST_JOIN_SOURCE_GROUP);
static_assert(sizeof(wsock::sockaddr_in) == sizeof(::sockaddr_in));
static_assert(sizeof(wsock::ip_mreq) == sizeof(::ip_mreq));
static_assert(sizeof(wsock::ip_mreq_source) == sizeof(::ip_mreq_source));
static_assert(sizeof(wsock::sockaddr_in6) == sizeof(::sockaddr_in6));
static_assert(offsetof(wsock::sockaddr_in6, sin6_addr) == offsetof(::sockaddr_in6, sin6_addr));
static_assert(offsetof(wsock::sockaddr_in6, sin6_scope_id) == offsetof(::sockaddr_in6, sin6_scope_id));
static_assert(sizeof(wsock::ipv6_mreq) == sizeof(::ipv6_mreq));
static_assert(sizeof(wsock::sockaddr_storage) == sizeof(::sockaddr_storage));

namespace {

int Fd(wsock::SOCKET s)
{
    return static_cast<int>(s);
}

// What the probe asked of its socket, kept so that the socket can be made
// again, the same, when the interface it is tied to is made again. An
// interface deleted and re-created under the same name and address (a
// USB adapter plugged again, a VPN or bridge rebuilt) is a new device: the
// tie, the memberships and the outgoing interface all went with the old
// one, and every send fails with ENODEV until they are made anew.
struct Option {
    int level;
    int name;
    socklen_t length;
    char value[16];
};

struct Tie {
    int fd = -1;
    ::sockaddr_in bound;    // the wildcard address, and the probe's port
    std::uint32_t address;  // the address the probe asked for
    unsigned int index;     // the interface the socket is tied to
    Option options[8];
    size_t count;
};

Tie tie;

// A socket bound to one of the host's unicast addresses hears no group
// datagrams on Linux. Bound to the wildcard address and tied to the
// interface that holds that address, it hears what Winsock would give it:
// the interface's traffic to its port, the groups it joined there included.
// Tying is a refinement: the bind works without it.
bool TieToInterface(int fd, const char* name)
{
    return ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(strlen(name))) == 0;
}

void WidenToInterface(int fd, ::sockaddr_in* sin)
{
    if (sin->sin_addr.s_addr == htonl(INADDR_ANY))
        return;
    wsock::Interface holder;
    if (!wsock::Holding(sin->sin_addr.s_addr, &holder))
        return;
    tie.fd = -1;
    if (TieToInterface(fd, holder.name)) {
        tie.fd = fd;
        tie.address = sin->sin_addr.s_addr;
        tie.index = if_nametoindex(holder.name);
        tie.count = 0;
    }
    sin->sin_addr.s_addr = htonl(INADDR_ANY);
    tie.bound = *sin;
}

// Sets an option as the probe asked it, on its socket or on one made again.
// Linux caps a receive queue at net.core.rmem_max without a word, and only a
// process with CAP_NET_ADMIN may go past the cap. Refused that, the capped
// queue is what there is: the probe asked for room, not for a failure.
int SetOnSystem(int fd, int level, int name, const char* value, socklen_t length)
{
    if (::setsockopt(fd, level, name, value, length) != 0)
        return -1;
    int asked = 0;
    if (level != SOL_SOCKET || name != SO_RCVBUF || length != sizeof asked)
        return 0;
    memcpy(&asked, value, sizeof asked);
    int granted = 0;
    socklen_t size = sizeof granted;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &size) == 0 && wsock::QueueCapped(asked, granted))
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &asked, sizeof asked);
    return 0;
}

void RememberOption(int fd, int level, int name, const char* value, int length)
{
    if (fd != tie.fd || tie.count == sizeof tie.options / sizeof tie.options[0] || length < 0 ||
        static_cast<size_t>(length) > sizeof tie.options[0].value)
        return;
    Option& option = tie.options[tie.count++];
    option.level = level;
    option.name = name;
    option.length = static_cast<socklen_t>(length);
    memcpy(option.value, value, static_cast<size_t>(length));
}

// Where the address the socket was bound for is back on an interface that
// is not the one the socket is tied to, a new socket made as the probe made
// the old one takes its place, under the same descriptor. A new socket
// rather than a new tie, since only a privileged process may move a tie;
// it can bind the port beside the old one because the two are tied to
// different interfaces.
bool TieAgain(int fd)
{
    wsock::Interface holder;
    if (fd != tie.fd || !wsock::Holding(tie.address, &holder))
        return false;
    unsigned int index = if_nametoindex(holder.name);
    if (index == 0 || index == tie.index)
        return false;

    int fresh = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fresh < 0)
        return false;
    bool made = TieToInterface(fresh, holder.name) &&
                ::bind(fresh, reinterpret_cast<::sockaddr*>(&tie.bound), sizeof tie.bound) == 0;
    // An option that fails now shows in the sends and the drains that follow.
    for (size_t i = 0; made && i < tie.count; ++i) {
        const Option& option = tie.options[i];
        (void)SetOnSystem(fresh, option.level, option.name, option.value, option.length);
    }
    made = made && ::dup2(fresh, fd) == fd;
    ::close(fresh);
    if (made)
        tie.index = index;
    return made;
}

::sockaddr_in ToSystem(const wsock::sockaddr_in& in)
{
    ::sockaddr_in out;
    memset(&out, 0, sizeof out);
    out.sin_family = in.sin_family;
    out.sin_port = in.sin_port;
    out.sin_addr.s_addr = in.sin_addr.s_addr;
    return out;
}

// The pending-bytes query reads the next datagram ahead, whole, and the
// receive that follows takes it from here. Linux's own FIONREAD gives 0 for
// an empty datagram, which would then block every datagram behind it; and
// one system call per datagram instead of two keeps a drain as cheap as a
// bare receive loop.
struct ReadAhead {
    int fd = -1;
    bool held = false;
    int error = 0;
    size_t size = 0;
    ::sockaddr_storage from;
    char data[65536];
};

ReadAhead ahead;

int BytesWaiting(int fd, wsock::u_long* argp)
{
    if (!ahead.held || ahead.fd != fd) {
        socklen_t length = sizeof ahead.from;
        ssize_t n = ::recvfrom(fd, ahead.data, sizeof ahead.data, MSG_DONTWAIT | MSG_TRUNC,
                               reinterpret_cast<::sockaddr*>(&ahead.from), &length);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            *argp = 0;
            return 0;
        }
        // A failed read is the receive's to report, as it would have been.
        ahead.fd = fd;
        ahead.held = true;
        ahead.error = n < 0 ? errno : 0;
        ahead.size = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof ahead.data);
    }
    // An empty datagram waiting still counts, as one byte.
    *argp = static_cast<wsock::u_long>(ahead.size > 0 ? ahead.size : 1);
    return 0;
}

// Hands over the datagram read ahead, cut to the buffer as Linux cuts it.
int TakeReadAhead(char* buf, int len, ::sockaddr_storage* from)
{
    ahead.held = false;
    if (ahead.error != 0) {
        errno = ahead.error;
        return wsock::RecordSocketError();
    }
    size_t taken = std::min(ahead.size, static_cast<size_t>(len < 0 ? 0 : len));
    memcpy(buf, ahead.data, taken);
    *from = ahead.from;
    return static_cast<int>(taken);
}

template <typename Address>
ssize_t SendOnce(int fd, const char* buf, int len, int flags, const Address& to)
{
    return ::sendto(fd, buf, static_cast<size_t>(len), flags | MSG_NOSIGNAL,
                    reinterpret_cast<const ::sockaddr*>(&to), sizeof to);
}

// An IPv6 address goes to the system as it is: the two layouts are one.
bool IsInet6(const wsock::sockaddr* name, int namelen)
{
    return name != nullptr && name->sa_family == kAfInet6 &&
           namelen >= static_cast<int>(sizeof(wsock::sockaddr_in6));
}

::sockaddr_in6 ToSystem6(const wsock::sockaddr* name)
{
    ::sockaddr_in6 out;
    memcpy(&out, name, sizeof out);
    return out;
}

// Winsock's ip_mreq_source names the source before the interface; Linux's
// names the interface first. Taken as it stands, the source would be read
// as the interface.
bool TranslateSourceMembership(int level, int name, const char* value, int length, ::ip_mreq_source* out)
{
    if (level != IPPROTO_IP || name != IP_ADD_SOURCE_MEMBERSHIP ||
        length != static_cast<int>(sizeof(wsock::ip_mreq_source)))
        return false;
    wsock::ip_mreq_source in;
    memcpy(&in, value, sizeof in);
    memset(out, 0, sizeof *out);
    out->imr_multiaddr.s_addr = in.imr_multiaddr.s_addr;
    out->imr_interface.s_addr = in.imr_interface.s_addr;
    out->imr_sourceaddr.s_addr = in.imr_sourceaddr.s_addr;
    return true;
}

// Winsock aligns its socket address storage to 8 bytes everywhere; a 32-bit
// Linux (armhf, armel, i386) to 4, which moves the source 4 bytes nearer.
bool TranslateSourceGroup(int level, int name, const char* value, int length, ::group_source_req* out)
{
    if (level != IPPROTO_IPV6 || name != MCAST_JOIN_SOURCE_GROUP ||
        length != static_cast<int>(sizeof(wsock::group_source_req)))
        return false;
    wsock::group_source_req in;
    memcpy(&in, value, sizeof in);
    memset(out, 0, sizeof *out);
    out->gsr_interface = in.gsr_interface;
    memcpy(&out->gsr_group, &in.gsr_group, sizeof out->gsr_group);
    memcpy(&out->gsr_source, &in.gsr_source, sizeof out->gsr_source);
    return true;
}

}  // namespace

namespace wsock {

int WSAStartup(WORD wVersionRequested, WSADATA* lpWSAData)
{
    memset(lpWSAData, 0, sizeof *lpWSAData);
    lpWSAData->wVersion = wVersionRequested;
    lpWSAData->wHighVersion = wVersionRequested;
    strcpy(lpWSAData->szDescription, "POSIX sockets");
    strcpy(lpWSAData->szSystemStatus, "Running");
    return 0;
}

int WSACleanup()
{
    return 0;
}

SOCKET socket(int af, int type, int protocol)
{
    int fd = ::socket(af, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        RecordSocketError();
        return INVALID_SOCKET;
    }
    return static_cast<SOCKET>(fd);
}

int bind(SOCKET s, const sockaddr* name, int namelen)
{
    if (IsInet6(name, namelen)) {
        ::sockaddr_in6 sin6 = ToSystem6(name);
        if (::bind(Fd(s), reinterpret_cast<::sockaddr*>(&sin6), sizeof sin6) != 0)
            return RecordSocketError();
        return 0;
    }
    if (name == nullptr || namelen < static_cast<int>(sizeof(sockaddr_in)) ||
        name->sa_family != AF_INET) {
        errno = EINVAL;
        return RecordSocketError();
    }
    ::sockaddr_in sin = ToSystem(*reinterpret_cast<const sockaddr_in*>(name));
    WidenToInterface(Fd(s), &sin);
    if (::bind(Fd(s), reinterpret_cast<::sockaddr*>(&sin), sizeof sin) != 0)
        return RecordSocketError();
    return 0;
}

int closesocket(SOCKET s)
{
    if (ahead.fd == Fd(s))
        ahead.held = false;
    if (tie.fd == Fd(s))
        tie.fd = -1;
    if (::close(Fd(s)) != 0)
        return RecordSocketError();
    return 0;
}

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen)
{
    ::ip_mreq_source source;
    ::group_source_req sourceGroup;
    if (optval != nullptr && TranslateSourceMembership(level, optname, optval, optlen, &source)) {
        optval = reinterpret_cast<const char*>(&source);
        optlen = static_cast<int>(sizeof source);
    } else if (optval != nullptr && TranslateSourceGroup(level, optname, optval, optlen, &sourceGroup)) {
        optval = reinterpret_cast<const char*>(&sourceGroup);
        optlen = static_cast<int>(sizeof sourceGroup);
    }
    if (SetOnSystem(Fd(s), level, optname, optval, static_cast<socklen_t>(optlen)) != 0)
        return RecordSocketError();
    RememberOption(Fd(s), level, optname, optval, optlen);
    return 0;
}

int ioctlsocket(SOCKET s, long cmd, u_long* argp)
{
    if (cmd != FIONREAD) {
        errno = EINVAL;
        return RecordSocketError();
    }
    return BytesWaiting(Fd(s), argp);
}

int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen)
{
    if (IsInet6(to, tolen)) {
        ssize_t sent = SendOnce(Fd(s), buf, len, flags, ToSystem6(to));
        return sent < 0 ? RecordSocketError() : static_cast<int>(sent);
    }
    if (to == nullptr || tolen < static_cast<int>(sizeof(sockaddr_in)) || to->sa_family != AF_INET) {
        errno = EINVAL;
        return RecordSocketError();
    }
    ::sockaddr_in sin = ToSystem(*reinterpret_cast<const sockaddr_in*>(to));
    ssize_t sent = SendOnce(Fd(s), buf, len, flags, sin);
    if (sent < 0 && errno == ENODEV) {
        if (TieAgain(Fd(s)))
            sent = SendOnce(Fd(s), buf, len, flags, sin);
        else
            errno = ENODEV;
    }
    if (sent < 0)
        return RecordSocketError();
    return static_cast<int>(sent);
}

int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen)
{
    ::sockaddr_storage sender;
    memset(&sender, 0, sizeof sender);
    int received = 0;
    if (ahead.held && ahead.fd == Fd(s) && flags == 0) {
        received = TakeReadAhead(buf, len, &sender);
    } else {
        socklen_t senderlen = sizeof sender;
        ssize_t n = ::recvfrom(Fd(s), buf, static_cast<size_t>(len), flags,
                               reinterpret_cast<::sockaddr*>(&sender), &senderlen);
        received = n < 0 ? RecordSocketError() : static_cast<int>(n);
    }
    if (received < 0 || from == nullptr || fromlen == nullptr)
        return received;
    if (sender.ss_family == AF_INET6) {
        if (*fromlen >= static_cast<int>(sizeof(sockaddr_in6))) {
            memcpy(from, &sender, sizeof(sockaddr_in6));
            *fromlen = sizeof(sockaddr_in6);
        }
        return received;
    }
    if (*fromlen >= static_cast<int>(sizeof(sockaddr_in))) {
        const ::sockaddr_in& sin = reinterpret_cast<const ::sockaddr_in&>(sender);
        sockaddr_in out;
        memset(&out, 0, sizeof out);
        out.sin_family = sin.sin_family;
        out.sin_port = sin.sin_port;
        out.sin_addr.s_addr = sin.sin_addr.s_addr;
        memcpy(from, &out, sizeof out);
        *fromlen = sizeof out;
    }
    return received;
}

}  // namespace wsock
