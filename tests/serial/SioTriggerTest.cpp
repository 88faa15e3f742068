// Triggers, matching and delivery, driven through the dispatching pass of a scripted device.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "serial/ScriptedDispatcher.h"
#include "serial/SioDispatch.h"

namespace sio {
namespace {

using test::TRecordingSink;
using test::TScriptedDispatcher;

// A notification cut down to comparable values: the message, the first argument and the low 16
// bits of the second; the defaulted == lets whole sequences be compared with EXPECT_EQ.
struct Note {
    std::uint32_t Msg, First, Data;
    bool operator==(const Note&) const = default;
};

// Prints the message code in hex so failed comparisons show readable codes, then switches back to
// decimal for the two numbers.
std::ostream& operator<<(std::ostream& os, const Note& n) {
    return os << '{' << std::hex << n.Msg << std::dec << ", " << n.First << ", " << n.Data << '}';
}

// A method handler that records every notification and may act on it.
struct Recorder {
    // Must be set before any notification arrives, since On and ReadChars dereference it.
    TSioBaseDispatcher* D = nullptr;
    std::vector<Note> Notes;
    std::vector<std::string> Read;  // what each notification's action read
    // Optional callback run after the note is recorded, so a test can read, deregister or close
    // from inside a delivery.
    std::function<void(const Note&)> Action;

    void On(std::uint32_t msg, std::uint32_t first, std::uint32_t second) {
        // The upper 16 bits of the second argument carry the port index, checked on every call;
        // only the lower 16 are kept as Data.
        EXPECT_EQ(static_cast<std::int32_t>(second >> 16), D->PortIndex());
        const Note note{msg, first, second & 0xFFFF};
        Notes.push_back(note);
        if (Action) Action(note);
    }
    // Reads n bytes with GetChar, as the exchange's avail handler does.
    void ReadChars(std::uint32_t n) {
        std::string s;
        std::uint8_t c;
        // Stops as soon as GetChar returns nonzero, so the recorded string is shorter than n when
        // fewer bytes are waiting.
        for (std::uint32_t i = 0; i < n && D->GetChar(c) == 0; ++i) s.push_back(static_cast<char>(c));
        Read.push_back(s);
    }
    // Filters the recorded notes by message code, keeping their arrival order.
    std::vector<Note> Of(std::uint32_t msg) const {
        std::vector<Note> out;
        for (const auto& n : Notes)
            if (n.Msg == msg) out.push_back(n);
        return out;
    }
};

// Members are built in declaration order, so the clock override is in effect before the dispatcher
// opens and takes its time base; R is registered as a method handler for every test.
class TriggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(D.Open(), 0);
        D.SetLogSink(&Sink);
        R.D = &D;
        ASSERT_EQ(D.RegisterEventTriggerHandler(MakeTriggerMethod<&Recorder::On>(&R)), 0);
        // Drops the entries logged while opening and registering, so each test sees only its own.
        Sink.Entries.clear();
    }
    // Feeds bytes as if they came from the device, then runs one pass with the receive-character
    // event; the close test expects this result to be false.
    bool Receive(const std::string& bytes) {
        D.Arrive(bytes);
        return D.DispatchPass(evRxChar);
    }

    // Starts at 55000 ms, 1000 ticks of 55 ms; tests move timer expiry by setting this clock,
    // which the override puts in effect.
    TSioManualClock Clock{55 * 1000};
    TSioClockOverride Override{Clock};
    TRecordingSink Sink;
    TScriptedDispatcher D;
    Recorder R;
};

// ---- Matching ----------------------------------------------------------------------------

