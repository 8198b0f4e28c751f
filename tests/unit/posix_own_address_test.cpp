// Which addresses answer the host's own name, a row for each step of the
// policy: the hosts file's own addresses, the route, the interfaces with
// and without carrier, and loopback last.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "own_address.h"

namespace {

// Turns each table row into the facts that wsock::OwnAddresses decides from and compares the
// addresses it writes, in order. The rows go from the first step of the policy to the last resort.
// Several also fill in facts for later steps, so a step taken out of turn gives a wrong address.
struct Row {
    const char* what;
    std::vector<const char*> listed;  // hosts-file addresses; a '*' after one: this host holds it
    const char* route;                // or nullptr
    const char* carrier;              // or nullptr
    const char* noCarrier;            // or nullptr
    std::vector<const char*> own;
};

void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.what;
}

std::uint32_t Address(std::string text)
{
    // The mark must go before parsing, since inet_addr rejects text with a '*' at its end.
    if (!text.empty() && text.back() == '*')
        text.pop_back();
    return inet_addr(text.c_str());
}

class OwnAddressPolicy : public testing::TestWithParam<Row> {};

TEST_P(OwnAddressPolicy, TakesTheFirstStepThatGivesAnAddress)
{
    const Row& row = GetParam();
    std::vector<std::uint32_t> listed;
    // A plain array because std::vector<bool> cannot hand out a bool pointer. It limits a row to
    // 16 listed addresses.
    bool held[16] = {};
    for (const char* text : row.listed) {
        // Runs before the push_back, while the size is still the index of the address about to be
        // added; this keeps both lists in step.
        held[listed.size()] = std::string(text).back() == '*';
        listed.push_back(Address(text));
    }
    wsock::OwnFacts facts;
    // Taken only after the loop, as push_back may move the vector's storage and leave an earlier
    // pointer dangling.
    facts.listed = listed.data();
    facts.held = held;
    facts.count = listed.size();
    // The assignment inside the condition is meant: it records whether the fact exists, and the
    // address is parsed only then, since a std::string must not be built from a null pointer.
    if ((facts.routed = row.route != nullptr))
        facts.route = Address(row.route);
    if ((facts.carrier = row.carrier != nullptr))
        facts.withCarrier = Address(row.carrier);
    if ((facts.noCarrier = row.noCarrier != nullptr))
        facts.withoutCarrier = Address(row.noCarrier);

    // Room for four, so no row may expect more.
    std::uint32_t out[4];
    size_t count = wsock::OwnAddresses(facts, out, 4);
    std::vector<std::uint32_t> want;
    for (const char* text : row.own)
        want.push_back(Address(text));
    EXPECT_EQ(std::vector<std::uint32_t>(out, out + count), want);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, OwnAddressPolicy,
    testing::Values(
        Row{"the hosts file's own addresses, in order, each once, loopback left out",
            {"127.0.1.1*", "198.18.1.1*", "198.18.0.1*", "198.18.1.1*"}, "198.18.0.1", "198.18.0.1", nullptr,
            {"198.18.1.1", "198.18.0.1"}},
        Row{"an address the host no longer holds (an old lease) does not count",
            {"10.9.9.9", "198.18.0.7*"}, "198.18.0.1", nullptr, nullptr, {"198.18.0.7"}},
        Row{"only Debian's loopback line: the route's address",
            {"127.0.1.1*"}, "198.18.0.1", "198.18.2.2", nullptr, {"198.18.0.1"}},
        Row{"in no hosts file: the route's address", {}, "198.18.0.1", "198.18.2.2", nullptr, {"198.18.0.1"}},
        Row{"no route: the first interface with carrier", {}, nullptr, "198.18.2.2", "198.18.3.3", {"198.18.2.2"}},
        Row{"no carrier anywhere: one without", {}, nullptr, nullptr, "198.18.3.3", {"198.18.3.3"}},
        Row{"nothing else: the hosts file's loopback", {"127.0.1.1*"}, nullptr, nullptr, nullptr, {"127.0.1.1"}},
        Row{"nothing at all: 127.0.0.1", {}, nullptr, nullptr, nullptr, {"127.0.0.1"}}));

// Three addresses qualify but the output holds two: the count must be 2, the first two are kept in
// order, and nothing may be written past the end.
TEST(OwnAddressPolicy, TakesNoMoreThanItHasRoomFor)
{
    std::uint32_t listed[3] = {Address("198.18.0.1"), Address("198.18.0.2"), Address("198.18.0.3")};
    bool held[3] = {true, true, true};
    wsock::OwnFacts facts;
    facts.listed = listed;
    facts.held = held;
    facts.count = 3;
    std::uint32_t out[2];
    EXPECT_EQ(wsock::OwnAddresses(facts, out, 2), 2u);
    EXPECT_EQ(out[1], listed[1]);
}

}  // namespace
