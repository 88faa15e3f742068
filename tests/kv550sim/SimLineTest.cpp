// The simulated line's timing, with time moved by hand.
#include "tools/kv550sim/SimLine.h"

#include <gtest/gtest.h>

#include <string>

namespace crvu::sim {
namespace {

using std::chrono::milliseconds;

struct Quiet : LineListener {
    int images = 0;
    void ImageComplete(const ReceivedImage&) override { ++images; }
};

SimTime Ms(long long ms) { return milliseconds(ms); }

std::string TakeAt(SimLine& line, SimTime now) {
    std::string out;
    line.TakeDue(now, out);
    return out;
}

TEST(SimLine, UnpacedWithoutDelayAnswersAtOnce) {
    Quiet listener;
    SimLine line(UnitSettings{}, LineSettings{}, listener);
    EXPECT_FALSE(line.NextDue());
    line.Received("D000000\r", Ms(5));
    EXPECT_EQ(line.NextDue(), Ms(5));
    EXPECT_EQ(TakeAt(line, Ms(5)), "OK");
    EXPECT_FALSE(line.NextDue());
    EXPECT_EQ(listener.images, 1);
}

TEST(SimLine, ReplyDelayCountsFromTheLineEnd) {
    Quiet listener;
    SimLine line(UnitSettings{}, LineSettings{0, milliseconds(200)}, listener);
    line.Received("D000", Ms(0));
    line.Received("000\r", Ms(50));
    EXPECT_EQ(line.NextDue(), Ms(250));
    EXPECT_EQ(TakeAt(line, Ms(249)), "");
    EXPECT_EQ(TakeAt(line, Ms(250)), "OK");
}

TEST(SimLine, PacesBothWaysAtTenBitsAByte) {
    Quiet listener;
    // 1000 baud: 10 ms a byte.
    SimLine line(UnitSettings{}, LineSettings{1000, milliseconds(5)}, listener);
    EXPECT_EQ(line.ByteTime(), Ms(10));
    // 8 bytes arriving at once take 80 ms on the wire; the answer starts 5 ms after and
    // each byte of it has arrived 10 ms after the one before.
    line.Received("D000000\r", Ms(0));
    EXPECT_EQ(line.NextDue(), Ms(95));
    EXPECT_EQ(TakeAt(line, Ms(94)), "");
    EXPECT_EQ(TakeAt(line, Ms(95)), "O");
    EXPECT_EQ(line.NextDue(), Ms(105));
    EXPECT_EQ(TakeAt(line, Ms(200)), "K");

    // Bytes read later than the wire could bring them start from when they were read;
    // bytes read while earlier ones are still on the wire queue behind them.
    line.Received("D0000", Ms(1000));
    line.Received("00\r", Ms(1001));
    EXPECT_EQ(line.NextDue(), Ms(1000 + 80 + 5 + 10));
}

TEST(SimLine, AnswersLeaveInOrderWhenTheyOverlap) {
    Quiet listener;
    SimLine line(UnitSettings{}, LineSettings{1000, milliseconds(0)}, listener);
    // Two commands back to back: the second answer waits for the first to leave.
    line.Received("X\rY\r", Ms(0));  // refused: "ERR" after 20 ms, then "ERR" after 40 ms
    std::string out;
    for (int ms = 0; ms <= 100; ++ms) line.TakeDue(Ms(ms), out);
    EXPECT_EQ(out, "ERRERR");
    EXPECT_FALSE(line.NextDue());
}

TEST(SimLine, HangUpComesAfterWhatWasSentBeforeIt) {
    Quiet listener;
    UnitSettings unit;
    unit.hangUp = {0, 1};
    SimLine line(unit, LineSettings{1000, milliseconds(0)}, listener);
    line.Received("D000010\r", Ms(0));  // "OK" due at 90 and 100 ms
    line.Received(":\r", Ms(1));         // hang-up at its wire end, 100 ms
    line.Received("D000000\r", Ms(2));   // the unit has gone: ignored
    EXPECT_FALSE(line.HangUpDue(Ms(100))) << "bytes before the hang-up are still to go";
    EXPECT_EQ(TakeAt(line, Ms(100)), "OK");
    EXPECT_TRUE(line.HangUpDue(Ms(100)));
    EXPECT_EQ(listener.images, 0);

    line.Reconnected();
    EXPECT_FALSE(line.HangUpDue(Ms(200)));
    EXPECT_FALSE(line.NextDue());
    line.Received("D000000\r", Ms(300));
    EXPECT_EQ(TakeAt(line, Ms(400)), "OK");
    EXPECT_EQ(listener.images, 1);
}

}  // namespace
}  // namespace crvu::sim
