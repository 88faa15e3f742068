// The dispatcher core against a scripted device: open and close, line and modem, the rings.
#include "serial/SioDispatch.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "serial/ScriptedDispatcher.h"

namespace sio {
namespace {

using test::TRecordingSink;
using test::TScriptedDispatcher;

class DispatcherTest : public ::testing::Test {
protected:
    // The sink is attached after the open, so it holds only what each test does afterwards.
    void SetUp() override {
        ASSERT_EQ(D.Open(), 0);
        D.SetLogSink(&Sink);
    }
    std::string ReadAll() {
        std::string out;
        std::uint8_t c;
        while (D.GetChar(c) == 0) out.push_back(static_cast<char>(c));
        return out;
    }

    // Declared before D, so the manual clock is in place for D's whole life, from construction to
    // destruction.
    TSioManualClock Clock{55 * 1000};
    TSioClockOverride Override{Clock};
    TRecordingSink Sink;
    TScriptedDispatcher D;
};

// ---- Opening and closing -----------------------------------------------------------------

TEST(DispatcherOpen, IsRefusedWhileAThreadOfThePreviousRunLives) {
    // A lingering thread count alone makes Open refuse: no handle, no rings, no start. Once the
    // count drops to zero, Open succeeds and starts again.
    TScriptedDispatcher d;
    ASSERT_EQ(d.Open(), 0);
    d.DonePort();
    // A dispatching thread that a stop gave up on (its handler did not return) still counts.
    d.LiveThreadCount_.store(1);
    EXPECT_TRUE(d.RunStillEnding());
    EXPECT_EQ(d.Open(), ecAlreadyOpen);
    EXPECT_EQ(d.DeviceHandle(), -1);
    EXPECT_EQ(d.StartCalls, 1);
    EXPECT_FALSE(d.RingsAllocated());
    d.LiveThreadCount_.store(0);
    EXPECT_EQ(d.Open(), 0);
    EXPECT_EQ(d.StartCalls, 2);
}

// A device layer that forgets to close its port before it goes.
class TForgetfulDispatcher final : public TSioBaseDispatcher {
public:
    int EscapeComFunction(int) override { return 0; }
    int FlushCom(int) override { return 0; }
    int GetComError(TDeviceStatus&) override { return 0; }
    int GetComEventMask(int) override { return 0; }
    int GetComState(TLineSettings&) override { return 0; }
    int ReadCom(std::uint8_t*, int) override { return 0; }
    int SetComState(const TLineSettings&) override { return 0; }
    int WriteCom(const std::uint8_t*, int count) override { return count; }
    bool WaitComEvent(std::uint32_t&, void*) override { return false; }
    bool SetupCom(std::uint32_t, std::uint32_t) override { return true; }
    void StartDispatcher() override {}
    void StopDispatcher() override {}
    int OpenCom(const std::string&, std::uint32_t, std::uint32_t) override { return 4; }
    int CloseCom() override { return 0; }
    int ProcessCommunications() override { return 0; }
    std::uint8_t GetComModemLines() override { return 0; }
    int SetComBreak(bool) override { return 0; }
};

TEST(DispatcherDeathTest, DestroyingOneWithItsPortOpenAborts) {
    // The threadsafe style runs the child in a fresh process. There, a dispatcher destroyed with
    // its port open must abort with a message naming its device.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            TForgetfulDispatcher d;
            d.SetDeviceName("COM9");
            d.InitPort("COM9", 19200, 0, 8, 1, 4096, 4096, 0);
        },
        "dispatcher of COM9 destroyed with its port open");
    // Closed as it should be, it goes quietly.
    TForgetfulDispatcher d;
    // OpenCom's result of 4 is not negative, so this open succeeds; DonePort then closes the port
    // before destruction.
    ASSERT_EQ(d.InitPort("COM9", 19200, 0, 8, 1, 4096, 4096, 0), 0);
    d.DonePort();
}

