// The program for the user's own traffic: its command line, how it shows
// payloads, its cycle at any interval, and its look at a busy group, run
// against the fake platform.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fake_platform.h"
#include "group/choose.h"
#include "group/families.h"
#include "group/options.h"
#include "probe.h"

namespace {

struct Line {
    std::vector<const char*> args;
    Parsed parsed;
    const char* error;  // for PARSED_BAD
};

void PrintTo(const Line& row, std::ostream* os)
{
    for (const char* arg : row.args)
        *os << arg << ' ';
}

class Options : public testing::TestWithParam<Line> {};

TEST_P(Options, ParseOrSayWhatIsWrong)
{
    GroupOptions options;
    char error[200] = "";
    const Line& row = GetParam();
    EXPECT_EQ(ParseOptions(static_cast<int>(row.args.size()), row.args.data(), &options, error, sizeof error),
              row.parsed);
    if (row.parsed == PARSED_BAD) {
        EXPECT_STREQ(error, row.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Options,
    testing::Values(
        Line{{}, PARSED_RUN, ""},
        Line{{"--help"}, PARSED_HELP, ""},
        Line{{"--port", "5000", "-h"}, PARSED_HELP, ""},
        Line{{"--version"}, PARSED_VERSION, ""},
        Line{{"--bogus"}, PARSED_BAD, "unknown option --bogus; --help lists them"},
        Line{{"--bogus=1"}, PARSED_BAD, "unknown option --bogus; --help lists them"},
        Line{{"-p"}, PARSED_BAD, "unknown option -p; --help lists them"},
        Line{{"239.1.2.3"}, PARSED_BAD, "unexpected argument 239.1.2.3; --help lists the options"},
        Line{{"--port"}, PARSED_BAD, "--port needs a value"},
        Line{{"--port", "1", "--port=2"}, PARSED_BAD, "--port given twice"},
        Line{{"--port", "0"}, PARSED_BAD, "--port 0: not a UDP port from 1 to 65535"},
        Line{{"--port", "65536"}, PARSED_BAD, "--port 65536: not a UDP port from 1 to 65535"},
        Line{{"--port", "-1"}, PARSED_BAD, "--port -1: not a UDP port from 1 to 65535"},
        Line{{"--port", "50x"}, PARSED_BAD, "--port 50x: not a UDP port from 1 to 65535"},
        Line{{"--port", ""}, PARSED_BAD, "--port : not a UDP port from 1 to 65535"},
        Line{{"--ttl", "256"}, PARSED_BAD, "--ttl 256: not a time-to-live from 0 to 255"},
        Line{{"--ttl", "99999999999999999999"}, PARSED_BAD,
             "--ttl 99999999999999999999: not a time-to-live from 0 to 255"},
        Line{{"--group", "ff15::4242"}, PARSED_RUN, ""},
        Line{{"--group", "2001:db8::1"}, PARSED_BAD, "--group 2001:db8::1: not an IPv6 multicast group (ff00::/8)"},
        Line{{"--group", "ff15::4242%eth0"}, PARSED_BAD,
             "--group ff15::4242%eth0: not an IPv6 multicast group (ff00::/8)"},
        Line{{"--group", "ff15:::1"}, PARSED_BAD, "--group ff15:::1: not an IPv6 multicast group (ff00::/8)"},
        Line{{"--group", "232.1.1.1", "--source", "198.18.0.2", "--source", "198.18.0.3"}, PARSED_RUN, ""},
        Line{{"--source", "2001:db8::2", "--group", "ff35::1"}, PARSED_RUN, ""},
        Line{{"--group", "232.1.1.1", "--source", "2001:db8::2"}, PARSED_BAD,
             "--source 2001:db8::2: not an IPv4 address, as the group 232.1.1.1 is"},
        Line{{"--source", "198.18.0.2", "--group", "ff35::1"}, PARSED_BAD,
             "--source 198.18.0.2: not an IPv6 address, as the group ff35::1 is"},
        Line{{"--source", "198.18.0.2"}, PARSED_RUN, ""},
        Line{{"--source", "232.1.1.1"}, PARSED_BAD, "--source 232.1.1.1: not a unicast IPv4 or IPv6 address"},
        Line{{"--source", "0.0.0.0"}, PARSED_BAD, "--source 0.0.0.0: not a unicast IPv4 or IPv6 address"},
        Line{{"--source", "::"}, PARSED_BAD, "--source ::: not a unicast IPv4 or IPv6 address"},
        Line{{"--source", "ff02::1"}, PARSED_BAD, "--source ff02::1: not a unicast IPv4 or IPv6 address"},
        Line{{"--source", "host.example"}, PARSED_BAD,
             "--source host.example: not a unicast IPv4 or IPv6 address"},
        Line{{"--source", "198.18.0.2", "--source", "198.18.000.2"}, PARSED_BAD, "--source 198.18.000.2 given twice"},
        Line{{"--group", "ff35::1", "--source", "2001:db8::2", "--source", "2001:DB8:0::2"}, PARSED_BAD,
             "--source 2001:DB8:0::2 given twice"},
        Line{{"--source"}, PARSED_BAD, "--source needs a value"},
        Line{{"--group", "10.1.2.3"}, PARSED_BAD,
             "--group 10.1.2.3: not an IPv4 multicast group (224.0.0.0 to 239.255.255.255)"},
        Line{{"--group", "240.0.0.1"}, PARSED_BAD,
             "--group 240.0.0.1: not an IPv4 multicast group (224.0.0.0 to 239.255.255.255)"},
        Line{{"--group", "239.1"}, PARSED_BAD,
             "--group 239.1: not an IPv4 multicast group (224.0.0.0 to 239.255.255.255)"},
        Line{{"--group", "239.1.2.256"}, PARSED_BAD,
             "--group 239.1.2.256: not an IPv4 multicast group (224.0.0.0 to 239.255.255.255)"},
        Line{{"--group", "239.1.2.3.4"}, PARSED_BAD,
             "--group 239.1.2.3.4: not an IPv4 multicast group (224.0.0.0 to 239.255.255.255)"},
        Line{{"--group", "0xef.1.2.3"}, PARSED_BAD,
             "--group 0xef.1.2.3: not an IPv4 multicast group (224.0.0.0 to 239.255.255.255)"},
        Line{{"--interval", "0.099"}, PARSED_BAD,
             "--interval 0.099: not a number of seconds from 0.1 to 3600, in steps of 0.001"},
        Line{{"--interval", "3600.001"}, PARSED_BAD,
             "--interval 3600.001: not a number of seconds from 0.1 to 3600, in steps of 0.001"},
        Line{{"--interval", "0.1234"}, PARSED_BAD,
             "--interval 0.1234: not a number of seconds from 0.1 to 3600, in steps of 0.001"},
        Line{{"--interval", "1."}, PARSED_BAD,
             "--interval 1.: not a number of seconds from 0.1 to 3600, in steps of 0.001"},
        Line{{"--interval", ".5"}, PARSED_BAD,
             "--interval .5: not a number of seconds from 0.1 to 3600, in steps of 0.001"},
        Line{{"--interval", "1e3"}, PARSED_BAD,
             "--interval 1e3: not a number of seconds from 0.1 to 3600, in steps of 0.001"},
        Line{{"--interface", ""}, PARSED_BAD, "--interface: empty; give an interface's name or address"},
        Line{{"--payload", "0123456789012345678901234567890123456789012345678901234567890123456789"
                           "012345678901234567890123456789"},
             PARSED_BAD, "--payload: 100 bytes, more than the 99 a copy reads"}),
    [](const testing::TestParamInfo<Line>& row) { return "case" + std::to_string(row.index); });

TEST(OptionValues, EachOptionLandsAndTheRestAreTheProbes)
{
    std::vector<const char*> args = {"--group", "239.001.2.3", "--port=5000", "--ttl", "0", "--interface",
                                     "eth0", "--interval", "0.25", "--payload", "tick", "--busy-ok"};
    GroupOptions options;
    char error[200];
    ASSERT_EQ(ParseOptions(static_cast<int>(args.size()), args.data(), &options, error, sizeof error), PARSED_RUN);
    EXPECT_STREQ(options.group, "239.1.2.3");
    EXPECT_EQ(options.port, 5000);
    EXPECT_EQ(options.ttl, 0);
    EXPECT_STREQ(options.interfaceText, "eth0");
    EXPECT_EQ(options.interval, 250u);
    EXPECT_STREQ(options.payload, "tick");
    EXPECT_TRUE(options.busyOk);

    ASSERT_EQ(ParseOptions(0, args.data(), &options, error, sizeof error), PARSED_RUN);
    EXPECT_STREQ(options.group, "234.5.6.7");
    EXPECT_EQ(options.port, 15);
    EXPECT_EQ(options.ttl, 7);
    EXPECT_EQ(options.interfaceText, nullptr);
    EXPECT_EQ(options.interval, 3100u);
    EXPECT_STREQ(options.payload, "Hello World!");
    EXPECT_FALSE(options.busyOk);
}

TEST(OptionValues, Ipv6GroupAndSourcesAreWrittenBackCompressed)
{
    std::vector<const char*> args = {"--group", "FF15:0:0:0:0:0:0:4242", "--source", "2001:db8:0:0:1::2",
                                     "--source=2001:db8::3", "--ttl", "1"};
    GroupOptions options;
    char error[200];
    ASSERT_EQ(ParseOptions(static_cast<int>(args.size()), args.data(), &options, error, sizeof error), PARSED_RUN);
    EXPECT_STREQ(options.group, "ff15::4242");
    EXPECT_TRUE(options.ipv6);
    ASSERT_EQ(options.sourceCount, 2);
    EXPECT_STREQ(options.sources[0], "2001:db8::1:0:0:2");
    EXPECT_STREQ(options.sources[1], "2001:db8::3");
    EXPECT_EQ(options.ttl, 1);
}

TEST(OptionValues, SixteenSourcesAtMost)
{
    std::vector<std::string> texts;
    for (int i = 1; i <= SOURCES_MAX + 1; ++i)
        texts.push_back("198.18.0." + std::to_string(i));
    std::vector<const char*> args = {"--group", "232.1.1.1"};
    for (const std::string& text : texts) {
        args.push_back("--source");
        args.push_back(text.c_str());
    }
    GroupOptions options;
    char error[200];
    EXPECT_EQ(ParseOptions(static_cast<int>(args.size()) - 2, args.data(), &options, error, sizeof error),
              PARSED_RUN);
    EXPECT_EQ(options.sourceCount, SOURCES_MAX);
    EXPECT_EQ(ParseOptions(static_cast<int>(args.size()), args.data(), &options, error, sizeof error), PARSED_BAD);
    EXPECT_STREQ(error, "--source 198.18.0.17: more than 16 sources");
}

TEST(OptionValues, LinkScopedGroups)
{
    const std::pair<const char*, bool> rows[] = {
        {"ff02::1", true}, {"ff12::4242", true}, {"ff01::1", true}, {"ff05::1", false}, {"ff15::4242", false},
        {"ff0e::1", false}, {"239.1.2.3", false}};
    for (const auto& row : rows)
        EXPECT_EQ(LinkScoped(row.first), row.second) << row.first;
}

TEST(OptionValues, IntervalBoundsAndDecimals)
{
    const std::pair<const char*, DWORD> rows[] = {{"0.1", 100}, {"3.1", 3100}, {"3600", 3600000}, {"1.05", 1050}};
    for (const auto& row : rows) {
        std::vector<const char*> args = {"--interval", row.first};
        GroupOptions options;
        char error[200];
        ASSERT_EQ(ParseOptions(2, args.data(), &options, error, sizeof error), PARSED_RUN) << row.first;
        EXPECT_EQ(options.interval, row.second) << row.first;
    }
}

TEST(EscapedPayload, NoByteCanEndALine)
{
    const std::pair<std::string, std::string> rows[] = {
        {"a\rb\nc", "a\\rb\\nc"},
        {"\r\nReceived packet from 6.6.6.6: \"x", "\\r\\nReceived packet from 6.6.6.6: \"x"},
        {"tab\tbell\a", "tab\\x09bell\\x07"},
        {"\x1b[2J\x7f\xc2\x85", "\\x1b[2J\\x7f\\xc2\\x85"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const auto& row : rows) {
        char cShown[PAYLOAD_SHOWN_SIZE];
        ShowPayload(row.first.c_str(), cShown, sizeof cShown, true);
        EXPECT_EQ(std::string(cShown), row.second);
    }
    // A short room cuts before an escape rather than inside it.
    char cSmall[4];
    ShowPayload("ab\n", cSmall, sizeof cSmall, true);
    EXPECT_EQ(std::string(cSmall), "ab");
}

TEST(CadenceFor, ScalesTheProbesCycleAndAddsUpToTheInterval)
{
    struct Row {
        DWORD interval, before, drain, first, last;
    };
    const Row rows[] = {{3100, 100, 250, 1000, 1000}, {100, 3, 8, 32, 33}, {250, 8, 20, 80, 82},
                        {1000, 32, 80, 322, 324}, {3600000, 116129, 290322, 1161290, 1161291}};
    for (const Row& row : rows) {
        Cadence c = CadenceFor(row.interval);
        EXPECT_EQ(c.beforeDrain, row.before) << row.interval;
        EXPECT_EQ(c.drainLimit, row.drain) << row.interval;
        EXPECT_EQ(c.checkpoint[0], row.first) << row.interval;
        EXPECT_EQ(c.checkpoint[1], row.first) << row.interval;
        EXPECT_EQ(c.checkpoint[2], row.last) << row.interval;
        EXPECT_EQ(c.beforeDrain + c.checkpoint[0] + c.checkpoint[1] + c.checkpoint[2], row.interval);
    }
}

class OwnGroup : public testing::Test {
protected:
    void SetUp() override
    {
        fake::Reset();
        fake::SetHostName("probehost");
        fake::AddHost("probehost", {"198.18.0.1"});
        settings = ProbeDefaults();
        settings.traffic.group = "239.1.2.3";
        settings.traffic.port = 5000;
        settings.traffic.ttl = 1;
        settings.traffic.payload = "tick";
        settings.interval = 1000;
        settings.escapeControls = true;
        settings.listenFirst = true;
        // Past the listening cycle's three checkpoints.
        fake::KeyAt(4);
    }

    ProbeSettings settings;
};

const std::string kStart = "Using UDP port 5000, press any key to exit\r\n"
                           "Attempting to join multicast group 239.1.2.3... done\r\n\r\n"
                           "Listening to group 239.1.2.3 for one cycle before sending\r\n";

TEST_F(OwnGroup, QuietGroupIsGreetedWithTheUsersValuesAndCadence)
{
    fake::QueueDatagram("198.18.0.2", "tick");

    EXPECT_EQ(RunProbe(settings), 0);

    EXPECT_EQ(fake::Console(), kStart + "Received packet from 198.18.0.2: \"tick\"\r\n"
                                        "Multicast sent to group 239.1.2.3\r\n"
                                        "No packets received\r\n");
    const std::vector<std::string> expected = {"bind 198.18.0.1:5000 16", "setsockopt 0 33 01",
                                               "sleep 322", "sleep 322", "sleep 324", "sleep 32",
                                               "sendto 239.1.2.3:5000 16 0 tick", "sleep 32", "sleep 322"};
    std::vector<std::string> seen;
    for (const std::string& call : fake::Calls()) {
        if (call.rfind("bind", 0) == 0 || call.rfind("setsockopt 0 33", 0) == 0 || call.rfind("sleep", 0) == 0 ||
            call.rfind("sendto", 0) == 0)
            seen.push_back(call);
    }
    EXPECT_EQ(seen, expected);
}

TEST_F(OwnGroup, BusyGroupIsNotSentIntoAndItsSendersAreNamed)
{
    fake::QueueDatagram("198.18.0.7", "quote\r\n");
    fake::QueueDatagram("198.18.0.2", "tick");
    fake::QueueDatagram("198.18.0.7", "quote");
    fake::QueueDatagram("198.18.0.8", "tock");

    EXPECT_EQ(RunProbe(settings), EXIT_GROUP_BUSY);

    EXPECT_EQ(fake::Console(),
              kStart + "Received packet from 198.18.0.7: \"quote\\r\\n\"\r\n"
                       "Received packet from 198.18.0.2: \"tick\"\r\n"
                       "Received packet from 198.18.0.7: \"quote\"\r\n"
                       "Received packet from 198.18.0.8: \"tock\"\r\n"
                       "Other sender in group 239.1.2.3: 198.18.0.7\r\n"
                       "Other sender in group 239.1.2.3: 198.18.0.8\r\n"
                       "Group 239.1.2.3 already carries traffic: not sending without --busy-ok\r\n");
    EXPECT_TRUE(fake::CallsStartingWith("sendto").empty());
    EXPECT_EQ(fake::CallsStartingWith("closesocket").size(), 1u);
}

TEST_F(OwnGroup, BusyOkSendsAllTheSameAndManySendersAreCounted)
{
    for (int i = 0; i < SENDERS_KEPT + 2; ++i)
        fake::QueueDatagram("198.18.1." + std::to_string(i), "feed");
    settings.busyOk = true;

    EXPECT_EQ(RunProbe(settings), 0);

    const std::string& console = fake::Console();
    EXPECT_NE(console.find("Other sender in group 239.1.2.3: 198.18.1.15\r\n"
                           "Other senders in group 239.1.2.3: more than 16\r\n"
                           "Group 239.1.2.3 already carries traffic: sending all the same (--busy-ok)\r\n"
                           "Multicast sent to group 239.1.2.3\r\n"),
              std::string::npos)
        << console;
    EXPECT_EQ(console.find("198.18.1.16\r\n"), std::string::npos);
    EXPECT_EQ(fake::CallsStartingWith("sendto").size(), 1u);
}

class Ipv6Group : public OwnGroup {
protected:
    void SetUp() override
    {
        OwnGroup::SetUp();
        settings.traffic.group = "ff15::4242";
        settings.traffic.family = &Ipv6Family();
        settings.traffic.interfaceIndex = 7;
    }
};

const std::string kStart6 = "Using UDP port 5000, press any key to exit\r\n"
                            "Attempting to join multicast group ff15::4242... done\r\n\r\n"
                            "Listening to group ff15::4242 for one cycle before sending\r\n";

TEST_F(Ipv6Group, BoundToTheWildcardJoinedOnTheIndexAndSendersShownCompressed)
{
    fake::QueueDatagram("2001:db8:0:0:0:0:0:2", "tick");
    fake::QueueDatagram("fe80::1", "feed");
    settings.busyOk = true;

    EXPECT_EQ(RunProbe(settings), 0);

    EXPECT_EQ(fake::Console(), kStart6 + "Received packet from 2001:db8::2: \"tick\"\r\n"
                                         "Received packet from fe80::1: \"feed\"\r\n"
                                         "Other sender in group ff15::4242: fe80::1\r\n"
                                         "Group ff15::4242 already carries traffic: sending all the same (--busy-ok)\r\n"
                                         "Multicast sent to group ff15::4242\r\n"
                                         "No packets received\r\n");
    // The hop limit as an int, the membership of ff15::4242 on index 7, and
    // that index for what is sent.
    const std::vector<std::string> expected = {
        "socket 10 2 17",
        "bind [::]:5000 28",
        "setsockopt 41 18 01 00 00 00",
        "setsockopt 41 20 ff 15 00 00 00 00 00 00 00 00 00 00 00 00 42 42 07 00 00 00",
        "setsockopt 41 17 07 00 00 00",
        "sendto [ff15::4242%7]:5000 28 0 tick"};
    std::vector<std::string> seen;
    for (const std::string& call : fake::Calls()) {
        if (call.rfind("socket", 0) == 0 || call.rfind("bind", 0) == 0 || call.rfind("setsockopt 41", 0) == 0 ||
            call.rfind("sendto", 0) == 0)
            seen.push_back(call);
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(fake::CallsStartingWith("recvfrom 99 28").size(), 2u);
}

// A join of (S, G) that the system refuses is reported and stays refused:
// no join of the whole group takes its place, which would let in every
// sender the user left out.
TEST_F(OwnGroup, SourceJoinsEachReportedAndAFailureNeverWidened)
{
    const char* sources[] = {"198.18.0.2", "198.18.0.3"};
    settings.traffic.group = "232.1.1.1";
    settings.traffic.family = &Ipv4SourceFamily();
    settings.traffic.sources = sources;
    settings.traffic.sourceCount = 2;
    fake::SetErrorText(10022, "Invalid argument\r\n");
    // The second source's membership, after the receive queue's size and the
    // first source's TTL, membership and interface, and its own TTL.
    fake::Fail("setsockopt", 10022, 6);

    EXPECT_EQ(RunProbe(settings), 0);

    EXPECT_EQ(fake::Console().substr(0, fake::Console().find("Listening")),
              "Using UDP port 5000, press any key to exit\r\n"
              "Attempting to join multicast group 232.1.1.1 from source 198.18.0.2... done\r\n"
              "Attempting to join multicast group 232.1.1.1 from source 198.18.0.3... "
              "Failed to add multicast membership\r\nWSAGetLastError 10022: Invalid argument\r\nFAILED\r\n");
    // Winsock's ip_mreq_source: the group, the source, then the interface.
    std::vector<std::string> memberships = fake::CallsStartingWith("setsockopt 0 39");
    ASSERT_EQ(memberships.size(), 2u);
    EXPECT_EQ(memberships[0], "setsockopt 0 39 e8 01 01 01 c6 12 00 02 c6 12 00 01");
    EXPECT_TRUE(fake::CallsStartingWith("setsockopt 0 35").empty());
}

TEST_F(Ipv6Group, SourceJoinIsMcastJoinSourceGroupOnTheIndex)
{
    const char* sources[] = {"2001:db8::2"};
    settings.traffic.group = "ff35::1";
    settings.traffic.sources = sources;
    settings.traffic.sourceCount = 1;

    EXPECT_EQ(RunProbe(settings), 0);

    EXPECT_EQ(fake::Console().substr(0, fake::Console().find("Listening")),
              "Using UDP port 5000, press any key to exit\r\n"
              "Attempting to join multicast group ff35::1 from source 2001:db8::2... done\r\n\r\n");
    std::vector<std::string> joins = fake::CallsStartingWith("setsockopt 41 46 ");
    ASSERT_EQ(joins.size(), 1u);
    // The index, then two socket addresses of 128 bytes each, from byte 8.
    std::string bytes = joins[0].substr(strlen("setsockopt 41 46 "));
    EXPECT_EQ(bytes.size(), 264u * 3 - 1);
    EXPECT_EQ(bytes.substr(0, 12), "07 00 00 00 ");
    EXPECT_EQ(bytes.substr(8 * 3, 8 * 3), "0a 00 00 00 00 00 00 00 ");
    EXPECT_EQ(bytes.substr(16 * 3, 2 * 3), "ff 35 ");
    EXPECT_EQ(bytes.substr(136 * 3, 2 * 3), "0a 00 ");
    EXPECT_EQ(bytes.substr(144 * 3, 4 * 3), "20 01 0d b8 ");
    EXPECT_TRUE(fake::CallsStartingWith("setsockopt 41 20").empty());
}

// Each step of an IPv6 join that fails shows its own line, the report and
// FAILED, and the run still greets the group.
TEST_F(Ipv6Group, EachFailedJoinStepIsReportedAndTheRunGoesOn)
{
    const std::pair<int, std::string> rows[] = {{2, "Failed to set multicast hop limit\r\n"},
                                                {3, "Failed to add multicast membership\r\n"},
                                                {4, "Failed to set multicast interface\r\n"}};
    for (const auto& row : rows) {
        SetUp();
        fake::SetErrorText(10049, "Cannot assign requested address\r\n");
        // The receive queue's size is the first setsockopt.
        fake::Fail("setsockopt", 10049, row.first);
        EXPECT_EQ(RunProbe(settings), 0);
        EXPECT_EQ(fake::Console().substr(0, fake::Console().find("Listening")),
                  "Using UDP port 5000, press any key to exit\r\n"
                  "Attempting to join multicast group ff15::4242... " +
                      row.second + "WSAGetLastError 10049: Cannot assign requested address\r\nFAILED\r\n")
            << row.first;
        EXPECT_EQ(fake::CallsStartingWith("sendto").size(), 1u) << row.first;
    }
}

struct Choice {
    std::vector<const char*> args;
    bool ok;
    unsigned int index;
    const char* error;
};

void PrintTo(const Choice& row, std::ostream* os)
{
    for (const char* arg : row.args)
        *os << arg << ' ';
}

class Interfaces : public testing::TestWithParam<Choice> {};

// The host's own name gives 198.18.0.1, on eth0 (index 3), which holds
// 2001:db8::1 as well; vlan7 (index 9) holds 2001:db8:7::1 alone; the host
// named "lost" gives no address.
TEST_P(Interfaces, ChosenByNameAddressOrTheHostsOwn)
{
    const Choice& row = GetParam();
    fake::Reset();
    fake::SetHostName("probehost");
    fake::AddHost("probehost", {"198.18.0.1"});
    fake::AddInterface("eth0", 3, {"198.18.0.1", "2001:db8::1"});
    fake::AddInterface("vlan7", 9, {"2001:db8:7::1"});
    std::vector<const char*> args = row.args;
    if (!args.empty() && strcmp(args[0], "lost") == 0) {
        fake::SetHostName("lost");
        args.erase(args.begin());
    }
    GroupOptions options;
    char error[200] = "";
    ASSERT_EQ(ParseOptions(static_cast<int>(args.size()), args.data(), &options, error, sizeof error), PARSED_RUN);
    Traffic traffic = ProbeTraffic();
    const char* sources[SOURCES_MAX];
    EXPECT_EQ(ChooseFamily(options, sources, &traffic, error, sizeof error), row.ok);
    if (row.ok)
        EXPECT_EQ(traffic.interfaceIndex, row.index);
    else
        EXPECT_STREQ(error, row.error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Interfaces,
    testing::Values(
        Choice{{"--group", "ff15::1", "--interface", "vlan7"}, true, 9, ""},
        Choice{{"--group", "ff15::1", "--interface", "2001:db8:7::1"}, true, 9, ""},
        Choice{{"--group", "ff15::1", "--interface", "198.18.0.1"}, true, 3, ""},
        Choice{{"--group", "ff15::1"}, true, 3, ""},
        Choice{{"--group", "ff02::1"}, true, 3, ""},
        Choice{{"lost", "--group", "ff15::1"}, true, 0, ""},
        Choice{{"lost", "--group", "ff02::4242"}, false, 0,
               "--group ff02::4242: a link-local group needs --interface (the host's own interface was not found)"},
        Choice{{"lost", "--group", "ff02::4242", "--interface", "eth0"}, true, 3, ""},
        Choice{{"--group", "ff15::1", "--interface", "eth9"}, false, 0, "--interface eth9: no such interface"},
        Choice{{"--group", "ff15::1", "--interface", "2001:db8::99"}, false, 0,
               "--interface 2001:db8::99: no such interface"},
        Choice{{"--group", "239.1.2.3", "--interface", "vlan7"}, false, 0,
               "--interface vlan7: no such interface with an IPv4 address"}),
    [](const testing::TestParamInfo<Choice>& row) { return "case" + std::to_string(row.index); });

TEST_F(OwnGroup, KeyWhileListeningEndsTheRunUnsent)
{
    fake::KeyAt(2);

    EXPECT_EQ(RunProbe(settings), 0);

    EXPECT_EQ(fake::Console(), kStart);
    EXPECT_TRUE(fake::CallsStartingWith("sendto").empty());
}

}  // namespace