TEST_F(TriggerTest, AvailAnnouncesTheBytesBeforeAMatchThenTheRest) {
    // Runs once with a handler that ignores avail notices and once with one that reads exactly the
    // announced bytes.
    for (bool readAnnounced : {false, true}) {
        SCOPED_TRACE(readAnnounced);
        R.Notes.clear();
        D.RemoveAllTriggers();
        D.FlushInBuffer();
        // Threshold 1: any unread byte is enough for an avail notification.
        D.ChangeLengthTrigger(1);
        const auto ok = static_cast<std::uint32_t>(D.AddDataTrigger("OK", false));
        R.Action = [&](const Note& n) {
            if (readAnnounced && n.Msg == MsgTriggerAvail) R.ReadChars(n.First);
        };
        // For "xxOK" the 2 bytes before the match are announced first, then the match with length
        // 2, then what is left: 2 if the handler read the first two, all 4 if it read nothing.
        Receive("xxOK");
        const std::vector<Note> expected = {
            {MsgTriggerAvail, 2, 0}, {MsgTriggerData, ok, 2}, {MsgTriggerAvail, readAnnounced ? 2u : 4u, 0}};
        EXPECT_EQ(R.Notes, expected);
        // The reading handler also takes the 2 bytes of the last notice, emptying the ring.
        EXPECT_EQ(D.InBuffUsed(), readAnnounced ? 0u : 4u);
    }
}

TEST_F(TriggerTest, OverlappingOccurrencesAreFound) {
    // Each further 'a' completes a new match, because the last byte of one match starts the next.
    const auto aa = static_cast<std::uint32_t>(D.AddDataTrigger("aa", false));
    Receive("a");
    EXPECT_TRUE(R.Notes.empty());
    Receive("a");
    EXPECT_EQ(R.Notes.size(), 1u);
    Receive("a");
    EXPECT_EQ(R.Notes, (std::vector<Note>{{MsgTriggerData, aa, 2}, {MsgTriggerData, aa, 2}}));
    // 'b' breaks the run, then "aaa" holds two overlapping matches, for 4 in all; 1 + 1 + 1 + 4 =
    // 7 bytes stay unread.
    Receive("baaa");
    EXPECT_EQ(R.Notes.size(), 4u);
    // Matches do not consume: the bytes wait for a reader.
    EXPECT_EQ(D.InBuffUsed(), 7u);
}

TEST_F(TriggerTest, PartialMatchesSurviveAcrossPassesAndRestartCorrectly) {
    const struct {
        const char* Pattern;
        const char* Input;
        std::size_t Matches;
    } cases[] = {
        // A completed match clears every partial one, so "abab" is found at the 4th and 8th byte.
        {"OK", "OOK", 1},          {"ERR", "EERERR", 1}, {"abab", "abababab", 2},
        {"aab", "aaab", 1},        {"~", "a~b~~", 3},    {"OK\r", "O", 0},
        {"D1A", "D1D1A", 1},       {"xyz", "xy", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Pattern + std::string(" in ") + c.Input);
        D.RemoveAllTriggers();
        D.FlushInBuffer();
        R.Notes.clear();
        D.AddDataTrigger(c.Pattern, false);
        // Feeding one byte per pass checks that a partial match carries over between passes, e.g.
        // "aab" in "aaab" must keep "aa" after the third 'a', and "D1A" in "D1D1A" must restart at
        // the second 'D'.
        for (const char* p = c.Input; *p; ++p) Receive(std::string(1, *p));  // one byte per pass
        EXPECT_EQ(R.Notes.size(), c.Matches);
        D.FlushInBuffer();
        R.Notes.clear();
        // Triggers are not removed first, so two triggers share the pattern and each occurrence is
        // reported twice.
        D.AddDataTrigger(c.Pattern, false);  // the same pattern again, all bytes in one pass
        Receive(c.Input);
        EXPECT_EQ(R.Of(MsgTriggerData).size(), 2 * c.Matches);
    }
}

TEST_F(TriggerTest, IgnoreCaseFoldsLettersOfTheInput) {
    const struct {
        const char* Pattern;
        bool IgnoreCase;
        const char* Input;
        bool Matches;
    } cases[] = {
        {"ok", true, "OK", true},   {"ok", true, "ok", true},    {"ok", true, "Ok", true},
        {"OK", true, "oK", true},   {"OK", false, "ok", false},  {"OK", false, "Ok", false},
        {"ok", false, "ok", true},  {"\xe9t\xe9", true, "\xc9T\xc9", true},  // Windows-1252 accents
        {"1[", true, "1{", false},  // only letters fold
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Pattern) + " / " + c.Input);
        D.RemoveAllTriggers();
        D.FlushInBuffer();
        R.Notes.clear();
        // With IgnoreCase set, letters of the input are folded before comparison with the pattern;
        // without it a case difference stops the match.
        D.AddDataTrigger(c.Pattern, c.IgnoreCase);
        Receive(c.Input);
        // A matching case expects exactly one notification; the others expect none.
        EXPECT_EQ(R.Notes.size(), c.Matches ? 1u : 0u);
    }
}

