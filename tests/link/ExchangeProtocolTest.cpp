/*
 * Checks the text of the length command and the fixed time-out and retry constants of the exchange
 * protocol.
 */
#include "link/ExchangeProtocol.h"

#include <gtest/gtest.h>

namespace crvu {
namespace {

TEST(LengthCommandTest, UpperCaseHexOfAtLeastSixDigitsThenCr) {
    // A length takes as many digits as it needs: 16777216 is 0x1000000, so it gets seven digits
    // rather than a wrapped six.
    const struct {
        std::uint64_t length;
        const char* command;
    } cases[] = {
        {0, "D000000\r"},
        {40, "D000028\r"},
        {1234, "D0004D2\r"},
        {0xABCDEF, "DABCDEF\r"},
        {16777215, "DFFFFFF\r"},
        {16777216, "D1000000\r"},
        {0x123456789ull, "D123456789\r"},
    };
    for (const auto& c : cases) EXPECT_EQ(LengthCommand(c.length), c.command) << c.length;
}

TEST(ExchangeProtocolTest, TheAnswerTimeOutIsFiftyFourTicks) {
    EXPECT_EQ(kAnswerTimeoutTicks, 54);
    EXPECT_EQ(kAnswerTimeoutMs, 2970);
    EXPECT_EQ(kSendsPerText, 3);
}

}  // namespace
}  // namespace crvu
