// The driver's start-up, join phase and cycle, run against the fake platform.
#include <gtest/gtest.h>

#include "fake_platform.h"
#include "net/net.h"
#include "probe.h"

namespace {

const std::string kPortLine = "Using UDP port 15, press any key to exit\r\n";
const std::string kJoinLine = "Attempting to join multicast group 234.5.6.7... ";
const std::string kSentLine = "Multicast sent to group 234.5.6.7\r\n";
const std::string kNothing = "No packets received\r\n";

class Driver : public testing::Test {
protected:
    void SetUp() override
    {
        fake::Reset();
        fake::SetHostName("probehost");
        fake::AddHost("probehost", {"198.18.0.1"});
        fake::SetErrorText(10048, "Address already in use.\r\n");
    }
};

TEST_F(Driver, CleanRunPrintsStartupAndOneCycleThenShutsDown)
{
    fake::QueueDatagram("198.18.0.2", "Hello World!");

    EXPECT_EQ(RunProbe(), 0);

    EXPECT_EQ(fake::Console(), kPortLine + kJoinLine + "done\r\n\r\n" + kSentLine +
                                   "Received packet from 198.18.0.2: \"Hello World!\"\r\n");
    const std::vector<std::string> expected = {
        "WSAStartup 0202",
        "socket 2 2 17",
        "gethostname 260",
        "gethostbyname probehost",
        "bind 198.18.0.1:15 16",
        "setsockopt 1 8 00 00 40 00",
        "setsockopt 0 33 07",
        "gethostname 260",
        "gethostbyname probehost",
        "setsockopt 0 35 ea 05 06 07 c6 12 00 01",
        "gethostname 260",
        "gethostbyname probehost",
        "setsockopt 0 32 c6 12 00 01",
        "sendto 234.5.6.7:15 16 0 Hello World!",
        "sleep 100",
        "ioctlsocket 21531",
        "recvfrom 99 16",
        "ioctlsocket 21531",
        "sleep 1000",
        "key",
        "closesocket",
        "WSACleanup",
    };
    EXPECT_EQ(fake::Calls(), expected);
}

struct StartupFault {
    const char* call;
    int code;
    std::string console;
    int status;
};

void PrintTo(const StartupFault& row, std::ostream* os)
{
    *os << row.call << " fails with " << row.code;
}

class StartupFailure : public Driver, public testing::WithParamInterface<StartupFault> {};

// Every start-up failure ends the run with its step's status and goes no
// further.
TEST_P(StartupFailure, PrintsItsLinesAndEndsWithItsStatus)
{
    fake::Fail(GetParam().call, GetParam().code);

    EXPECT_EQ(RunProbe(), GetParam().status);

    EXPECT_EQ(fake::Console(), GetParam().console);
    EXPECT_TRUE(fake::CallsStartingWith("sendto").empty());
    EXPECT_TRUE(fake::CallsStartingWith("setsockopt").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StartupFailure,
    testing::Values(StartupFault{"WSAStartup", 10091, "Failed to start winsock\r\n", 1},
                    StartupFault{"socket", 10047, "Failed to create socket\r\nWSAGetLastError 10047", 2},
                    StartupFault{"bind", 10048,
                                 "Failed to bind socket\r\nWSAGetLastError 10048: Address already in use.\r\n", 3}),
    [](const testing::TestParamInfo<StartupFault>& row) { return std::string(row.param.call); });

TEST_F(Driver, FailedLibraryStartIsNotReported)
{
    fake::Fail("WSAStartup", 10091);
    RunProbe();
    EXPECT_TRUE(fake::CallsStartingWith("FormatMessageA").empty());
    EXPECT_TRUE(fake::CallsStartingWith("socket").empty());
}

TEST_F(Driver, HostWithoutAddressBindsTheWildcard)
{
    fake::SetHostName("nameless");
    RunProbe();
    EXPECT_EQ(fake::CallsStartingWith("bind"), std::vector<std::string>{"bind 0.0.0.0:15 16"});
    EXPECT_EQ(fake::CallsStartingWith("setsockopt 0 35"),
              std::vector<std::string>{"setsockopt 0 35 ea 05 06 07 00 00 00 00"});
    EXPECT_EQ(fake::CallsStartingWith("setsockopt 0 32"),
              std::vector<std::string>{"setsockopt 0 32 00 00 00 00"});
}

// The queue is a refinement: refused, it leaves no line, and the run goes on
// as on a host that granted it.
TEST_F(Driver, RefusedQueueSizeGoesUnsaid)
{
    fake::Fail("setsockopt", 10055, 1);

    EXPECT_EQ(RunProbe(), 0);

    EXPECT_EQ(fake::Console(), kPortLine + kJoinLine + "done\r\n\r\n" + kSentLine + kNothing);
    EXPECT_EQ(fake::CallsStartingWith("setsockopt 1 8"), std::vector<std::string>{"setsockopt 1 8 00 00 40 00"});
    EXPECT_TRUE(fake::CallsStartingWith("FormatMessageA").empty());
}

struct JoinFault {
    int nth;
    int code;
    std::string lines;
    int optionsTried;
};

void PrintTo(const JoinFault& row, std::ostream* os)
{
    *os << "option " << row.nth << " fails with " << row.code;
}

class JoinFailure : public Driver, public testing::WithParamInterface<JoinFault> {};

// A failed join shows the step and the report, then FAILED, and the cycle
// runs as usual; options set before the failing one stay set. The first
// option set is the queue's, before the join.
TEST_P(JoinFailure, ReportsAndCycles)
{
    fake::SetErrorText(10055, "No buffer space available.\r\n");
    fake::Fail("setsockopt", GetParam().code, GetParam().nth);

    EXPECT_EQ(RunProbe(), 0);

    EXPECT_EQ(fake::Console(), kPortLine + kJoinLine + GetParam().lines + kSentLine + kNothing);
    EXPECT_EQ(fake::CallsStartingWith("setsockopt").size(), static_cast<size_t>(GetParam().optionsTried));
    EXPECT_EQ(fake::CallsStartingWith("closesocket").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, JoinFailure,
    testing::Values(
        JoinFault{2, 10022, "Failed to set multicast ttl\r\nWSAGetLastError 10022FAILED\r\n", 2},
        JoinFault{3, 10055,
                  "Failed to add multicast membership\r\nWSAGetLastError 10055: No buffer space available.\r\nFAILED\r\n",
                  3},
        JoinFault{4, 10049, "Failed to set multicast interface\r\nWSAGetLastError 10049FAILED\r\n", 4}),
    [](const testing::TestParamInfo<JoinFault>& row) { return "option" + std::to_string(row.param.nth); });

TEST_F(Driver, FailedSendSkipsTheSentLineButStillDrainsAndWaits)
{
    fake::KeyAt(4);
    fake::Fail("sendto", 10051);

    RunProbe();

    EXPECT_EQ(fake::Console(), kPortLine + kJoinLine + "done\r\n\r\n" +
                                   "Packet failed to be sent\r\nWSAGetLastError 10051" + kNothing +
                                   kSentLine + kNothing);
}

TEST_F(Driver, FailedDrainLeavesTheCycleGoing)
{
    fake::KeyAt(4);
    fake::Fail("ioctlsocket", 10038);

    RunProbe();

    EXPECT_EQ(fake::Console(), kPortLine + kJoinLine + "done\r\n\r\n" + kSentLine +
                                   "ioctlsocket failed\r\nWSAGetLastError 10038" + kSentLine + kNothing);
}

struct KeyTiming {
    int keyAt;
    std::vector<std::string> waits;
};

void PrintTo(const KeyTiming& row, std::ostream* os)
{
    *os << "key seen at check " << row.keyAt;
}

class KeyPress : public Driver, public testing::WithParamInterface<KeyTiming> {};

// The key is seen at the checkpoint after it went down, never sooner, and
// nothing more is sent once it has been seen.
TEST_P(KeyPress, EndsTheRunAtItsCheckpoint)
{
    fake::KeyAt(GetParam().keyAt);

    EXPECT_EQ(RunProbe(), 0);

    std::vector<std::string> waitsAndSends;
    for (const std::string& call : fake::Calls()) {
        if (call.rfind("sleep", 0) == 0 || call.rfind("sendto", 0) == 0)
            waitsAndSends.push_back(call.substr(0, call.find(' ', 6)));
    }
    EXPECT_EQ(waitsAndSends, GetParam().waits);
    EXPECT_EQ(fake::Calls().back(), "WSACleanup");
}

INSTANTIATE_TEST_SUITE_P(
    Checkpoints, KeyPress,
    testing::Values(KeyTiming{1, {"sendto", "sleep 100", "sleep 1000"}},
                    KeyTiming{3, {"sendto", "sleep 100", "sleep 1000", "sleep 1000", "sleep 1000"}},
                    KeyTiming{4, {"sendto", "sleep 100", "sleep 1000", "sleep 1000", "sleep 1000",
                                  "sendto", "sleep 100", "sleep 1000"}}),
    [](const testing::TestParamInfo<KeyTiming>& row) { return "check" + std::to_string(row.param.keyAt); });

}  // namespace