TEST_F(TriggerTest, TriggersCompletingOnOneByteAreNotifiedLatestFirst) {
    const auto abc = static_cast<std::uint32_t>(D.AddDataTrigger("ABC", false));
    const auto bc = static_cast<std::uint32_t>(D.AddDataTrigger("bc", true));
    const auto x = static_cast<std::uint32_t>(D.AddDataTrigger("X", false));
    // At 'C' both "ABC" and "bc" complete; "bc", added later, is notified first, then "ABC", and
    // "X" completes on its own byte; Data is the matched length.
    Receive("ABCX");
    EXPECT_EQ(R.Notes, (std::vector<Note>{{MsgTriggerData, bc, 2}, {MsgTriggerData, abc, 3}, {MsgTriggerData, x, 1}}));
}

TEST_F(TriggerTest, ARingFilledInOneReadIsStillScanned) {
    D.ChangeLengthTrigger(1);
    const auto end = static_cast<std::uint32_t>(D.AddDataTrigger("END", false));
    R.Action = [&](const Note& n) {
        if (n.Msg == MsgTriggerAvail) R.ReadChars(n.First);
    };
    // Filler plus "END" is exactly InputRingSize bytes, filling the input ring in one arrival; the
    // bytes before the match are announced, read by the handler, then the match and the last 3
    // follow.
    Receive(std::string(InputRingSize - 3, '.') + "END");
    EXPECT_EQ(R.Notes, (std::vector<Note>{{MsgTriggerAvail, InputRingSize - 3, 0},
                                          {MsgTriggerData, end, 3},
                                          {MsgTriggerAvail, 3, 0}}));
    EXPECT_EQ(D.InBuffUsed(), 0u);
}

TEST_F(TriggerTest, AnEmptyPatternNeverMatchesAndLongOnesAreRefused) {
    // An empty pattern is accepted with a positive handle but never matches, not even the NUL
    // bytes or "abc" below.
    EXPECT_GT(D.AddDataTrigger("", false), 0);
    // 22 bytes is refused and 21 accepted, so 21 is the longest pattern.
    EXPECT_EQ(D.AddDataTrigger("0123456789012345678901", false), ecTriggerTooLong);
    EXPECT_GT(D.AddDataTrigger("012345678901234567890", false), 0);
    Receive(std::string("\0\0abc", 5) + "012345678901234567890");
    // Only the 21-byte pattern fires.
    EXPECT_EQ(R.Notes.size(), 1u);
}

// ---- Delivery ----------------------------------------------------------------------------

TEST_F(TriggerTest, EveryHandlerSeesTheSameBytesAndTheHungriestConsumes) {
    Recorder second;
    second.D = &D;
    ASSERT_EQ(D.RegisterEventTriggerHandler(MakeTriggerMethod<&Recorder::On>(&second)), 0);
    D.ChangeLengthTrigger(1);
    // Each handler reads 5 bytes on its single notification, and both start from the same
    // position.
    R.Action = [&](const Note&) { R.ReadChars(5); };
    second.Action = [&](const Note&) {
        second.ReadChars(5);
        EXPECT_EQ(D.InBuffUsed(), 7u);  // this handler's own reads count as taken
    };
    // Of 12 bytes, each handler read "ABCDE"; the tail moves by 5, not by the 10 read in all, so
    // reads by separate handlers overlap rather than add up.
    Receive("ABCDEFGHIJKL");
    EXPECT_EQ(R.Read, std::vector<std::string>{"ABCDE"});
    EXPECT_EQ(second.Read, std::vector<std::string>{"ABCDE"});
    EXPECT_EQ(D.InTail(), 5u);
    EXPECT_EQ(D.InBuffUsed(), 7u);
    // The per-handler read count is back to 0 once the pass ends.
    EXPECT_EQ(D.HandlerReadCount(), 0u);
    std::uint8_t c;
    // The next read outside any handler returns the first byte no handler took.
    ASSERT_EQ(D.GetChar(c), 0);
    EXPECT_EQ(c, 'F');
}

