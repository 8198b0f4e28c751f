#include "modes.h"

namespace wsock {

namespace {

// The control characters that POSIX names, and those Linux and the BSDs
// name beside them.
constexpr int kNamed[] = {VEOF,  VEOL,  VERASE, VINTR,   VKILL,    VMIN,    VQUIT,  VSTART,
                          VSTOP, VSUSP, VTIME,  VEOL2,   VREPRINT, VWERASE, VLNEXT, VDISCARD};

}  // namespace

bool SameModes(const termios& a, const termios& b)
{
    if (a.c_iflag != b.c_iflag || a.c_oflag != b.c_oflag || a.c_cflag != b.c_cflag || a.c_lflag != b.c_lflag)
        return false;
    for (int index : kNamed) {
        if (a.c_cc[index] != b.c_cc[index])
            return false;
    }
    return true;
}

// Non-canonical, without echo: a single key waits in the input, unread and
// unseen, without Enter. Without output flow control, so that Ctrl+S is a
// key like any other rather than a freeze of every later print. Output
// modes stay as they are so the probe's bytes reach the screen as printed.
termios KeyModeOf(termios modes)
{
    modes.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    modes.c_iflag &= ~static_cast<tcflag_t>(IXON);
    return modes;
}

}  // namespace wsock
