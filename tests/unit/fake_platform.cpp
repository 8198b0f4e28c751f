#include "fake_platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>

namespace fake_system {
int Pton(int af, const char* src, void* dst);
const char* Ntop(int af, const void* src, char* dst, std::size_t size);
}  // namespace fake_system

namespace {

struct Fault {
    std::string call;
    int code;
    int first;
    int last;
};

struct Datagram {
    std::string from;
    std::string payload;
};

struct FakeInterface {
    std::string name;
    unsigned int index;
    std::vector<std::string> addresses;
};

struct Host {
    std::vector<std::uint32_t> addresses;
    std::vector<char*> list;
    hostent entry;
};

std::vector<Fault> faults;
std::map<std::string, int> callCounts;
std::map<int, std::string> errorTexts;
std::map<std::string, Host> hosts;
std::vector<FakeInterface> interfaces;
std::string hostName;
std::deque<Datagram> queue;
Datagram flood;
long floodLeft = 0;
int keyAt = 1;
// The fake clock, in milliseconds: sleeps and prints move it on.
unsigned int now = 0;
unsigned int printCost = 0;
bool cutLikeWinsock = false;
int keyChecks = 0;
int lastError = 0;
std::string console;
std::vector<std::string> calls;

// Counts the call and tells whether the script makes it fail; a failing
// call sets the last error as Winsock would.
bool Failing(const std::string& call)
{
    int count = ++callCounts[call];
    for (const Fault& fault : faults) {
        if (fault.call == call && count >= fault.first && count <= fault.last) {
            lastError = fault.code;
            return true;
        }
    }
    return false;
}

std::string Dotted(std::uint32_t address)
{
    unsigned char b[4];
    memcpy(b, &address, 4);
    char text[16];
    snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

std::string Bytes(const char* data, int length)
{
    std::string hex;
    char two[4];
    for (int i = 0; i < length; ++i) {
        snprintf(two, sizeof two, "%s%02x", i ? " " : "", static_cast<unsigned char>(data[i]));
        hex += two;
    }
    return hex;
}

hostent* Entry(Host& host)
{
    host.list.clear();
    for (std::uint32_t& address : host.addresses)
        host.list.push_back(reinterpret_cast<char*>(&address));
    host.list.push_back(nullptr);
    host.entry = hostent{nullptr, nullptr, AF_INET, 4, host.list.data()};
    return &host.entry;
}

std::string Ipv6Text(const in6_addr& address)
{
    char text[INET6_ADDRSTRLEN];
    return fake_system::Ntop(AF_INET6, &address, text, sizeof text) ? text : "?";
}

// An address as the fake's lines show it: dotted, or [IPv6]%scope.
std::string Endpoint(const sockaddr* name, int namelen)
{
    if (name->sa_family != AF_INET6) {
        const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(name);
        return Dotted(sin->sin_addr.s_addr) + ":" + std::to_string(htons(sin->sin_port)) + " " +
               std::to_string(namelen);
    }
    sockaddr_in6 sin6;
    memcpy(&sin6, name, sizeof sin6);
    std::string scope = sin6.sin6_scope_id ? "%" + std::to_string(sin6.sin6_scope_id) : "";
    return "[" + Ipv6Text(sin6.sin6_addr) + scope + "]:" + std::to_string(htons(sin6.sin6_port)) + " " +
           std::to_string(namelen);
}

}  // namespace

namespace fake {

void Reset()
{
    faults.clear();
    callCounts.clear();
    errorTexts.clear();
    hosts.clear();
    interfaces.clear();
    hostName = "probehost";
    queue.clear();
    floodLeft = 0;
    keyAt = 1;
    keyChecks = 0;
    now = 0;
    printCost = 0;
    cutLikeWinsock = false;
    lastError = 0;
    console.clear();
    calls.clear();
}

void Fail(const std::string& call, int code, int nth, int times)
{
    faults.push_back({call, code, nth, nth + times - 1});
}

void SetErrorText(int code, const std::string& text)
{
    errorTexts[code] = text;
}

void SetHostName(const std::string& name)
{
    hostName = name;
}

void AddHost(const std::string& name, const std::vector<std::string>& addresses)
{
    Host& host = hosts[name];
    for (const std::string& address : addresses)
        host.addresses.push_back(wsock::inet_addr(address.c_str()));
}

void AddInterface(const std::string& name, unsigned int index, const std::vector<std::string>& addresses)
{
    interfaces.push_back({name, index, addresses});
}

void AddReverse(const std::string& address)
{
    AddHost("#" + address, {address});
}

void QueueDatagram(const std::string& from, const std::string& payload)
{
    queue.push_back({from, payload});
}

void Flood(const std::string& from, const std::string& payload, long count)
{
    flood = {from, payload};
    floodLeft = count;
}

void PrintTakes(unsigned int milliseconds)
{
    printCost = milliseconds;
}

void CutLikeWinsock()
{
    cutLikeWinsock = true;
}

void KeyAt(int nth)
{
    keyAt = nth;
}

const std::string& Console()
{
    return console;
}

const std::vector<std::string>& Calls()
{
    return calls;
}

std::vector<std::string> CallsStartingWith(const std::string& prefix)
{
    std::vector<std::string> found;
    for (const std::string& call : calls) {
        if (call.compare(0, prefix.size(), prefix) == 0)
            found.push_back(call);
    }
    return found;
}

}  // namespace fake

namespace wsock {

int WSAStartup(WORD wVersionRequested, WSADATA* lpWSAData)
{
    char line[32];
    snprintf(line, sizeof line, "WSAStartup %04x", wVersionRequested);
    calls.push_back(line);
    memset(lpWSAData, 0, sizeof *lpWSAData);
    return Failing("WSAStartup") ? lastError : 0;
}

int WSACleanup()
{
    calls.push_back("WSACleanup");
    return 0;
}

int WSAGetLastError()
{
    return lastError;
}

SOCKET socket(int af, int type, int protocol)
{
    calls.push_back("socket " + std::to_string(af) + " " + std::to_string(type) + " " +
                    std::to_string(protocol));
    return Failing("socket") ? INVALID_SOCKET : 3;
}

int bind(SOCKET, const sockaddr* name, int namelen)
{
    calls.push_back("bind " + Endpoint(name, namelen));
    return Failing("bind") ? SOCKET_ERROR : 0;
}

int closesocket(SOCKET)
{
    calls.push_back("closesocket");
    return 0;
}

int setsockopt(SOCKET, int level, int optname, const char* optval, int optlen)
{
    calls.push_back("setsockopt " + std::to_string(level) + " " + std::to_string(optname) + " " +
                    Bytes(optval, optlen));
    return Failing("setsockopt") ? SOCKET_ERROR : 0;
}

// Like the real layer: the size of the next datagram, and 1 for an empty one.
int ioctlsocket(SOCKET, long cmd, u_long* argp)
{
    calls.push_back("ioctlsocket " + std::to_string(cmd));
    if (Failing("ioctlsocket"))
        return SOCKET_ERROR;
    if (queue.empty() && floodLeft > 0) {
        queue.push_back(flood);
        --floodLeft;
    }
    *argp = queue.empty() ? 0 : queue.front().payload.empty() ? 1 : queue.front().payload.size();
    return 0;
}

int sendto(SOCKET, const char* buf, int len, int flags, const sockaddr* to, int tolen)
{
    calls.push_back("sendto " + Endpoint(to, tolen) + " " + std::to_string(flags) + " " +
                    std::string(buf, static_cast<size_t>(len)));
    return Failing("sendto") ? SOCKET_ERROR : len;
}

// A datagram longer than the buffer is cut to it, as Linux does, or as
// Winsock does, with an error.
int recvfrom(SOCKET, char* buf, int len, int, sockaddr* from, int* fromlen)
{
    calls.push_back("recvfrom " + std::to_string(len) + " " + std::to_string(*fromlen));
    if (Failing("recvfrom") || queue.empty())
        return SOCKET_ERROR;
    Datagram datagram = queue.front();
    queue.pop_front();
    int length = std::min(len, static_cast<int>(datagram.payload.size()));
    memcpy(buf, datagram.payload.data(), static_cast<size_t>(length));
    if (datagram.from.find(':') != std::string::npos) {
        sockaddr_in6 sin6{};
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(15);
        fake_system::Pton(AF_INET6, datagram.from.c_str(), &sin6.sin6_addr);
        if (*fromlen >= static_cast<int>(sizeof sin6)) {
            memcpy(from, &sin6, sizeof sin6);
            *fromlen = sizeof sin6;
        }
    } else {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(15);
        sin.sin_addr.s_addr = inet_addr(datagram.from.c_str());
        memcpy(from, &sin, sizeof sin);
        *fromlen = sizeof sin;
    }
    if (cutLikeWinsock && static_cast<int>(datagram.payload.size()) > len) {
        lastError = WSAEMSGSIZE;
        return SOCKET_ERROR;
    }
    return length;
}

int gethostname(char* name, int namelen)
{
    calls.push_back("gethostname " + std::to_string(namelen));
    if (Failing("gethostname"))
        return SOCKET_ERROR;
    snprintf(name, static_cast<size_t>(namelen), "%s", hostName.c_str());
    return 0;
}

hostent* gethostbyname(const char* name)
{
    calls.push_back(std::string("gethostbyname ") + name);
    auto host = hosts.find(name);
    if (Failing("gethostbyname") || host == hosts.end())
        return nullptr;
    return Entry(host->second);
}

hostent* gethostbyaddr(const char* addr, int len, int type)
{
    std::uint32_t address;
    memcpy(&address, addr, 4);
    calls.push_back("gethostbyaddr " + Dotted(address) + " " + std::to_string(len) + " " +
                    std::to_string(type));
    auto host = hosts.find("#" + Dotted(address));
    if (Failing("gethostbyaddr") || host == hosts.end())
        return nullptr;
    return Entry(host->second);
}

std::uint32_t inet_addr(const char* cp)
{
    unsigned int b[4];
    char end;
    if (sscanf(cp, "%u.%u.%u.%u%c", &b[0], &b[1], &b[2], &b[3], &end) != 4)
        return INADDR_NONE;
    unsigned char bytes[4];
    for (int i = 0; i < 4; ++i) {
        if (b[i] > 255)
            return INADDR_NONE;
        bytes[i] = static_cast<unsigned char>(b[i]);
    }
    std::uint32_t address;
    memcpy(&address, bytes, 4);
    return address;
}

char* inet_ntoa(in_addr in)
{
    static char text[16];
    snprintf(text, sizeof text, "%s", Dotted(in.s_addr).c_str());
    return text;
}

int inet_pton(int af, const char* src, void* dst)
{
    return fake_system::Pton(af, src, dst);
}

const char* inet_ntop(int af, const void* src, char* dst, std::size_t size)
{
    return fake_system::Ntop(af, src, dst, size);
}

unsigned int if_nametoindex(const char* name)
{
    calls.push_back(std::string("if_nametoindex ") + name);
    if (Failing("if_nametoindex"))
        return 0;
    for (const FakeInterface& item : interfaces) {
        if (item.name == name)
            return item.index;
    }
    return 0;
}

bool InterfaceIndexHolding(int af, const void* address, unsigned int* index)
{
    char text[INET6_ADDRSTRLEN];
    fake_system::Ntop(af, address, text, sizeof text);
    calls.push_back(std::string("InterfaceIndexHolding ") + text);
    if (Failing("InterfaceIndexHolding"))
        return false;
    for (const FakeInterface& item : interfaces) {
        for (const std::string& held : item.addresses) {
            if (held == text) {
                *index = item.index;
                return true;
            }
        }
    }
    return false;
}

bool InterfaceAddress(const char* name, in_addr* address)
{
    for (const FakeInterface& item : interfaces) {
        if (item.name != name)
            continue;
        for (const std::string& held : item.addresses) {
            if (held.find(':') == std::string::npos) {
                address->s_addr = inet_addr(held.c_str());
                return true;
            }
        }
    }
    return false;
}

u_short(htons)(u_short hostshort)
{
    unsigned char bytes[2] = {static_cast<unsigned char>(hostshort >> 8),
                              static_cast<unsigned char>(hostshort & 0xff)};
    u_short value;
    memcpy(&value, bytes, 2);
    return value;
}

DWORD FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                     LPSTR lpBuffer, DWORD nSize, va_list* Arguments)
{
    char line[96];
    snprintf(line, sizeof line, "FormatMessageA %04x %d %u %u %u %d", dwFlags, lpSource != nullptr,
             dwMessageId, dwLanguageId, nSize, Arguments != nullptr);
    calls.push_back(line);
    auto text = errorTexts.find(static_cast<int>(dwMessageId));
    if (text == errorTexts.end())
        return 0;
    char* message = static_cast<char*>(malloc(text->second.size() + 1));
    memcpy(message, text->second.c_str(), text->second.size() + 1);
    *reinterpret_cast<char**>(lpBuffer) = message;
    return static_cast<DWORD>(text->second.size());
}

HLOCAL LocalFree(HLOCAL hMem)
{
    calls.push_back("LocalFree");
    free(hMem);
    return nullptr;
}

void Sleep(DWORD dwMilliseconds)
{
    calls.push_back("sleep " + std::to_string(dwMilliseconds));
    now += dwMilliseconds;
}

DWORD GetTickCount()
{
    return now;
}

int wsprintfA(LPSTR lpOut, LPCSTR lpFmt, ...)
{
    va_list args;
    va_start(args, lpFmt);
    int length = vsnprintf(lpOut, 1024, lpFmt, args);
    va_end(args);
    return length;
}

int ConsolePrint(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    char text[1024];
    int length = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    console.append(text, static_cast<size_t>(length));
    now += printCost;
    return length;
}

bool KeyPressed()
{
    calls.push_back("key");
    return ++keyChecks >= keyAt;
}

}  // namespace wsock
