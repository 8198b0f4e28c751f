// Fuzzes how payloads are shown: whatever a datagram holds, what reaches the
// terminal is well-formed UTF-8 with no control byte but CR, LF, TAB and BEL,
// and stays inside the room it is given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "net/net.h"

namespace {

bool Allowed(unsigned char c)
{
    return c == '\r' || c == '\n' || c == '\t' || c == '\a' || (c >= 0x20 && c != 0x7f);
}

// Walks the shown text as UTF-8; any broken sequence or C1 control fails.
void CheckShown(const char* shown, size_t room)
{
    size_t length = strlen(shown);
    if (length >= room)
        abort();
    const unsigned char* text = reinterpret_cast<const unsigned char*>(shown);
    for (size_t i = 0; i < length;) {
        unsigned char lead = text[i];
        if (!Allowed(lead))
            abort();
        size_t extra = lead < 0x80 ? 0 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC2 ? 1 : 99;
        if (extra == 99 || (extra > 0 && i + extra >= length))
            abort();
        uint32_t code = extra == 0 ? lead : lead & (0x3F >> extra);
        for (size_t k = 1; k <= extra; ++k) {
            if ((text[i + k] & 0xC0) != 0x80)
                abort();
            code = (code << 6) | (text[i + k] & 0x3F);
        }
        bool overlong = (extra == 1 && code < 0x80) || (extra == 2 && code < 0x800) ||
                        (extra == 3 && code < 0x10000);
        if (overlong || (code >= 0x80 && code <= 0x9F) || (code >= 0xD800 && code <= 0xDFFF) ||
            code > 0x10FFFF)
            abort();
        i += extra + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // What a drain holds: at most 99 bytes, then a zero.
    char cData[100];
    size_t length = size < 99 ? size : 99;
    memcpy(cData, data, length);
    cData[length] = 0;

    char cShown[PAYLOAD_SHOWN_SIZE];
    ShowPayload(cData, cShown, sizeof cShown);
    CheckShown(cShown, sizeof cShown);
    // Room for it all: nothing may be cut.
    if (strlen(cShown) < strlen(cData))
        abort();

    // Too little room: cut short, never overflowed.
    size_t room = 1 + (length > 0 ? data[0] % 16 : 0);
    char* small = static_cast<char*>(malloc(room));
    ShowPayload(cData, small, room);
    CheckShown(small, room);
    free(small);
    return 0;
}