TEST_F(TriggerTest, AnAvailHandlerThatLeavesBytesEndsTheReceiveChecks) {
    D.ChangeLengthTrigger(1);
    R.Action = [&](const Note& n) {
        if (n.Msg == MsgTriggerAvail) R.ReadChars(2);
    };
    // The handler reads only 2 of the 6 announced bytes; the unread rest ends the receive checks
    // for this pass.
    Receive("abcdef");
    EXPECT_EQ(R.Notes, (std::vector<Note>{{MsgTriggerAvail, 6, 0}}));
    D.DispatchPass(0);  // nothing new: not announced again
    EXPECT_EQ(R.Notes.size(), 1u);
    // A new byte triggers a fresh notice counting all unread bytes: 4 left plus 'g' makes 5, and
    // the handler reads "cd".
    Receive("g");
    EXPECT_EQ(R.Notes.back(), (Note{MsgTriggerAvail, 5, 0}));
    EXPECT_EQ(R.Read, (std::vector<std::string>{"ab", "cd"}));
}

TEST_F(TriggerTest, TheAvailThresholdCountsUnreadBytes) {
    D.ChangeLengthTrigger(4);
    Receive("ab");
    EXPECT_TRUE(R.Notes.empty());
    // "ab" is below the threshold of 4; "cd" brings the unread count to 4, announced once.
    Receive("cd");
    EXPECT_EQ(R.Notes, (std::vector<Note>{{MsgTriggerAvail, 4, 0}}));
    EXPECT_EQ(D.RemoveTrigger(AvailTriggerHandle), 0);  // the avail trigger off
    // Removing the avail trigger sets the threshold to 0, and 4 new bytes then bring no notice.
    EXPECT_EQ(D.AvailThreshold(), 0u);
    Receive("efgh");
    EXPECT_EQ(R.Notes.size(), 1u);
}

TEST_F(TriggerTest, HandlersRemovedDuringANotificationGoWhenItEnds) {
    Recorder second;
    second.D = &D;
    const auto secondMethod = MakeTriggerMethod<&Recorder::On>(&second);
    D.RegisterEventTriggerHandler(secondMethod);
    D.AddDataTrigger("!", false);
    // R runs first and deregisters the second handler during the same delivery.
    R.Action = [&](const Note&) { D.DeregisterEventTriggerHandler(secondMethod); };
    Receive("!");
    EXPECT_EQ(second.Notes.size(), 0u);  // marked before its turn came, so skipped
    Receive("!");
    EXPECT_EQ(R.Notes.size(), 2u);
    EXPECT_EQ(second.Notes.size(), 0u);
    // R is still registered, so handlers still need service.
    EXPECT_TRUE(D.HandlerServiceNeeded());
    R.Action = nullptr;
    D.DeregisterEventTriggerHandler(MakeTriggerMethod<&Recorder::On>(&R));
    EXPECT_FALSE(D.HandlerServiceNeeded());
    Receive("!");
    // With both handlers gone the next match reaches no one.
    EXPECT_EQ(R.Notes.size(), 2u);
}

TEST_F(TriggerTest, WithoutHandlersNothingIsConsumed) {
    D.DeregisterEventTriggerHandler(MakeTriggerMethod<&Recorder::On>(&R));
    D.ChangeLengthTrigger(1);
    // Even with no handler registered, SendNotify returns true.
    EXPECT_TRUE(D.SendNotify(MsgTriggerAvail, 3, 0));
    Receive("abc");
    // No handler read anything, so all 3 bytes remain.
    EXPECT_EQ(D.InBuffUsed(), 3u);
}

