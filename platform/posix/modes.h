// The terminal modes of the console's key test; the probe never sees them.
#pragma once

#include <termios.h>

namespace wsock {

// Whether two records of modes are the same for the console's purposes:
// the flags and the control characters that have names. A C library may
// fill only the kernel's part of a record's control characters (musl fills
// 19 of 32), so the rest may hold anything and is never compared.
bool SameModes(const termios& a, const termios& b);

// The key mode made from the user's modes.
termios KeyModeOf(termios modes);

}  // namespace wsock
