// Ports that cannot make progress must leave the processor alone: a port whose other end went
// away, and a port whose input ring is full while more bytes wait in the device. Both states
// are watched for ~300 ms of real time with the CPU clocks of the process and of the test's
// own thread: the difference is what the dispatcher's threads used.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

#include "serialio/DispatcherHarness.h"

namespace sio {
namespace {

using test::TDispatcherHarness;

double CpuSeconds(clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Processor time of every thread but this one.
double OtherThreadsCpuSeconds() {
    return CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
}

// The share of one processor that the dispatcher's threads used over window_ms while the
// test thread waited (and ran its notifications, of which there should be none).
double CpuShareOver(TDispatcherHarness& h, int window_ms) {
    const auto wallStart = std::chrono::steady_clock::now();
    const double cpuStart = OtherThreadsCpuSeconds();
    h.WaitFor([] { return false; }, static_cast<std::uint32_t>(window_ms));
    const double cpu = OtherThreadsCpuSeconds() - cpuStart;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    return cpu / wall;
}

TEST(PosixDispatcherIdle, AHungUpPortStaysOpenQuietAndClosable) {
    TDispatcherHarness h;
    ASSERT_EQ(h.Open(), 0);
    h.Line.Send("hi");
    ASSERT_TRUE(h.WaitFor([&] { return h.Received == "hi"; }));

    h.Line.CloseMaster();  // the unit goes away
    ASSERT_TRUE(h.WaitFor([&] { return h.D.DeviceHungUp(); }));
    const std::size_t notes = h.Notes.size();
    EXPECT_LT(CpuShareOver(h, 300), 0.10);
    EXPECT_TRUE(h.D.DispatcherRunning());
    EXPECT_EQ(h.D.LiveThreadCount(), 3);
    EXPECT_GE(h.D.DeviceHandle(), 0);  // still open
    EXPECT_EQ(h.Notes.size(), notes);  // nothing more is received

    // A write is taken and then dropped by the writing thread: the device refuses it.
    EXPECT_EQ(h.D.PutString("ATZ\r"), 0);
    EXPECT_TRUE(h.WaitFor([&] { return h.D.OutBuffUsed() == 0; }));
    EXPECT_LT(CpuShareOver(h, 300), 0.10);

    h.D.DonePort();
    EXPECT_EQ(h.D.LiveThreadCount(), 0);
    EXPECT_EQ(h.D.DeviceHandle(), -1);
    EXPECT_FALSE(h.D.RingsAllocated());
}

TEST(PosixDispatcherIdle, AFullInputRingDoesNotMakeTheThreadsSpin) {
    TDispatcherHarness h;
    ASSERT_EQ(h.Open(), 0);
    h.D.ChangeLengthTrigger(0);  // nobody reads
    std::string sent;
    for (int i = 0; sent.size() < InputRingSize + 2000; ++i) sent += std::to_string(i) + ",";
    h.Line.Send(sent);
    ASSERT_TRUE(h.WaitFor([&] { return h.D.InputFull(); }));
    EXPECT_LT(CpuShareOver(h, 300), 0.10);

    // Room again: the rest is taken on a later pass.
    std::string got(InputRingSize, '\0');
    ASSERT_EQ(h.D.GetBlock(got.data(), InputRingSize), static_cast<int>(InputRingSize));
    ASSERT_TRUE(h.WaitFor([&] { return h.D.InBuffUsed() == sent.size() - InputRingSize; }));
    std::string rest(sent.size() - InputRingSize, '\0');
    ASSERT_EQ(h.D.GetBlock(rest.data(), static_cast<std::uint32_t>(rest.size())), static_cast<int>(rest.size()));
    EXPECT_EQ(got + rest, sent);

    // And new bytes are waited for on the device again.
    h.Line.Send("more");
    EXPECT_TRUE(h.WaitFor([&] { return h.D.InBuffUsed() == 4; }));
}

}  // namespace
}  // namespace sio