TEST_F(TriggerTest, ProcedureAndWindowHandlersInTheirOrder) {
    // A captureless lambda is needed to convert to TSioTriggerProc, so the procedure reaches the
    // call list through this static pointer.
    static std::vector<std::string>* order = nullptr;
    std::vector<std::string> calls;
    order = &calls;
    R.Action = [&](const Note&) { calls.push_back("method"); };
    TSioTriggerProc proc = [](std::uint32_t, std::uint32_t, std::uint32_t) { order->push_back("proc"); };
    ASSERT_EQ(D.RegisterProcTriggerHandler(proc), 0);
    TSioNotifyQueue queue;  // this thread's: the window runs inline
    TSioNotifyWindow window(queue, [&](std::uint32_t, std::uint32_t, std::uint32_t) { calls.push_back("window"); });
    ASSERT_EQ(D.RegisterWndTriggerHandler(window.Ref()), 0);
    D.AddDataTrigger("!", false);

    // The component's own window is served only while it has trigger events assigned.
    Receive("!");
    EXPECT_EQ(calls, (std::vector<std::string>{"method", "proc"}));
    // Once the port is enabled, the window handler is served too, after the method and procedure
    // handlers.
    D.UpdateHandlerFlags(fuEnablePort);
    calls.clear();
    Receive("!");
    EXPECT_EQ(calls, (std::vector<std::string>{"method", "proc", "window"}));
    D.UpdateHandlerFlags(fuDisablePort);
    EXPECT_TRUE(D.HandlerServiceNeeded());  // procedure and method handlers remain
    D.DeregisterProcTriggerHandler(proc);
    D.DeregisterWndTriggerHandler(window.Ref());
    // Clears the static pointer so nothing can reach the destroyed vector after this test.
    order = nullptr;
}

TEST_F(TriggerTest, AHandlerExceptionIsLoggedAndDeliveryGoesOn) {
    Recorder second;
    second.D = &D;
    D.RegisterEventTriggerHandler(MakeTriggerMethod<&Recorder::On>(&second));
    D.AddDataTrigger("!", false);
    // The first handler throws on every notification; the second must still get it.
    R.Action = [](const Note&) { throw std::runtime_error("handler failed"); };
    Receive("!");
    EXPECT_EQ(second.Notes.size(), 1u);
    // The busy flag is cleared despite the exception, and one error entry records the message that
    // was being delivered.
    EXPECT_FALSE(D.NotifyBusy());
    ASSERT_EQ(Sink.OfType(dtError).size(), 1u);
    EXPECT_EQ(Sink.OfType(dtError)[0].Data, MsgTriggerData);
}

TEST_F(TriggerTest, ACloseFromInsideAHandlerEndsDeliveryAndKeepsTheRingsUntilThePassEnds) {
    D.ChangeLengthTrigger(1);
    D.AddDataTrigger("b", false);
    R.Action = [&](const Note&) {
        // Closing from inside the handler closes the device at once but leaves the rings allocated
        // until the pass ends.
        D.DonePort();
        EXPECT_EQ(D.CloseCalls, 1);  // the device is closed at once
        EXPECT_TRUE(D.ClosePending());
        R.ReadChars(1);              // the rings are still there
    };
    // The first notice announces the 'a' before the match; the pass then reports false and the
    // match for "b" is never delivered.
    EXPECT_FALSE(Receive("ab"));
    EXPECT_EQ(R.Notes.size(), 1u);   // no further notification
    EXPECT_EQ(R.Read, std::vector<std::string>{"a"});
    EXPECT_TRUE(D.RingsAllocated());
    EXPECT_FALSE(D.NotifyBusy());
    D.DonePortPrim();                // what the dispatching thread does as it ends
    EXPECT_FALSE(D.RingsAllocated());
}

TEST_F(TriggerTest, NoChecksWhileTheOwnerHoldsTheEventsBack) {
    D.ChangeLengthTrigger(1);
    bool previous = true;
    // Returns the previous busy state through the reference and holds events back.
    D.SetEventBusy(previous, true);
    EXPECT_FALSE(previous);
    Receive("abc");
    EXPECT_TRUE(R.Notes.empty());
    D.SetEventBusy(previous, false);
    // After release, a pass with no new event still announces the 3 bytes that arrived meanwhile.
    D.DispatchPass(0);
    EXPECT_EQ(R.Notes, (std::vector<Note>{{MsgTriggerAvail, 3, 0}}));
}

// ---- Timer triggers ----------------------------------------------------------------------

