// How payloads are shown, and how much one drain takes.
#include <gtest/gtest.h>

#include "fake_platform.h"
#include "net/net.h"
#include "probe.h"

namespace {

// Compares ShowPayload's output with a table of payloads, then measures how much one
// ReceivePackets call takes from a flood and whether RunProbe still ends under one. The drain
// tests count lines on the fake console, which keeps growing until the fixture resets it, so
// counts after a second drain are totals.
struct Rendering {
    const char* what;
    std::string payload;
    std::string shown;
};

// GoogleTest finds this by argument-dependent lookup and names a failing row by its label.
void PrintTo(const Rendering& row, std::ostream* os)
{
    *os << row.what;
}

class Payload : public testing::TestWithParam<Rendering> {};

TEST_P(Payload, IsShownSafely)
{
    char cShown[PAYLOAD_SHOWN_SIZE];
    // The payload is passed as a C string, so a row with a zero byte inside would be tested only
    // up to that byte.
    ShowPayload(GetParam().payload.c_str(), cShown, sizeof cShown);
    EXPECT_EQ(std::string(cShown), GetParam().shown);
}

// Tab, CR, LF and BEL pass through; other control bytes and bytes that are not valid UTF-8 turn
// into \xNN, one by one. Literals such as "\x9b" "6n" are split because a hex escape takes every
// hex digit after it and would swallow the 6.
INSTANTIATE_TEST_SUITE_P(
    Table, Payload,
    testing::Values(
        Rendering{"greeting", "Hello World!", "Hello World!"},
        Rendering{"acting controls", "a\rb\nc\td\a", "a\rb\nc\td\a"},
        Rendering{"escape sequence", "\x1b[2J\x1b]0;title\a", "\\x1b[2J\\x1b]0;title\a"},
        Rendering{"other C0 and DEL", "\x01\b\x0e\x7f", "\\x01\\x08\\x0e\\x7f"},
        Rendering{"C1 as a byte", "\x9b" "6n", "\\x9b6n"},
        Rendering{"C1 encoded", "\xc2\x9b" "6n\xc2\x85", "\\xc2\\x9b6n\\xc2\\x85"},
        Rendering{"UTF-8 text", "\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
                  "\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        Rendering{"broken UTF-8", "\xff\xe2\x82!\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80",
                  "\\xff\\xe2\\x82!\\xc0\\xaf\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80"},
        Rendering{"lead byte at the end", "ok\xe2", "ok\\xe2"}),
    [](const testing::TestParamInfo<Rendering>& row) {
        std::string name = row.param.what;
        // Test names may hold only letters, digits and underscores, so "UTF-8 text" becomes
        // UTF_8_text. Labels must stay distinct after this.
        for (char& c : name)
            c = isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

TEST(PayloadRoom, NinetyNineEscapedBytesFitAndShortRoomCuts)
{
    char cShown[PAYLOAD_SHOWN_SIZE];
    ShowPayload(std::string(99, '\x1b').c_str(), cShown, sizeof cShown);
    // The worst case: each byte grows to four characters, 396 in all, plus the terminator.
    EXPECT_EQ(std::string(cShown).size(), 4u * 99);

    // Room for five characters and the terminator. After "ab" the four-character escape would need
    // six, so it is dropped whole, not cut in the middle.
    char cSmall[6];
    ShowPayload("ab\x1b", cSmall, sizeof cSmall);
    EXPECT_EQ(std::string(cSmall), "ab");
}

class Drain : public testing::Test {
protected:
    void SetUp() override { fake::Reset(); }
};

size_t Lines(const std::string& text, const std::string& of)
{
    size_t count = 0;
    for (size_t at = text.find(of); at != std::string::npos; at = text.find(of, at + 1))
        ++count;
    return count;
}

// A flood cannot hold the drain: it takes its share and leaves the rest.
TEST_F(Drain, TakesAtMostItsLimitAndLeavesTheRest)
{
    fake::Flood("198.18.0.9", "flood", DRAIN_LIMIT + 6);

    EXPECT_TRUE(ReceivePackets(3));
    EXPECT_EQ(Lines(fake::Console(), "Received packet"), static_cast<size_t>(DRAIN_LIMIT));
    // Stopping at the limit is not the same as finding nothing, so the message for an empty queue
    // must not appear.
    EXPECT_EQ(Lines(fake::Console(), "No packets received"), 0u);

    EXPECT_TRUE(ReceivePackets(3));
    // The console still holds the first drain's lines, so the second drain added just the six that
    // were left.
    EXPECT_EQ(Lines(fake::Console(), "Received packet"), static_cast<size_t>(DRAIN_LIMIT) + 6);
}

// On a console that takes 10 ms a line, a drain stops once it has run for
// its time, with lines to spare; the rest waits.
TEST_F(Drain, SlowConsoleEndsTheDrainAfterItsTime)
{
    fake::Flood("198.18.0.9", "flood", 100000);
    fake::PrintTakes(10);

    EXPECT_TRUE(ReceivePackets(3));
    // With 10 ms a line, the time limit divided by 10 is the number of lines that fit.
    EXPECT_EQ(Lines(fake::Console(), "Received packet"), static_cast<size_t>(DRAIN_TIME_LIMIT / 10));
    EXPECT_EQ(Lines(fake::Console(), "No packets received"), 0u);
}

TEST_F(Drain, EndlessFloodStillLetsTheCycleGreetAndSeeTheKey)
{
    fake::SetHostName("probehost");
    fake::AddHost("probehost", {"198.18.0.1"});
    fake::Flood("198.18.0.9", "flood", 100000);
    fake::KeyAt(4);

    EXPECT_EQ(RunProbe(), 0);

    // Two greetings and two full shares of datagrams: each cycle sends once and drains up to the
    // limit before the key ends the run.
    EXPECT_EQ(fake::CallsStartingWith("sendto").size(), 2u);
    EXPECT_EQ(Lines(fake::Console(), "Received packet"), 2u * DRAIN_LIMIT);
}

}  // namespace
