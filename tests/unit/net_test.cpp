// Socket support and the drain, run against the fake platform.
#include <gtest/gtest.h>

#include <cstring>

#include "fake_platform.h"
#include "net/net.h"

namespace {

// Drives address resolution, sending and the drain by scripting the fake platform first: hosts,
// queued datagrams, or a call that is to fail. Each test then compares return values, output
// structures, the console text and the log of platform calls. The fake's state outlives a call, so
// the fixture resets it before each test, while a second call within a test sees what the first
// one left.
std::string Dotted(const in_addr& in)
{
    return inet_ntoa(in);
}

class Net : public testing::Test {
protected:
    void SetUp() override { fake::Reset(); }
};

TEST_F(Net, ResolveTakesTheAddressAtTheIndex)
{
    // Two addresses make indexes 0 and 1 valid; 2 is the first one past the end.
    fake::AddHost("twohomed", {"198.18.0.1", "198.18.1.1"});
    sockaddr_in addr;

    ASSERT_EQ(ResolveAddress(&addr, "twohomed", 15, 0), 1);
    EXPECT_EQ(Dotted(addr.sin_addr), "198.18.0.1");
    EXPECT_EQ(addr.sin_family, AF_INET);
    EXPECT_EQ(addr.sin_port, htons(15));
    // The explicit length of 8 compares all the padding bytes; a string built from the pointer
    // alone would stop at the first zero.
    EXPECT_EQ(std::string(addr.sin_zero, 8), std::string(8, '\0'));

    ASSERT_EQ(ResolveAddress(&addr, "twohomed", 15, 1), 1);
    EXPECT_EQ(Dotted(addr.sin_addr), "198.18.1.1");

    // Past the end of the list the output keeps what it held.
    EXPECT_EQ(ResolveAddress(&addr, "twohomed", 15, 2), 0);
    EXPECT_EQ(ResolveAddress(&addr, "twohomed", 15, 7), 0);
    EXPECT_EQ(Dotted(addr.sin_addr), "198.18.1.1");
}

TEST_F(Net, ResolveLooksUpDottedTextInReverse)
{
    fake::AddReverse("198.18.0.9");
    sockaddr_in addr;
    memset(&addr, 0x55, sizeof addr);

    ASSERT_EQ(ResolveAddress(&addr, "198.18.0.9", 0, 0), 1);
    EXPECT_EQ(Dotted(addr.sin_addr), "198.18.0.9");
    // The log shows the arguments of the reverse lookup: the address, its length of 4 bytes, and 2
    // for AF_INET.
    EXPECT_EQ(fake::CallsStartingWith("gethostbyaddr"),
              std::vector<std::string>{"gethostbyaddr 198.18.0.9 4 2"});

    // A valid address whose reverse lookup fails does not resolve.
    sockaddr_in untouched;
    // A known fill makes any write visible: sin_family is two bytes wide, so while untouched it
    // reads 0x5555.
    memset(&untouched, 0x55, sizeof untouched);
    EXPECT_EQ(ResolveAddress(&untouched, "198.18.0.10", 0, 0), 0);
    EXPECT_EQ(untouched.sin_family, 0x5555);
}

TEST_F(Net, AllOnesTextIsLookedUpAsAName)
{
    // inet_addr returns the same all-ones value for this text as for text that is no address, so
    // the value alone cannot tell them apart. The test pins that the text goes to gethostbyname
    // and not to the reverse lookup.
    fake::AddHost("255.255.255.255", {"198.18.0.1"});
    sockaddr_in addr;

    EXPECT_EQ(ResolveAddress(&addr, "255.255.255.255", 0, 0), 1);
    EXPECT_EQ(fake::CallsStartingWith("gethostbyname"),
              std::vector<std::string>{"gethostbyname 255.255.255.255"});
    EXPECT_TRUE(fake::CallsStartingWith("gethostbyaddr").empty());
}

TEST_F(Net, LocalAddressFailuresLeaveTheOutputAlone)
{
    fake::SetHostName("probehost");
    fake::AddHost("probehost", {"198.18.0.1"});
    in_addr in;
    in.s_addr = 0x12345678;

    fake::Fail("gethostname", 10014);
    EXPECT_FALSE(GetLocalAddress(&in, 0));
    EXPECT_EQ(in.s_addr, 0x12345678u);
    EXPECT_TRUE(fake::CallsStartingWith("gethostbyname").empty());

    // One address is registered, so index 1 is past the end; the later call with index 0 shows
    // that the scripted failure is used up.
    EXPECT_FALSE(GetLocalAddress(&in, 1));
    EXPECT_EQ(in.s_addr, 0x12345678u);

    EXPECT_TRUE(GetLocalAddress(&in, 0));
    EXPECT_EQ(Dotted(in), "198.18.0.1");
    EXPECT_TRUE(fake::Console().empty());
}

TEST_F(Net, ReportAsksForTheSystemTextAndFreesIt)
{
    fake::Fail("sendto", 10013);
    fake::SetErrorText(10013, "Permission denied.\r\n");

    EXPECT_FALSE(SendPacket(3, GROUP_ADDRESS));

    EXPECT_EQ(fake::Console(), "Packet failed to be sent\r\nWSAGetLastError 10013: Permission denied.\r\n");
    // 1100 is hexadecimal: FORMAT_MESSAGE_FROM_SYSTEM (0x1000) with FORMAT_MESSAGE_ALLOCATE_BUFFER
    // (0x100). The second flag has the system allocate the text, which is why exactly one
    // LocalFree must follow.
    EXPECT_EQ(fake::CallsStartingWith("FormatMessageA"),
              std::vector<std::string>{"FormatMessageA 1100 0 10013 0 0 0"});
    EXPECT_EQ(fake::CallsStartingWith("LocalFree").size(), 1u);
}

TEST_F(Net, DrainPrintsEveryDatagramInOrder)
{
    std::string ninetyNine(99, 'n');
    // 103 bytes, of which the first 99 are shown, so "tail" must not appear; the 99-byte payload
    // before it is the longest shown whole.
    std::string longer = std::string(99, 'x') + "tail";
    fake::QueueDatagram("198.18.0.2", "Hello World!");
    fake::QueueDatagram("198.18.0.3", "");
    // The length is given because a plain literal would end at the zero byte: 3 + 1 + 4 = 8. Only
    // "cut" is shown, as the text ends at that byte.
    fake::QueueDatagram("198.18.0.4", std::string("cut\0here", 8));
    fake::QueueDatagram("198.18.0.5", ninetyNine);
    fake::QueueDatagram("198.18.0.6", longer);
    fake::QueueDatagram("198.18.0.7", std::string("\0late", 5));

    EXPECT_TRUE(ReceivePackets(3));

    EXPECT_EQ(fake::Console(), "Received packet from 198.18.0.2: \"Hello World!\"\r\n"
                               "Received packet from 198.18.0.3: \"\"\r\n"
                               "Received packet from 198.18.0.4: \"cut\"\r\n"
                               "Received packet from 198.18.0.5: \"" +
                                   ninetyNine + "\"\r\n" + "Received packet from 198.18.0.6: \"" +
                                   std::string(99, 'x') + "\"\r\n" +
                                   "Received packet from 198.18.0.7: \"\"\r\n");
}

TEST_F(Net, DrainWithNothingWaitingSaysSo)
{
    EXPECT_TRUE(ReceivePackets(3));
    EXPECT_EQ(fake::Console(), "No packets received\r\n");
    // The drain asks whether something waits before it receives; with an empty queue recvfrom is
    // not called at all.
    EXPECT_TRUE(fake::CallsStartingWith("recvfrom").empty());
}

TEST_F(Net, FailedReceiveEndsTheDrainAndKeepsWhatWasPrinted)
{
    fake::QueueDatagram("198.18.0.2", "one");
    fake::QueueDatagram("198.18.0.3", "two");
    // What Windows gives a datagram socket after an ICMP port unreachable.
    fake::Fail("recvfrom", 10054, 2);

    // The second recvfrom fails, so "one" is already printed and "two" stays queued. No system
    // text is set for 10054, so the report ends right after the number, without a line end.
    EXPECT_FALSE(ReceivePackets(3));
    EXPECT_EQ(fake::Console(), "Received packet from 198.18.0.2: \"one\"\r\n"
                               "Packet arrived, but failed to be received\r\nWSAGetLastError 10054");

    // What still waits is read by the next drain.
    size_t before = fake::Console().size();
    EXPECT_TRUE(ReceivePackets(3));
    EXPECT_EQ(fake::Console().substr(before), "Received packet from 198.18.0.3: \"two\"\r\n");
}

// Winsock fails a datagram longer than the buffer but leaves its first
// bytes: the drain shows them and goes on, as it does on Linux.
TEST_F(Net, DatagramCutByWinsockIsShownAndTheDrainGoesOn)
{
    fake::CutLikeWinsock();
    // Five different letters in a row show that each cut datagram is taken off the queue once and
    // in order; 99 of its 150 bytes are shown.
    for (char c : std::string("abcde"))
        fake::QueueDatagram("198.18.0.2", std::string(150, c));
    fake::QueueDatagram("198.18.0.3", "short");

    EXPECT_TRUE(ReceivePackets(3));

    std::string expected;
    for (char c : std::string("abcde"))
        expected += "Received packet from 198.18.0.2: \"" + std::string(99, c) + "\"\r\n";
    expected += "Received packet from 198.18.0.3: \"short\"\r\n";
    EXPECT_EQ(fake::Console(), expected);
}

TEST_F(Net, FailedQueryEndsTheDrainAtOnce)
{
    fake::QueueDatagram("198.18.0.2", "one");
    // The first query finds "one" and the second fails, so the drain returns false even though it
    // has printed a datagram.
    fake::Fail("ioctlsocket", 10038, 2);

    EXPECT_FALSE(ReceivePackets(3));
    EXPECT_EQ(fake::Console(), "Received packet from 198.18.0.2: \"one\"\r\n"
                               "ioctlsocket failed\r\nWSAGetLastError 10038");
}

}  // namespace
