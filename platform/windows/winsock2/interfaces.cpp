// The adapters of a Windows host, as the program for the user's own traffic
// names them: by name or by an address they hold.
#include "platform.h"

#include <cstdlib>
#include <cstring>

namespace {

// One look at the adapters and their addresses; null where the system
// cannot say. The caller frees it.
IP_ADAPTER_ADDRESSES* Adapters()
{
    ULONG size = 16 * 1024;
    for (int attempt = 0; attempt < 3; ++attempt) {
        IP_ADAPTER_ADDRESSES* list = static_cast<IP_ADAPTER_ADDRESSES*>(malloc(size));
        if (list == nullptr)
            return nullptr;
        ULONG result = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_DNS_SERVER, nullptr, list, &size);
        if (result == NO_ERROR)
            return list;
        free(list);
        if (result != ERROR_BUFFER_OVERFLOW)
            return nullptr;
    }
    return nullptr;
}

bool Named(const IP_ADAPTER_ADDRESSES* adapter, const char* name)
{
    if (strcmp(adapter->AdapterName, name) == 0)
        return true;
    char friendly[256];
    int length = WideCharToMultiByte(CP_UTF8, 0, adapter->FriendlyName, -1, friendly, sizeof friendly, nullptr,
                                     nullptr);
    return length > 0 && strcmp(friendly, name) == 0;
}

bool Holds(const IP_ADAPTER_ADDRESSES* adapter, int af, const void* address)
{
    for (const IP_ADAPTER_UNICAST_ADDRESS* held = adapter->FirstUnicastAddress; held != nullptr;
         held = held->Next) {
        const sockaddr* sa = held->Address.lpSockaddr;
        if (sa->sa_family != af)
            continue;
        if (af == AF_INET && memcmp(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, address, 4) == 0)
            return true;
        if (af == AF_INET6 && memcmp(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, address, 16) == 0)
            return true;
    }
    return false;
}

}  // namespace

bool InterfaceAddress(const char* name, in_addr* address)
{
    IP_ADAPTER_ADDRESSES* list = Adapters();
    bool found = false;
    for (const IP_ADAPTER_ADDRESSES* adapter = list; adapter != nullptr && !found; adapter = adapter->Next) {
        if (!Named(adapter, name))
            continue;
        for (const IP_ADAPTER_UNICAST_ADDRESS* held = adapter->FirstUnicastAddress; held != nullptr && !found;
             held = held->Next) {
            if (held->Address.lpSockaddr->sa_family != AF_INET)
                continue;
            *address = reinterpret_cast<const sockaddr_in*>(held->Address.lpSockaddr)->sin_addr;
            found = true;
        }
    }
    free(list);
    return found;
}

bool InterfaceIndexHolding(int af, const void* address, unsigned int* index)
{
    IP_ADAPTER_ADDRESSES* list = Adapters();
    bool found = false;
    for (const IP_ADAPTER_ADDRESSES* adapter = list; adapter != nullptr && !found; adapter = adapter->Next) {
        if (!Holds(adapter, af, address))
            continue;
        // IPv4's and IPv6's indexes may differ; the join needs its family's.
        *index = af == AF_INET6 ? adapter->Ipv6IfIndex : adapter->IfIndex;
        found = *index != 0;
    }
    free(list);
    return found;
}