TEST(DispatcherOpen, IsRefusedWhileAnOpenPortIsStillOpen) {
    TScriptedDispatcher d;
    ASSERT_EQ(d.Open(), 0);
    EXPECT_EQ(d.Open(), ecAlreadyOpen);
    EXPECT_EQ(d.StartCalls, 1);
}

// The device starts at 115200 and the open asks for 9600, so the settings must be applied. Only
// ipAssertDtr is given, so DTR control is 1 and RTS control is 0. The input ring keeps its fixed
// InputRingSize, while BufferSizes reports the sizes requested.
TEST(DispatcherOpen, OpensWithTheLineSettingsAndStartsTheThreads) {
    TSioManualClock clock;
    TSioClockOverride override(clock);
    TScriptedDispatcher d;
    d.Device.BaudRate = 115200;
    ASSERT_EQ(d.InitPort("COM3", 9600, 2, 7, 2, 1024, 512, ipAssertDtr), 0);
    EXPECT_TRUE(d.RingsAllocated());
    EXPECT_EQ(d.DeviceHandle(), 3);
    EXPECT_EQ(d.StartCalls, 1);
    EXPECT_EQ(d.Device.BaudRate, 9600u);
    EXPECT_EQ(d.Device.Parity, 2);
    EXPECT_EQ(d.Device.ByteSize, 7);
    EXPECT_EQ(d.Device.StopBits, 2);
    EXPECT_EQ(d.Device.DtrControl, 1);  // the levels asked for at open
    EXPECT_EQ(d.Device.RtsControl, 0);
    EXPECT_EQ(d.CurrentBaud(), 9600u);
    std::uint32_t in = 0, out = 0;
    d.BufferSizes(in, out);
    EXPECT_EQ(in, 1024u);
    EXPECT_EQ(out, 512u);
    EXPECT_EQ(d.OutBuffFree(), 512u);
    EXPECT_EQ(d.InBuffFree(), InputRingSize);
    EXPECT_EQ(d.InitPort("COM3", 9600, 0, 8, 1, 1024, 512, 0), ecAlreadyOpen);
}

// With both lines under hardware flow control, no escape is issued at open or by SetDtr and
// SetRts. Those calls return 1 instead of 0.
TEST(DispatcherOpen, LinesUnderFlowControlAreLeftToTheDevice) {
    TSioManualClock clock;
    TSioClockOverride override(clock);
    TScriptedDispatcher d;
    ASSERT_EQ(d.Open(19200, 0, 8, 1, 4096, ipHwfUseDtr | ipHwfUseRts | ipAssertDtr), 0);
    EXPECT_TRUE(d.Escapes.empty());
    EXPECT_EQ(d.SetDtr(false), 1);
    EXPECT_EQ(d.SetRts(true), 1);
    EXPECT_TRUE(d.Escapes.empty());
}

// A negative open result with a last error becomes minus that error (-1 with 2 gives -2). A -8
// result is passed through even with an error set, and -1 without one stays -1. A failure after
// the device opened closes it once, while a negative rate is refused before any open.
TEST(DispatcherOpen, FailuresLeaveItClosedWithTheirCode) {
    struct Case {
        const char* Name;
        int (*Open)(TScriptedDispatcher&);
        int Code;
        int CloseCalls;  // the device is closed again once it was open
    };
    const Case cases[] = {
        {"no such device", [](TScriptedDispatcher& d) { d.OpenResult = -1; d.OpenError = 2; return d.Open(); }, -2, 0},
        {"wait objects", [](TScriptedDispatcher& d) { d.OpenResult = -8; d.OpenError = 2; return d.Open(); }, -8, 0},
        {"no error number", [](TScriptedDispatcher& d) { d.OpenResult = -1; return d.Open(); }, -1, 0},
        {"queue sizes", [](TScriptedDispatcher& d) { d.SetupSucceeds = false; d.SetupError = 12; return d.Open(); }, -12, 1},
        {"line refused", [](TScriptedDispatcher& d) { d.SetComStateResult = -22; return d.Open(9600); }, -22, 1},
        {"four data bits", [](TScriptedDispatcher& d) { return d.Open(9600, 0, 4); }, ecBadArgument, 1},
        {"negative rate", [](TScriptedDispatcher& d) { return d.Open(-9600); }, ecBadArgument, 0},
    };
    // Each case gets a fresh clock and dispatcher, so the counters and handle start clean.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TSioManualClock clock;
        TSioClockOverride override(clock);
        TScriptedDispatcher d;
        EXPECT_EQ(c.Open(d), c.Code);
        EXPECT_EQ(d.CloseCalls, c.CloseCalls);
        EXPECT_FALSE(d.RingsAllocated());
        EXPECT_EQ(d.StartCalls, 0);
        EXPECT_EQ(d.DeviceHandle(), -1);
    }
}

