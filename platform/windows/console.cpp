// The console on Windows: prints that go straight to it, and a test for a
// waiting key press that never takes the key.
#include "platform.h"

#include "keys.h"

#include <conio.h>
#include <cstdarg>
#include <vector>

namespace {

HANDLE OpenKeyboard()
{
    return CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
}

}  // namespace

int ConsolePrint(const char* format, ...)
{
    // Some consoles (Wine's among them) reset the last error while writing,
    // and the report after a failure's line must still find the failing
    // call's own error.
    DWORD lastError = GetLastError();
    va_list args;
    va_start(args, format);
    int written = _vcprintf(format, args);
    va_end(args);
    SetLastError(lastError);
    return written;
}

// Looks at the waiting input events and reads none. Peeking is a real
// console-input request, which is also what makes Wine's console start
// delivering keys; asking for the number of events alone is not.
bool KeyPressed()
{
    static HANDLE keyboard = OpenKeyboard();
    if (keyboard == INVALID_HANDLE_VALUE)
        return false;
    DWORD lastError = GetLastError();
    std::vector<INPUT_RECORD> records(64);
    DWORD count = 0;
    // Peek again with more room until every waiting event has been seen.
    while (PeekConsoleInputA(keyboard, records.data(), static_cast<DWORD>(records.size()), &count) &&
           count == records.size())
        records.resize(records.size() * 2);
    bool pressed = false;
    for (DWORD i = 0; i < count && i < records.size() && !pressed; ++i)
        pressed = CountsAsKey(records[i]);
    SetLastError(lastError);
    return pressed;
}
