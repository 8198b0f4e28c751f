// When the layer forces a receive queue past the system's cap, a row for each
// answer Linux gives to SO_RCVBUF: doubled, capped, floored, or refused sizes.
#include <gtest/gtest.h>

#include <climits>

#include "receive_queue.h"

namespace {

constexpr int kAsked = 4096 * 1024;

struct Row {
    const char* what;
    int asked;
    int granted;
    bool force;
};

void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.what;
}

class QueuePolicy : public testing::TestWithParam<Row> {};

TEST_P(QueuePolicy, ForcesOnlyACappedQueue)
{
    EXPECT_EQ(wsock::QueueCapped(GetParam().asked, GetParam().granted), GetParam().force);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, QueuePolicy,
    testing::Values(Row{"doubled", kAsked, 2 * kAsked, false},
                    Row{"doubled past the size asked", kAsked, 2 * kAsked + 1, false},
                    // rmem_max at the usual 212,992, doubled.
                    Row{"capped", kAsked, 2 * 212992, true},
                    Row{"capped a byte short", kAsked, 2 * kAsked - 1, true},
                    Row{"read back as asked, undoubled", kAsked, kAsked, true},
                    Row{"tiny, raised to the floor", 1, 2304, false},
                    Row{"zero", 0, 2304, false},
                    Row{"negative", -1, 2 * 212992, false},
                    Row{"too large to double", INT_MAX / 2 + 1, 2 * 212992, false},
                    Row{"the largest that doubles", INT_MAX / 2, 2 * 212992, true}),
    [](const testing::TestParamInfo<Row>& row) {
        std::string name;
        for (const char* c = row.param.what; *c; ++c)
            name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

}  // namespace