// DonePort flushes output, then input, stops, closes once and frees the rings. Afterwards reads
// find nothing, writes report the port not open, and a second DonePort does nothing.
TEST_F(DispatcherTest, DonePortFlushesClosesAndFrees) {
    D.PutString("pending");
    D.Arrive("unread");
    D.ExtractData();
    D.DonePort();
    EXPECT_EQ(D.Flushes, (std::vector<int>{OutputQueue, InputQueue}));
    EXPECT_EQ(D.CloseCalls, 1);
    EXPECT_EQ(D.StopCalls, 1);
    EXPECT_EQ(D.DeviceHandle(), -1);
    EXPECT_FALSE(D.RingsAllocated());
    std::uint8_t c;
    EXPECT_EQ(D.GetChar(c), ecBufferIsEmpty);
    EXPECT_EQ(D.PutString("late"), ecCommNotOpen);
    D.DonePort();  // a second close finds nothing to do
    EXPECT_EQ(D.CloseCalls, 1);
}

// Dispatchers enter the port list on construction and leave it on destruction. A new one takes the
// first empty index, and lookups can be typed by class.
TEST(PortList, IndicesAreReusedAndLookedUpByClass) {
    auto a = std::make_unique<TScriptedDispatcher>();
    auto b = std::make_unique<TScriptedDispatcher>();
    const std::int32_t ia = a->PortIndex();
    const std::int32_t ib = b->PortIndex();
    EXPECT_NE(ia, ib);
    EXPECT_EQ(GetTComRecPtr(ia), a.get());
    EXPECT_EQ(GetTComRecPtr<TScriptedDispatcher>(ib), b.get());
    EXPECT_EQ(GetTComRecPtr(ia), a.get());  // the remembered answer
    a.reset();
    EXPECT_EQ(GetTComRecPtr(ia), nullptr);
    auto c = std::make_unique<TScriptedDispatcher>();
    EXPECT_EQ(c->PortIndex(), ia);  // the first empty entry
    // PortListEntry reads the list directly, so the list lock is held around it; -1 gives null.
    TPortListLock lock;
    EXPECT_EQ(PortListEntry(ib), b.get());
    EXPECT_EQ(PortListEntry(-1), nullptr);
}

// ---- Reading -----------------------------------------------------------------------------

TEST_F(DispatcherTest, ReadsAndPeeksConsumeOnlyWhenTheyShould) {
    // Peek positions count from 1, so 1 is 'h' and 5 is 'o' in "hello"; 0 is refused and 6 lies
    // past the data. Blocks are all or nothing: asking for 6 of 5 bytes returns empty and takes
    // nothing.
    std::uint8_t c = 0;
    EXPECT_EQ(D.GetChar(c), ecBufferIsEmpty);
    D.Arrive("hello");
    EXPECT_TRUE(D.ExtractData());
    EXPECT_TRUE(D.CharReady());
    EXPECT_EQ(D.PeekChar(c, 1), 0);
    EXPECT_EQ(c, 'h');
    EXPECT_EQ(D.PeekChar(c, 5), 0);
    EXPECT_EQ(c, 'o');
    EXPECT_EQ(D.PeekChar(c, 6), ecBufferIsEmpty);
    EXPECT_EQ(D.PeekChar(c, 0), ecBadArgument);
    char block[8] = {};
    EXPECT_EQ(D.PeekBlock(block, 6), ecBufferIsEmpty);
    EXPECT_EQ(D.PeekBlock(block, 3), 3);
    EXPECT_EQ(std::string(block, 3), "hel");
    EXPECT_EQ(D.InBuffUsed(), 5u);
    EXPECT_EQ(D.GetChar(c), 0);
    EXPECT_EQ(c, 'h');
    EXPECT_EQ(D.GetBlock(block, 5), ecBufferIsEmpty);
    EXPECT_EQ(D.GetBlock(block, 4), 4);
    EXPECT_EQ(std::string(block, 4), "ello");
    EXPECT_FALSE(D.CharReady());
    EXPECT_FALSE(D.ExtractData());  // nothing waiting in the device
}