TEST_F(TriggerTest, ATimerFiresOnceAfterItsTicksAndAgainOnlyWhenRestarted) {
    const auto timer = static_cast<std::uint32_t>(D.AddTimerTrigger());
    Clock.SetMs(55 * 2000);
    // The timer starts at 110000 ms with 54 ticks.
    ASSERT_EQ(D.SetTimerTrigger(timer, 54, true), 0);
    std::int32_t remaining = -1;
    D.TimerTicksRemaining(timer, remaining);
    EXPECT_EQ(remaining, 54);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const std::uint32_t start = Clock.NowMs();
        R.Notes.clear();
        // At 3024 ms nothing fires; at 3025 ms, 55 ticks of 55 ms, the timer fires once.
        Clock.SetMs(start + 3024);
        D.DispatchPass(0);
        EXPECT_TRUE(R.Notes.empty());
        Clock.SetMs(start + 3025);
        D.DispatchPass(0);
        EXPECT_EQ(R.Notes, (std::vector<Note>{{MsgTriggerTimer, timer, 0}}));
        // 100 more ticks bring no second firing until the timer is restarted.
        Clock.AdvanceMs(55 * 100);
        D.DispatchPass(0);
        EXPECT_EQ(R.Notes.size(), 1u);
        ASSERT_EQ(D.SetTimerTrigger(timer, 0, true), 0);  // 0 keeps the interval given before
    }
    // Deactivating stops the restarted timer, so no notice follows.
    D.SetTimerTrigger(timer, 0, false);
    Clock.AdvanceMs(55 * 100);
    R.Notes.clear();
    D.DispatchPass(0);
    EXPECT_TRUE(R.Notes.empty());
}

TEST_F(TriggerTest, ExtendingATimerMovesItsExpiry) {
    const auto timer = static_cast<std::uint32_t>(D.AddTimerTrigger());
    Clock.SetMs(0);
    D.SetTimerTrigger(timer, 10, true);
    // Adds 5 ticks to the 10 set, leaving 15.
    ASSERT_EQ(D.ExtendTimer(timer, 5), 0);
    std::int32_t remaining = 0;
    D.TimerTicksRemaining(timer, remaining);
    EXPECT_EQ(remaining, 15);
    // At exactly 15 ticks it has not fired; it fires at 16, one tick past the count, as in the
    // test above.
    Clock.SetMs(55 * 15);
    D.DispatchPass(0);
    EXPECT_TRUE(R.Notes.empty());
    Clock.SetMs(55 * 16);
    D.DispatchPass(0);
    EXPECT_EQ(R.Notes.size(), 1u);
}

// ---- Status triggers ---------------------------------------------------------------------

TEST_F(TriggerTest, StatusTriggersFireOnceWhenArmedAndTheirConditionHolds) {
    const auto sent = static_cast<std::uint32_t>(D.AddStatusTrigger(stOutSent));
    const auto free = static_cast<std::uint32_t>(D.AddStatusTrigger(stOutBuffFree));
    const auto used = static_cast<std::uint32_t>(D.AddStatusTrigger(stOutBuffUsed));
    const auto modem = static_cast<std::uint32_t>(D.AddStatusTrigger(stModem));
    const auto line = static_cast<std::uint32_t>(D.AddStatusTrigger(stLine));
    // The low 3 bits of a status trigger's handle hold its kind, which ClassifyStatusTrigger reads
    // back.
    EXPECT_EQ(sent & 7u, stOutSent);
    EXPECT_EQ(TSioBaseDispatcher::ClassifyStatusTrigger(line), stLine);

    D.PutString("0123456789");
    D.DispatchPass(0);
    EXPECT_TRUE(R.Notes.empty());  // created disarmed

    D.SetStatusTrigger(sent, 0, true);
    // Free must reach 4090 and used fall to 4; neither holds while 10 bytes are queued.
    D.SetStatusTrigger(free, 4090, true);
    D.SetStatusTrigger(used, 4, true);
    D.SetStatusTrigger(modem, msCts, true);
    D.SetStatusTrigger(line, 2 /* parity */, true);
    // Only the sent condition holds here, so only that trigger fires.
    D.DispatchPass(0);
    EXPECT_EQ(R.Notes, (std::vector<Note>{{MsgTriggerStatus, sent, 0}}));

    D.DrainOutput(7);
    D.ModemLines = msCts;
    D.PendingLineErrors = leParity;
    R.Notes.clear();
    // After draining 7 bytes, 3 remain and 4093 are free, given as Data; with CTS and a parity
    // error reported, the other four fire in the order they were added.
    D.DispatchPass(evCts | evErr);
    EXPECT_EQ(R.Notes, (std::vector<Note>{{MsgTriggerStatus, free, 4093},  // in list order
                                          {MsgTriggerStatus, used, 3},
                                          {MsgTriggerStatus, modem, 0},
                                          {MsgTriggerStatus, line, 0}}));
    R.Notes.clear();
    D.DispatchPass(evCts | evErr);
    EXPECT_TRUE(R.Notes.empty());  // each disarmed itself
    // 6 is not a status kind.
    EXPECT_EQ(D.AddStatusTrigger(6), ecBadArgument);
}

