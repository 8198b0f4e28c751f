// The system's own address texts for the fake platform, in a file of their
// own: the system's headers and the layer's names cannot meet in one file.
#include <arpa/inet.h>

#include <cstddef>

namespace fake_system {

int Pton(int af, const char* src, void* dst)
{
    return ::inet_pton(af, src, dst);
}

const char* Ntop(int af, const void* src, char* dst, std::size_t size)
{
    return ::inet_ntop(af, src, dst, static_cast<socklen_t>(size));
}

}  // namespace fake_system