// The input ring holds 8192 bytes. After 8190 bytes are written and read, "ABCDEF" puts 2 bytes at
// the end and 4 at the start, leaving the head at 4.
TEST_F(DispatcherTest, TheInputRingWrapsAndFills) {
    // Move the ring's positions near its end, then read a block across it.
    D.Arrive(std::string(8190, '.'));
    D.ExtractData();
    std::string skip(8190, 0);
    ASSERT_EQ(D.GetBlock(skip.data(), 8190), 8190);
    D.Arrive("ABCDEF");
    D.ExtractData();
    EXPECT_EQ(D.InHead(), 4u);
    char block[6];
    ASSERT_EQ(D.GetBlock(block, 6), 6);
    EXPECT_EQ(std::string(block, 6), "ABCDEF");

    // Exactly 8192 unread bytes: full, and nothing more is read until a byte is taken.
    std::string bytes(8200, 0);
    std::iota(bytes.begin(), bytes.end(), 0);
    D.Arrive(bytes);
    // 8192 of the 8200 bytes fit, filling the ring; the next extraction still reports true but
    // moves nothing, so 8 remain in the device.
    EXPECT_TRUE(D.ExtractData());
    EXPECT_TRUE(D.InputFull());
    EXPECT_EQ(D.InBuffUsed(), 8192u);
    EXPECT_EQ(D.InBuffFree(), 0u);
    EXPECT_TRUE(D.ExtractData());
    EXPECT_EQ(D.ArrivedCount(), 8u);
    std::uint8_t c;
    ASSERT_EQ(D.GetChar(c), 0);
    // The first byte of the iota sequence is 0; taking it frees one slot, so the next extraction
    // moves exactly one more byte (8 to 7) and the ring is full again.
    EXPECT_EQ(c, 0);
    EXPECT_FALSE(D.InputFull());
    D.ExtractData();
    EXPECT_EQ(D.ArrivedCount(), 7u);
    EXPECT_EQ(D.InBuffUsed(), 8192u);
}

// The flush clears both the ring and the "def" still waiting in the device, through an input-queue
// flush.
TEST_F(DispatcherTest, FlushInBufferDiscardsWhatIsUnread) {
    D.Arrive("abc");
    D.ExtractData();
    D.Arrive("def");
    EXPECT_EQ(D.FlushInBuffer(), 0);
    EXPECT_EQ(D.InBuffUsed(), 0u);
    EXPECT_EQ(D.ArrivedCount(), 0u);
    EXPECT_EQ(D.Flushes.back(), InputQueue);
}

// Each extraction makes one log entry with its count (2) and payload; reads make none. Every byte
// read is traced as 'R' plus the byte, whether by GetChar or GetBlock.
TEST_F(DispatcherTest, ExtractionIsLoggedAndReadsAreTraced) {
    D.Arrive("AT");
    D.ExtractData();
    std::uint8_t c;
    D.GetChar(c);
    char rest;
    D.GetBlock(&rest, 1);
    ASSERT_EQ(Sink.Entries.size(), 1u);
    EXPECT_EQ(Sink.Entries[0], (TRecordingSink::Entry{dtDispatch, dstReadCom, 0, 2, "AT"}));
    EXPECT_EQ(Sink.Trace, std::string("RART"));
}

// ---- Writing -----------------------------------------------------------------------------

