// The console's terminal modes: what counts as the same modes, and the key
// mode made from the user's.
#include <gtest/gtest.h>

#include <cstring>

#include "modes.h"

namespace {

termios Modes(unsigned char tail)
{
    termios modes;
    // What a C library that fills only the kernel's part of the control
    // characters leaves in the rest: whatever was there.
    memset(&modes, tail, sizeof modes);
    modes.c_iflag = ICRNL | IXON;
    modes.c_oflag = OPOST | ONLCR;
    modes.c_cflag = CS8 | CREAD;
    modes.c_lflag = ISIG | ICANON | ECHO | IEXTEN;
    const int named[] = {VEOF, VEOL, VERASE, VINTR, VKILL, VMIN, VQUIT, VSTART, VSTOP, VSUSP, VTIME,
                         VEOL2, VREPRINT, VWERASE, VLNEXT, VDISCARD};
    for (int index : named)
        modes.c_cc[index] = static_cast<cc_t>(index + 1);
    return modes;
}

TEST(Modes, RecordsThatDifferOnlyWhereTheKernelFillsNothingAreTheSame)
{
    EXPECT_TRUE(wsock::SameModes(Modes(0x00), Modes(0xAA)));
    EXPECT_TRUE(wsock::SameModes(wsock::KeyModeOf(Modes(0x55)), wsock::KeyModeOf(Modes(0xAA))));
}

TEST(Modes, AFlagOrANamedControlCharacterMakesThemDiffer)
{
    termios changed = Modes(0);
    changed.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    EXPECT_FALSE(wsock::SameModes(Modes(0), changed));
    changed = Modes(0);
    changed.c_cc[VMIN] = 0;
    EXPECT_FALSE(wsock::SameModes(Modes(0), changed));
    changed = Modes(0);
    changed.c_cc[VINTR] = 0;
    EXPECT_FALSE(wsock::SameModes(Modes(0), changed));
}

TEST(Modes, TheKeyModeTakesNoLineNoEchoAndNoFlowControlAndKeepsTheRest)
{
    termios key = wsock::KeyModeOf(Modes(0));
    EXPECT_EQ(key.c_lflag, static_cast<tcflag_t>(ISIG | IEXTEN));
    EXPECT_EQ(key.c_iflag, static_cast<tcflag_t>(ICRNL));
    EXPECT_EQ(key.c_oflag, Modes(0).c_oflag);
    EXPECT_FALSE(wsock::SameModes(key, Modes(0)));
}

}  // namespace
