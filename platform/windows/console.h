// The console as the probe and the program for the user's own traffic see it
// on Windows, whichever Winsock each is built against.
#pragma once

// A print that writes straight to the console rather than to standard
// output, and leaves the thread's last error as it found it.
int ConsolePrint(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(ms_printf, 1, 2)))
#endif
    ;

// Tells, without waiting and without taking it, whether a key press waits in
// the console's input.
bool KeyPressed();