TEST(DispatcherWrite, ABlockOfExactlyTheFreeRoomFitsAndOneByteMoreDoesNot) {
    // A 64-byte output ring: 10 bytes are written and 6 drained, leaving 4 used, 60 free and the
    // write position at 10, so 60 more bytes wrap. A 61-byte block is refused whole, and 60 fill
    // the ring exactly.
    TSioManualClock clock;
    TSioClockOverride override(clock);
    TScriptedDispatcher d;
    ASSERT_EQ(d.Open(19200, 0, 8, 1, 64), 0);
    ASSERT_EQ(d.PutString(std::string(10, 'a')), 0);
    d.DrainOutput(6);  // the ring's start moves, so the next block wraps
    EXPECT_EQ(d.OutBuffFree(), 60u);
    EXPECT_EQ(d.PutString(std::string(61, 'b')), ecOutputBufferTooSmall);
    EXPECT_EQ(d.OutBuffUsed(), 4u);
    ASSERT_EQ(d.PutString(std::string(60, 'c')), 0);
    EXPECT_EQ(d.OutBuffUsed(), 64u);
    EXPECT_EQ(d.OutBuffFree(), 0u);
    EXPECT_EQ(d.PutChar('d'), ecOutputBufferTooSmall);
    EXPECT_EQ(d.DrainOutput(), std::string(4, 'a') + std::string(60, 'c'));
}

// An empty write succeeds without a log entry. A real write makes one entry with its count and
// traces each byte as 'T' plus the byte.
TEST_F(DispatcherTest, WritesAreLoggedTracedAndMarkedSent) {
    EXPECT_EQ(D.PutString(""), 0);
    EXPECT_TRUE(Sink.Entries.empty());
    ASSERT_EQ(D.PutString("D1A\r"), 0);
    ASSERT_EQ(Sink.Entries.size(), 1u);
    EXPECT_EQ(Sink.Entries[0], (TRecordingSink::Entry{dtDispatch, dstWriteCom, 0, 4, "D1A\r"}));
    EXPECT_EQ(Sink.Trace, std::string("TDT1TAT\r"));
    EXPECT_EQ(D.DrainOutput(), "D1A\r");
}

// When the device takes nothing, the write fails with ecPutBlockFail and logs an entry of count 0
// with an empty payload, but nothing is traced.
TEST_F(DispatcherTest, ADeviceThatTakesNothingFailsTheWrite) {
    D.RefuseWrites = true;
    EXPECT_EQ(D.PutString("x"), ecPutBlockFail);
    EXPECT_EQ(Sink.Entries.back(), (TRecordingSink::Entry{dtDispatch, dstWriteCom, 0, 0, ""}));
    EXPECT_TRUE(Sink.Trace.empty());
}

// ---- Line settings -----------------------------------------------------------------------

TEST_F(DispatcherTest, SetLineWithTheCurrentValuesChangesNothingAndDoesNotWait) {
    // Output is left queued, so a wait for it to drain would show in the sleep count. Neither the
    // current values nor an all-keep call reaches SetComState or sleeps.
    D.PutString("still going out");
    const auto applied = D.Applied.size();
    const auto sleeps = Clock.SleepCount();
    EXPECT_EQ(D.SetLine(19200, 0, 8, 1), 0);
    EXPECT_EQ(D.SetLine(0, KeepParity, KeepDataBits, KeepStopBits), 0);
    EXPECT_EQ(D.Applied.size(), applied);
    EXPECT_EQ(Clock.SleepCount(), sleeps);
}

