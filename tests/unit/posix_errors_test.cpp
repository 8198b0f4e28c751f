// The POSIX layer's error numbers and texts, tested as they are: errno in,
// the Winsock number and the system's text out.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "layer.h"
#include "wsock.h"

namespace {

struct Translation {
    int errnum;
    int code;
    const char* text;
};

void PrintTo(const Translation& row, std::ostream* os)
{
    *os << "errno " << row.errnum << " as " << row.code;
}

class ErrorTable : public testing::TestWithParam<Translation> {};

TEST_P(ErrorTable, KeepsTheWinsockNumberAndGivesTheSystemText)
{
    errno = GetParam().errnum;
    EXPECT_EQ(wsock::RecordSocketError(), wsock::SOCKET_ERROR);
    // What happens between the failing call and the report leaves it alone.
    errno = ENOENT;
    EXPECT_EQ(wsock::WSAGetLastError(), GetParam().code);

    char* text = nullptr;
    wsock::DWORD length = wsock::FormatMessageA(
        wsock::FORMAT_MESSAGE_FROM_SYSTEM | wsock::FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr,
        static_cast<wsock::DWORD>(GetParam().code), 0, reinterpret_cast<wsock::LPSTR>(&text), 0, nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), GetParam().text);
    EXPECT_EQ(length, std::string(GetParam().text).size());
    wsock::LocalFree(text);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ErrorTable,
    testing::Values(Translation{EADDRINUSE, 10048, "Address already in use\r\n"},
                    Translation{EACCES, 10013, "Permission denied\r\n"},
                    Translation{EPERM, 10013, "Permission denied\r\n"},
                    Translation{ENOBUFS, 10055, "No buffer space available\r\n"},
                    Translation{ENETUNREACH, 10051, "Network is unreachable\r\n"},
                    Translation{EHOSTUNREACH, 10065, "No route to host\r\n"},
                    // Linux's own numbers take the closest Winsock one, and
                    // its text.
                    Translation{ENODEV, 10049, "Cannot assign requested address\r\n"},
                    Translation{ENOMEM, 10055, "No buffer space available\r\n"},
                    Translation{ENFILE, 10024, "Too many open files\r\n"},
                    Translation{EPIPE, 10058, "Cannot send after transport endpoint shutdown\r\n"},
                    Translation{ENOKEY, 10065, "No route to host\r\n"}));

TEST(ErrorTable, AnErrnoWithNothingCloseIsKeptAsItIs)
{
    errno = EKEYREVOKED;
    wsock::RecordSocketError();
    EXPECT_EQ(wsock::WSAGetLastError(), EKEYREVOKED);
}

// Codes the table does not hold have no text, on every C library: the
// report is the bare number, as on Windows for a code without a text.
TEST(ErrorText, CodesWithoutTextGiveNone)
{
    for (int code : {10067, 10091, 123456, EKEYREVOKED}) {
        char* text = nullptr;
        EXPECT_EQ(wsock::FormatMessageA(wsock::FORMAT_MESSAGE_FROM_SYSTEM | wsock::FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                        nullptr, static_cast<wsock::DWORD>(code), 0,
                                        reinterpret_cast<wsock::LPSTR>(&text), 0, nullptr),
                  0u)
            << code;
        EXPECT_EQ(text, nullptr);
    }
}

}  // namespace
