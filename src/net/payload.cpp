// How a received payload is shown: as text, with nothing in it that could
// drive the terminal.
#include "net.h"

namespace {

// Carriage return, line feed, tab and bell act on the console as themselves.
bool Acts(unsigned char c)
{
    return c == '\r' || c == '\n' || c == '\t' || c == '\a';
}

// The length of the well-formed UTF-8 sequence the text starts with, or 0.
// The text ends in a zero byte, which no sequence accepts, so nothing past
// it is read.
int SequenceLength(const unsigned char* text)
{
    unsigned char lead = text[0];
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    int length = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // No overlong forms and no surrogates.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (text[1] < low || text[1] > high)
        return 0;
    for (int i = 2; i < length; ++i) {
        if (text[i] < 0x80 || text[i] > 0xBF)
            return 0;
    }
    return length;
}

// The C1 controls U+0080 to U+009F, UTF-8 encoded.
bool IsEncodedC1(const unsigned char* text, int length)
{
    return length == 2 && text[0] == 0xC2 && text[1] <= 0x9F;
}

}  // namespace

void ShowPayload(const char* cData, char* cShown, size_t size, bool escapeControls)
{
    static const char kHex[] = "0123456789abcdef";
    const unsigned char* text = reinterpret_cast<const unsigned char*>(cData);
    size_t used = 0;
    while (*text != 0) {
        int length = 1;
        bool acts = Acts(*text) && !escapeControls;
        bool plain = acts || (*text >= 0x20 && *text < 0x7F);
        if (!plain && *text >= 0x80) {
            length = SequenceLength(text);
            plain = length > 0 && !IsEncodedC1(text, length);
            length = plain ? length : 1;
        }
        bool lineEnd = !plain && (*text == '\r' || *text == '\n');
        size_t needed = plain ? static_cast<size_t>(length) : lineEnd ? 2 : 4;
        if (used + needed >= size)
            break;
        if (plain) {
            for (int i = 0; i < length; ++i)
                cShown[used++] = static_cast<char>(text[i]);
        } else if (lineEnd) {
            // The two that end a line get the escapes everyone reads.
            cShown[used++] = '\\';
            cShown[used++] = *text == '\r' ? 'r' : 'n';
        } else {
            // Every other byte shows as \xNN: ESC, the other C0 controls,
            // DEL, C1 controls in either form, and bytes of broken UTF-8.
            cShown[used++] = '\\';
            cShown[used++] = 'x';
            cShown[used++] = kHex[*text >> 4];
            cShown[used++] = kHex[*text & 0x0F];
        }
        text += length;
    }
    cShown[used] = 0;
}