// The cases run in order, each starting from the state the previous one left. Stored stop bits are
// 0 for one, 1 for one and a half and 2 for two; with five data bits, a request for two is stored
// as 1.
TEST_F(DispatcherTest, SetLineValues) {
    struct Case {
        std::uint32_t Baud, Parity, DataBits;
        std::int32_t StopBits;
        std::uint32_t WantBaud, WantParity, WantDataBits, WantStop;
    };
    const Case cases[] = {
        {9600, KeepParity, KeepDataBits, KeepStopBits, 9600, 0, 8, 0},  // ChangeBaud keeps the rest
        {0, 2, 7, 2, 9600, 2, 7, 2},
        {0, KeepParity, 5, 2, 9600, 2, 5, 1},             // five data bits: one and a half
        {0, KeepParity, 5, KeepStopBits, 9600, 2, 5, 1},
        {0, 0, 8, 0, 9600, 0, 8, 0},                      // 0 counts as one
        {0, KeepParity, KeepDataBits, 7, 9600, 0, 8, 2},  // above 2 counts as two
    };
    for (const auto& c : cases) {
        EXPECT_EQ(D.SetLine(c.Baud, c.Parity, c.DataBits, c.StopBits), 0);
        EXPECT_EQ(D.Device.BaudRate, c.WantBaud);
        EXPECT_EQ(D.Device.Parity, c.WantParity);
        EXPECT_EQ(D.Device.ByteSize, c.WantDataBits);
        EXPECT_EQ(D.Device.StopBits, c.WantStop);
    }
    EXPECT_EQ(D.SetLine(9600, 6, 8, 1), ecBadArgument);
    EXPECT_EQ(D.SetLine(9600, 0, 10, 1), ecBadArgument);
    std::uint32_t baud, parity, dataBits, stopBits;
    // GetLine turns the stored 2 back into 2 and the stored 0 into 1.
    ASSERT_EQ(D.GetLine(baud, parity, dataBits, stopBits), 0);
    EXPECT_EQ(stopBits, 2u);
    D.SetLine(0, 0, 8, 1);
    ASSERT_EQ(D.GetLine(baud, parity, dataBits, stopBits), 0);
    EXPECT_EQ(stopBits, 1u);
    EXPECT_EQ(D.ChangeBaud(4800), 0);
    EXPECT_EQ(D.CurrentBaud(), 4800u);
}

// There is one sleep of 18 character times, rounded up. At 9600 with 8N1 (10 bits): 180/9600 s =
// 18.75 ms, so 19. At 115200: 1.56, so 2. At 1200 with parity and two stop bits (12 bits):
// 216/1200 s = 180 ms.
TEST(WaitTxSent, SleepsEighteenCharacterTimesAfterTheOutputHasGone) {
    const struct {
        std::int32_t Baud;
        std::uint32_t Parity;
        std::int8_t StopBits;
        std::uint32_t SleepMs;
    } cases[] = {
        {9600, 0, 1, 19}, {115200, 0, 1, 2}, {1200, 2, 2, 180},
        {19200, 0, 1, 10},  // the device's own rate, so nothing was applied at open
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Baud);
        TSioManualClock clock;
        TSioClockOverride override(clock);
        TScriptedDispatcher d;
        ASSERT_EQ(d.Open(c.Baud, c.Parity, 8, c.StopBits), 0);
        const auto before = clock.SleepCount();
        d.WaitTxSent();
        EXPECT_EQ(clock.SleepCount(), before + 1);
        EXPECT_EQ(clock.LastSleepMs(), c.SleepMs);
    }
}

TEST(WaitTxSent, PollsEveryTwoMillisecondsWhileOutputIsWaiting) {
    TSioManualClock clock;
    TSioClockOverride override(clock);
    TScriptedDispatcher d;
    ASSERT_EQ(d.Open(115200), 0);
    d.PutString(std::string(30, 'x'));
    // Trace: the first status poll leaves 20 bytes, then 2 ms of sleep; the second leaves 10, then
    // 2 ms; the third leaves 0, so the wait ends with the 2 ms character time at 115200.
    d.DrainPerStatus = 10;  // the writing thread sends 10 bytes per look at the status
    const auto before = clock.TotalSleptMs();
    d.WaitTxSent();
    EXPECT_EQ(d.OutBuffUsed(), 0u);
    EXPECT_EQ(clock.TotalSleptMs() - before, 2u * 2 + 2);  // two polls, then the character time
}

// ---- Modem and line status ---------------------------------------------------------------