// ---- Handles and records -----------------------------------------------------------------

TEST_F(TriggerTest, HandlesAreMultiplesOfEightUntilTheCounterIsSpent) {
    Sink.Logging = false;
    // 4095 timers get handles 8, 16, up to 32760, using up the counter.
    for (std::uint32_t i = 1; i < 4096; ++i) ASSERT_EQ(D.AddTimerTrigger(), static_cast<int>(i * 8));
    EXPECT_EQ(D.AddDataTrigger("x", false), ecNoMoreTriggers);
    ASSERT_EQ(D.RemoveTrigger(4096), 0);
    ASSERT_EQ(D.RemoveTrigger(24), 0);
    ASSERT_EQ(D.RemoveTrigger(32760), 0);
    // The smallest freed slot, 24, is reused, with the status kind added in its low bits.
    EXPECT_EQ(D.AddStatusTrigger(stOutSent), 24 + 5);  // the smallest free one
    // The freed 4096 is taken next, and 32760 is not reused.
    EXPECT_EQ(D.AddTimerTrigger(), 4096);
    EXPECT_EQ(D.AddTimerTrigger(), ecNoMoreTriggers);  // 32760 is above 4096
    D.RemoveAllTriggers();
    // Removing all triggers restarts the counter at 8.
    EXPECT_EQ(D.AddTimerTrigger(), 8);
}

TEST_F(TriggerTest, UnknownHandlesAreRefused) {
    const auto timer = static_cast<std::uint32_t>(D.AddTimerTrigger());
    const auto data = static_cast<std::uint32_t>(D.AddDataTrigger("x", false));
    std::int32_t ticks = 7;
    EXPECT_EQ(D.RemoveTrigger(0), ecBadTriggerHandle);
    EXPECT_EQ(D.RemoveTrigger(12345), ecBadTriggerHandle);
    // Handles of the wrong kind are refused like unknown ones.
    EXPECT_EQ(D.SetTimerTrigger(data, 5, true), ecBadTriggerHandle);
    EXPECT_EQ(D.ExtendTimer(data, 5), ecBadTriggerHandle);
    EXPECT_EQ(D.TimerTicksRemaining(data, ticks), ecBadTriggerHandle);
    // On failure the remaining-ticks output is set to 0.
    EXPECT_EQ(ticks, 0);
    EXPECT_EQ(D.SetStatusTrigger(timer, 1, true), ecBadTriggerHandle);
    TTriggerType type = ttAvail;
    TTriggerCopy copy;
    // The avail handle is not found here, and the type output is reset to ttNone.
    EXPECT_EQ(D.FindTriggerFromHandle(AvailTriggerHandle, false, type), ecBadTriggerHandle);
    EXPECT_EQ(type, ttNone);
    // The copy holds the trigger's record, here the 1-byte pattern.
    ASSERT_EQ(D.FindTriggerFromHandle(data, false, type, &copy), 0);
    EXPECT_EQ(type, ttData);
    EXPECT_EQ(copy.Data.Length, 1u);
}