TEST_F(DispatcherTest, ModemStatusKeepsChangeBitsUntilTheyAreRead) {
    // MapEventsToMS sets a change bit for each line that came up. Reading a change bit clears it,
    // and GetModemStatus adds a trailing RI for a seen ring, then clears all change bits.
    D.ModemLines = msCts | msDcd;
    D.MapEventsToMS();
    EXPECT_EQ(D.ModemStatusBits(), msCts | msDcd | msDeltaCts | msDeltaDcd);
    EXPECT_TRUE(D.CheckDeltaCTS());
    EXPECT_FALSE(D.CheckDeltaCTS());  // cleared by the read
    EXPECT_TRUE(D.CheckDeltaDCD());
    EXPECT_TRUE(D.CheckCTS());
    EXPECT_FALSE(D.CheckDSR());
    D.RingSeen.store(true);
    EXPECT_EQ(D.GetModemStatus(), msCts | msDcd | msTrailingRi);
    EXPECT_EQ(D.GetModemStatus(), msCts | msDcd);  // GetModemStatus clears the change bits
}

// Three errors are pending. The first GetLineError reports 2, after which only the break flag
// remains; it is reported as 9, and CheckLineBreak clears it.
TEST_F(DispatcherTest, LineErrorsAreReportedFirstMatchFirst) {
    D.PendingLineErrors = leOverrun | leFraming | leBreak;
    D.RefreshStatus();
    EXPECT_EQ(D.GetLineError(), 2);
    EXPECT_EQ(D.LineErrorFlags(), leBreak);
    EXPECT_EQ(D.GetLineError(), 9);
    EXPECT_TRUE(D.CheckLineBreak());
    EXPECT_FALSE(D.CheckLineBreak());
    EXPECT_EQ(D.GetLineError(), 0);
}

TEST_F(DispatcherTest, ModemLinesAndBreak) {
    D.Escapes.clear();
    // SetModem escapes DTR first, then RTS. When the DTR escape fails, SetModem stops, so the
    // failing calls add only two escapes, one from SetDtr and one from SetModem's DTR.
    EXPECT_EQ(D.SetModem(false, true), 0);
    EXPECT_EQ(D.Escapes, (std::vector<int>{efClrDtr, efSetRts}));
    D.EscapeResult = -1;
    EXPECT_EQ(D.SetDtr(true), ecBadArgument);
    EXPECT_EQ(D.SetModem(true, false), ecBadArgument);
    EXPECT_EQ(D.Escapes.size(), 4u);  // RTS untouched after DTR failed
    D.EscapeResult = 0;

    const auto start = Clock.NowMs();
    // The break is raised and dropped once, and the manual clock advances by more than 165 while
    // it is held.
    EXPECT_EQ(D.SendBreak(4, false), 0);
    EXPECT_EQ(D.Breaks, (std::vector<bool>{true, false}));
    EXPECT_GT(Clock.NowMs() - start, 3u * 55);
    EXPECT_EQ(D.SetBreak(true), 0);
    EXPECT_TRUE(D.Breaks.back());
}

TEST_F(DispatcherTest, Rs485IsRefusedUnlessTheLayerOffersIt) {
    // RS485 is refused unless the layer supports it, while turning it off is always accepted.
    EXPECT_EQ(D.SetRS485Mode(true), ecNotSupported);
    EXPECT_FALSE(D.Rs485Active());
    EXPECT_EQ(D.SetRS485Mode(false), 0);

    D.SupportsRs485 = true;
    D.AutoToggle = false;  // each write must raise RTS itself, which needs the UART's address
    // Without automatic toggling, a write is refused and nothing is queued until a base address is
    // set; each write then raises RTS by escape.
    ASSERT_EQ(D.SetRS485Mode(true), 0);
    EXPECT_EQ(D.PutString("x"), ecBaseAddressNotSet);
    EXPECT_EQ(D.OutBuffUsed(), 0u);
    D.SetBaseAddress(0x3F8);
    D.Escapes.clear();
    EXPECT_EQ(D.PutString("x"), 0);
    EXPECT_EQ(D.Escapes, std::vector<int>{efSetRts});
}

// ---- Flow control ------------------------------------------------------------------------