TEST_F(TriggerTest, SavedTriggersComeBackWithTheirHandlesAfterAReopen) {
    D.ChangeLengthTrigger(3);
    const auto ok = static_cast<std::uint32_t>(D.AddDataTrigger("OK", true));
    const auto timer = static_cast<std::uint32_t>(D.AddTimerTrigger());
    TTriggerSave save;
    // The save keeps the avail threshold and each trigger with its handle; after the reopen the
    // dispatcher has none until they are restored.
    D.SaveTriggers(save);
    D.DonePort();
    ASSERT_EQ(D.Open(), 0);  // opens with no triggers
    EXPECT_EQ(D.AvailThreshold(), 0u);
    D.RestoreTriggers(save);
    EXPECT_EQ(D.AvailThreshold(), 3u);
    TTriggerType type;
    EXPECT_EQ(D.FindTriggerFromHandle(timer, false, type), 0);
    // A new handle never repeats a restored one, although the counter started again.
    const int fresh = D.AddTimerTrigger();
    EXPECT_NE(fresh, static_cast<int>(ok));
    EXPECT_NE(fresh, static_cast<int>(timer));
    // The restored trigger ignores case, so "ok" matches under its old handle.
    Receive("ok");
    EXPECT_EQ(R.Of(MsgTriggerData), (std::vector<Note>{{MsgTriggerData, ok, 2}}));
    ClearSaveBuffers(save);
    EXPECT_TRUE(save.DataTriggers.empty());
}

TEST_F(TriggerTest, TriggerAndHandlerChangesAreLogged) {
    using E = TRecordingSink::Entry;
    // Every entry below carries 1234, the milliseconds since open.
    Clock.SetMs(55 * 1000 + 1234);  // TimeBase was taken at open, at 55000 ms
    const auto data = static_cast<std::uint32_t>(D.AddDataTrigger("OK", false));
    const auto timer = static_cast<std::uint32_t>(D.AddTimerTrigger());
    const auto status = static_cast<std::uint32_t>(D.AddStatusTrigger(stOutSent));
    D.ChangeLengthTrigger(1);
    D.SetTimerTrigger(timer, 54, true);
    D.SetTimerTrigger(timer, 0, false);
    D.SetStatusTrigger(status, 0x0102, true);
    D.RemoveTrigger(data);
    D.RemoveTrigger(timer);
    D.RemoveTrigger(status);
    D.RegisterSyncEventTriggerHandler(MakeTriggerMethod<&Recorder::On>(&R));
    // Each change gives one entry, e.g. the threshold change reports the new value 1, and
    // deactivating a timer reports "Deactivated".
    const std::vector<E> expected = {
        {dtTriggerAlloc, dstDataTrigger, 1234, data, "OK"},
        {dtTriggerAlloc, dstTimerTrigger, 1234, timer, ""},
        {dtTriggerAlloc, dstStatusTrigger, 1234, status, "\x05"},
        {dtTriggerDataChange, dstAvailTrigger, 1234, 1, ""},
        {dtTriggerDataChange, dstTimerTrigger, 1234, timer, std::string("\x36\0\0\0", 4)},
        {dtTriggerDataChange, dstTimerTrigger, 1234, timer, "Deactivated"},
        {dtTriggerDataChange, dstStatusTrigger, 1234, status, std::string("\x02\x01\0\0", 4)},
        {dtTriggerDispose, dstData, 1234, data, ""},
        {dtTriggerDispose, dstTimer, 1234, timer, ""},
        {dtTriggerDispose, dstStatusTrigger, 1234, status, "\x05"},
        {dtTriggerHandlerAlloc, dstEventHandler, 1234, 1, ""},
    };
    EXPECT_EQ(Sink.Entries, expected);
}

TEST_F(TriggerTest, NotificationsAreLogged) {
    using E = TRecordingSink::Entry;
    D.ChangeLengthTrigger(1);
    const auto ok = static_cast<std::uint32_t>(D.AddDataTrigger("OK", false));
    Sink.Entries.clear();
    // The read is logged with its byte count and bytes, then each notice with its first argument:
    // avail 1 for "x", the match by handle, and avail 3 since nothing was read; times are 0
    // because the clock has not moved since open.
    Receive("xOK");
    const std::vector<E> expected = {
        {dtDispatch, dstReadCom, 0, 3, "xOK"},
        {dtTrigger, dstAvail, 0, 1, ""},
        {dtTrigger, dstData, 0, ok, ""},
        {dtTrigger, dstAvail, 0, 3, ""},
    };
    EXPECT_EQ(Sink.Entries, expected);
}

}  // namespace
}  // namespace sio