TEST_F(DispatcherTest, HardwareFlowControl) {
    // Invalid limit pairs are refused without touching the device. An accepted pair stores XoffLim
    // as 4096 minus the first limit and XonLim as the second.
    const auto applied = D.Applied.size();
    EXPECT_EQ(D.HWFlowOptions(100, 200, hfUseRts), ecBadArgument);
    EXPECT_EQ(D.HWFlowOptions(5000, 100, hfUseRts), ecBadArgument);
    EXPECT_EQ(D.Applied.size(), applied);

    // HWFlowState is 1 while off, 2 once enabled and 4 under a CTS hold; SetRts also returns 1
    // while RTS is under flow control.
    EXPECT_EQ(D.HWFlowState(), 1);
    ASSERT_EQ(D.HWFlowOptions(3686, 409, hfUseRts | hfRequireCts), 0);
    EXPECT_EQ(D.Device.RtsControl, 2);
    EXPECT_EQ(D.Device.DtrControl, 1);
    EXPECT_TRUE(D.Device.OutxCtsFlow);
    EXPECT_EQ(D.Device.XoffLim, 4096 - 3686);
    EXPECT_EQ(D.Device.XonLim, 409);
    EXPECT_EQ(D.SetRts(false), 1);
    EXPECT_EQ(D.HWFlowState(), 2);
    D.HoldFlags = hfCtsHold;
    EXPECT_EQ(D.HWFlowState(), 4);
    std::uint32_t hw, sw;
    std::uint8_t xon, xoff;
    ASSERT_EQ(D.GetFlowOptions(hw, sw, xon, xoff), 0);
    EXPECT_EQ(hw, hfUseRts | hfRequireCts);
    EXPECT_EQ(sw, 0u);
}

TEST_F(DispatcherTest, SoftwareFlowControl) {
    // SWFlowState is 1 while off and 2 once enabled. Holding gives 6, having sent XOFF gives 7,
    // and both give 8; disabling returns it to 1.
    EXPECT_EQ(D.SWFlowState(), 1);
    D.SWFlowChars(1, 2);
    ASSERT_EQ(D.SWFlowEnable(3072, 1024, sfReceiveFlow | sfTransmitFlow), 0);
    EXPECT_TRUE(D.Device.InX);
    EXPECT_TRUE(D.Device.OutX);
    EXPECT_EQ(D.Device.XonChar, 17);
    EXPECT_EQ(D.Device.XoffChar, 19);
    EXPECT_EQ(D.SWFlowState(), 2);
    D.HoldFlags = hfXoffHold;
    EXPECT_EQ(D.SWFlowState(), 6);
    D.HoldFlags = hfXoffSent;
    EXPECT_EQ(D.SWFlowState(), 7);
    D.HoldFlags = hfXoffHold | hfXoffSent;
    EXPECT_EQ(D.SWFlowState(), 8);
    ASSERT_EQ(D.SWFlowDisable(), 0);
    EXPECT_EQ(D.SWFlowState(), 1);
}

TEST_F(DispatcherTest, DataPointersAndOptions) {
    int a = 0, b = 0;
    void* p = nullptr;
    // Data pointer slots run from 1 to 3, so 0 and 4 are refused for both set and get.
    EXPECT_EQ(D.SetDataPointer(&a, 1), 0);
    EXPECT_EQ(D.SetDataPointer(&b, 3), 0);
    EXPECT_EQ(D.GetDataPointer(p, 3), 0);
    EXPECT_EQ(p, &b);
    EXPECT_EQ(D.GetDataPointer(p, 0), ecBadArgument);
    EXPECT_EQ(D.GetDataPointer(p, 4), ecBadArgument);
    EXPECT_EQ(D.SetDataPointer(&a, 4), ecBadArgument);
    // Options are bits: after turning 5 on and 1 off, 4 is still on but 5 is no longer wholly on.
    D.OptionsOn(5);
    EXPECT_TRUE(D.OptionsAreOn(4));
    D.OptionsOff(1);
    EXPECT_FALSE(D.OptionsAreOn(5));
}

}  // namespace
}  // namespace sio
