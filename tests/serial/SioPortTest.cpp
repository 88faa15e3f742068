// The port component over a scripted device: settings and their limits, opening and its
// failures, the trace and log states, trigger operations and the delivery of events.
#include "serial/SioPort.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "serial/ScriptedDispatcher.h"
#include "support/TempDir.h"

namespace sio {
namespace {

using test::TScriptedDispatcher;

// A component whose dispatchers are scripted; Device is the one of the open port.
class PortTest : public ::testing::Test {
protected:
    // Each dispatcher the port creates first gets the test's Script, then becomes Device and is
    // counted in Made. Device is a plain pointer, valid only while the port still holds that
    // dispatcher. Port number 3 makes the device name "COM3".
    PortTest() {
        Port.SetDispatcherFactory([this](TSioCustomComPort&) {
            auto d = std::make_unique<TScriptedDispatcher>();
            if (Script) Script(*d);
            Device = d.get();
            ++Made;
            return d;
        });
        Port.SetComNumber(3);
    }
    // The hooks are process-wide and the lambdas capture locals, so they are cleared before a
    // later test can call them.
    ~PortTest() override {
        SetComSelectHook(nullptr);
        SetEventExceptionHook(nullptr);
    }

    // The clock starts at 55 × 1000 ms, which is tick 1000. Port is declared last, so it is
    // destroyed first, while the override is still in place.
    TSioManualClock Clock{55 * 1000};
    TSioClockOverride Override{Clock};
    std::function<void(TScriptedDispatcher&)> Script;  // sets up each dispatcher made
    TScriptedDispatcher* Device = nullptr;
    int Made = 0;
    TSioComPort Port;
};

// A fresh component reports its defaults. SetVersion does not change Version, and the buffer
// levels and line states are given without any dispatcher.
TEST(PortDefaults, AreThePublishedOnes) {
    TSioComPort p;
    EXPECT_EQ(p.Version(), "v1.00");
    p.SetVersion("v9");
    EXPECT_EQ(p.Version(), "v1.00");
    EXPECT_EQ(p.DeviceLayer(), dlPosix);
    EXPECT_EQ(p.ComNumber(), 0);
    EXPECT_EQ(p.Baud(), 19200);
    EXPECT_TRUE(p.PromptForPort());
    EXPECT_EQ(p.Parity(), pNone);
    EXPECT_EQ(p.DataBits(), 8);
    EXPECT_EQ(p.StopBits(), 1);
    EXPECT_EQ(p.InSize(), 4096);
    EXPECT_EQ(p.OutSize(), 4096);
    EXPECT_TRUE(p.AutoOpen());
    EXPECT_FALSE(p.Open());
    EXPECT_TRUE(p.DTR());
    EXPECT_TRUE(p.RTS());
    EXPECT_EQ(p.HWFlowOptions(), 0);
    EXPECT_EQ(p.SWFlowOptions(), swfNone);
    EXPECT_EQ(p.XOnChar(), 17);
    EXPECT_EQ(p.XOffChar(), 19);
    EXPECT_EQ(p.BufferFull(), 0);
    EXPECT_EQ(p.BufferResume(), 0);
    EXPECT_EQ(p.Tracing(), tlOff);
    EXPECT_EQ(p.TraceSize(), 10000u);
    EXPECT_EQ(p.TraceName(), "SIO.TRC");
    EXPECT_TRUE(p.TraceHex());
    EXPECT_FALSE(p.TraceAllHex());
    EXPECT_EQ(p.Logging(), tlOff);
    EXPECT_EQ(p.LogSize(), 10000u);
    EXPECT_EQ(p.LogName(), "SIO.LOG");
    EXPECT_TRUE(p.LogHex());
    EXPECT_FALSE(p.LogAllHex());
    EXPECT_TRUE(p.UseMSRShadow());
    EXPECT_TRUE(p.UseEventWord());
    EXPECT_EQ(p.CommNotificationLevel(), 10);
    EXPECT_EQ(p.TapiMode(), tmAuto);
    EXPECT_FALSE(p.RS485Mode());
    EXPECT_EQ(p.TriggerLength(), 1);
    EXPECT_EQ(p.PortState(), TPortState::Closed);
    EXPECT_EQ(p.GetDispatcher(), nullptr);
    // While closed the buffer levels are those of an empty port.
    EXPECT_EQ(p.InBuffUsed(), 0);
    EXPECT_EQ(p.InBuffFree(), 8192);
    EXPECT_EQ(p.OutBuffUsed(), 0);
    EXPECT_EQ(p.OutBuffFree(), 4096);
    EXPECT_FALSE(p.CTS());
    EXPECT_EQ(p.ModemStatus(), 0);
}

// The log size is held to 16000000 and the trace size to 4000000. With RTS flow the thresholds
// 3686 and 409 match 90% and 10% of the 4096-byte input buffer, rounded down, and with software
// flow 3072 and 1024 match 75% and 25%.
TEST(PortLimits, SizesAndFlowThresholds) {
    TSioComPort p;
    p.SetLogSize(20000000);
    p.SetTraceSize(5000000);
    EXPECT_EQ(p.LogSize(), 16000000u);
    EXPECT_EQ(p.TraceSize(), 4000000u);

    p.SetHWFlowOptions(hwfUseRTS);
    EXPECT_EQ(p.BufferFull(), 3686);
    EXPECT_EQ(p.BufferResume(), 409);

    TSioComPort s;
    s.SetSWFlowOptions(swfBoth);
    EXPECT_EQ(s.BufferFull(), 3072);
    EXPECT_EQ(s.BufferResume(), 1024);
    s.SetBufferFull(5000);  // beyond the input buffer: never reached
    EXPECT_EQ(s.BufferFull(), 3686);
    s.SetBufferResume(4000);
    EXPECT_EQ(s.BufferResume(), 368);
}

// The settings reach the device when it opens. pEven appears as parity 2, and XoffLim is 4096 -
// 3686 = 410. Closing the port drops the dispatcher.
TEST_F(PortTest, OpensWithTheSettingsAndClosesAgain) {
    Port.SetBaud(9600);
    Port.SetParity(pEven);
    Port.SetDataBits(7);
    Port.SetDTR(false);
    Port.SetHWFlowOptions(hwfUseRTS);
    Port.SetOpen(true);
    ASSERT_TRUE(Port.Open());
    ASSERT_NE(Device, nullptr);
    EXPECT_EQ(Port.PortState(), TPortState::Open);
    EXPECT_EQ(Device->DeviceName(), "COM3");
    EXPECT_EQ(Device->Device.BaudRate, 9600u);
    EXPECT_EQ(Device->Device.Parity, 2);
    EXPECT_EQ(Device->Device.ByteSize, 7);
    EXPECT_EQ(Device->Device.RtsControl, 2);  // RTS paces the input
    EXPECT_EQ(Device->Device.XoffLim, 4096 - 3686);
    EXPECT_FALSE(Device->DtrLevel());
    EXPECT_EQ(Device->AvailThreshold(), 1u);
    Port.SetOpen(false);
    EXPECT_FALSE(Port.Open());
    EXPECT_EQ(Port.PortState(), TPortState::Closed);
    EXPECT_EQ(Port.GetDispatcher(), nullptr);
}

// Applied records the updates sent to the device. Setting a value equal to the component's own
// value sends nothing, even when the device has drifted from it, and only the change to 38400 adds
// an update.
TEST_F(PortTest, SettingALineValueToItsCurrentValueSendsNothing) {
    Port.SetOpen(true);
    // The device has drifted from the component's settings: any line update would now show.
    Device->Device.BaudRate = 9600;
    const auto applied = Device->Applied.size();
    Port.SetBaud(19200);
    Port.SetParity(pNone);
    Port.SetDataBits(8);
    Port.SetStopBits(1);
    EXPECT_EQ(Device->Applied.size(), applied);
    EXPECT_EQ(Device->Device.BaudRate, 9600u);
    Port.SetBaud(38400);
    EXPECT_EQ(Device->Applied.size(), applied + 1);
    EXPECT_EQ(Device->Device.BaudRate, 38400u);
}

// System errors 5, 2 and 3 become the port codes ecAlreadyOpen, ecBadId and ecBadId. Error 13 is
// raised as EInOutError carrying 13. After each failure the port is closed and holds no
// dispatcher.
TEST_F(PortTest, AFailedOpenRaisesTheCodeOfItsCauseAndLeavesThePortClosed) {
    struct Case {
        int systemError;
        std::int32_t code;
    };
    for (const Case c : {Case{5, ecAlreadyOpen}, Case{2, ecBadId}, Case{3, ecBadId}}) {
        SCOPED_TRACE(c.systemError);
        Script = [&](TScriptedDispatcher& d) {
            d.OpenResult = -1;
            d.OpenError = c.systemError;
        };
        try {
            Port.SetOpen(true);
            ADD_FAILURE() << "no exception";
        } catch (const ESioException& e) {
            EXPECT_EQ(e.ErrorCode(), c.code);
        }
        EXPECT_FALSE(Port.Open());
        EXPECT_EQ(Port.PortState(), TPortState::Closed);
        EXPECT_EQ(Port.GetDispatcher(), nullptr);
    }
    Script = [](TScriptedDispatcher& d) {
        d.OpenResult = -1;
        d.OpenError = 13;
    };
    try {
        Port.SetOpen(true);
        ADD_FAILURE() << "no exception";
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.ErrorCode(), 13);
    }
}

// With port number 0 the hook is asked for a port, but only while PromptForPort is true. An empty
// answer raises ENoPortSelected before any dispatcher is made. A chosen number is stored as
// ComNumber and names the device.
TEST_F(PortTest, WithoutAPortTheSelectHookChoosesOne) {
    Port.SetComNumber(0);
    int asked = 0;
    std::optional<std::uint16_t> answer;
    SetComSelectHook([&] {
        ++asked;
        return answer;
    });
    EXPECT_THROW(Port.SetOpen(true), ENoPortSelected);  // no choice made
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(Made, 0);

    Port.SetPromptForPort(false);
    EXPECT_THROW(Port.SetOpen(true), ENoPortSelected);
    EXPECT_EQ(asked, 1);  // not asked

    Port.SetPromptForPort(true);
    answer = 4;
    Port.SetOpen(true);
    EXPECT_TRUE(Port.Open());
    EXPECT_EQ(Port.ComNumber(), 4);
    EXPECT_EQ(Device->DeviceName(), "COM4");

    TSioComPort other;
    SetComSelectHook(nullptr);
    try {
        other.SetOpen(true);
        ADD_FAILURE() << "no exception";
    } catch (const ENoPortSelected& e) {
        EXPECT_EQ(e.ErrorCode(), ecNoPortSelected);
    }
}

// matched carries the count of characters matched so far from one call to the next, and the call
// returns true on the character that completes the text. For "ababac" and "abac", the failed match
// at index 3 resumes from the "ab" found at index 2, so the text completes at index 5.
TEST(PortStringWait, CheckForStringFindsTheTextInAStreamOfCharacters) {
    struct Case {
        const char* stream;
        const char* text;
        bool ignoreCase;
        int completesAt;  // index of the character that completes the text, -1 for none
    };
    const Case cases[] = {
        {"xxOK", "OK", false, 3},
        {"OOK", "OK", false, 2},       // a failed match restarts on its own last character
        {"ababac", "abac", false, 5},  // overlapping starts
        {"xok", "OK", true, 2},
        {"xok", "OK", false, -1},
        {"O-K", "OK", false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stream);
        std::uint16_t matched = 0;
        int completed = -1;
        for (int i = 0; c.stream[i] != 0 && completed < 0; ++i)
            if (TSioCustomComPort::CheckForString(matched, c.stream[i], c.text, c.ignoreCase)) completed = i;
        EXPECT_EQ(completed, c.completesAt);
    }
}

// A live thread count of 1 makes the close stop in Closing. The reopen is only recorded while that
// state lasts, and pumping does not make a second dispatcher. Once the count drops to 0, pumping
// finishes the close and reopens, and the data trigger's handle is found again in the new
// dispatcher.
TEST_F(PortTest, AReopenWaitsForAThreadThatTheCloseGaveUpOn) {
    Port.SetOpen(true);
    const std::uint16_t ok = Port.AddDataTrigger("OK", false);
    TScriptedDispatcher* first = Device;
    first->LiveThreadCount_.store(1);  // its dispatching thread did not end in time
    Port.SetOpen(false);
    EXPECT_EQ(Port.PortState(), TPortState::Closing);
    EXPECT_FALSE(Port.Open());
    EXPECT_EQ(Port.GetChar(), '\0');  // closing: a neutral answer, nothing raised
    Port.SetOpen(true);
    EXPECT_TRUE(Port.ReopenRequested());
    for (int i = 0; i < 5; ++i) Port.NotifyQueue().Pump();
    EXPECT_EQ(Port.PortState(), TPortState::Closing);
    EXPECT_EQ(Made, 1);
    first->LiveThreadCount_.store(0);  // the thread ends at last
    ASSERT_TRUE(WaitPumping([&] { return Port.PortState() == TPortState::Open; }, 5000));
    EXPECT_EQ(Made, 2);
    EXPECT_FALSE(Port.ReopenRequested());
    TTriggerType type = ttNone;
    EXPECT_EQ(Device->FindTriggerFromHandle(ok, false, type), 0);
}

// Without AutoOpen, an operation on a closed port raises ECommNotOpen and makes no dispatcher;
// with AutoOpen, PutString opens the port first. Each negative result is raised as the exception
// for its code, for example a 22-character pattern or the unknown handle 999.
TEST_F(PortTest, OperationsOpenTheClosedPortOnlyWithAutoOpen) {
    Port.SetAutoOpen(false);
    EXPECT_THROW(Port.PutString("x"), ECommNotOpen);
    EXPECT_THROW(Port.AddTimerTrigger(), ECommNotOpen);
    EXPECT_EQ(Made, 0);
    Port.SetAutoOpen(true);
    Port.PutString("abc");
    EXPECT_TRUE(Port.Open());
    EXPECT_EQ(Device->DrainOutput(), "abc");
    // A negative result becomes the exception of its code.
    EXPECT_THROW(Port.GetChar(), EBufferIsEmpty);
    EXPECT_THROW(Port.AddDataTrigger(std::string(22, 'x'), false), ETriggerTooLong);
    EXPECT_THROW(Port.SetTimerTrigger(999, 1, true), EBadTriggerHandle);
}

// Setting a timer with 0 ticks restarts it with the 10 ticks given before. Ten ticks after the
// restart it has not fired, and it fires only one tick later. DispatchPass(0) checks the timers
// without any line event.
TEST_F(PortTest, ATimerSetWithNoTicksRestartsWithTheIntervalGivenBefore) {
    Port.SetOpen(true);
    std::vector<std::uint16_t> fired;
    Port.SetOnTriggerTimer([&](TSioCustomComPort&, std::uint16_t h) { fired.push_back(h); });
    const std::uint16_t timer = Port.AddTimerTrigger();
    Port.SetTimerTrigger(timer, 10, true);
    Clock.AdvanceMs(5 * TickMs);
    Port.SetTimerTrigger(timer, 0, true);
    Clock.AdvanceMs(10 * TickMs);  // a timer expires once its count of ticks has passed
    Device->DispatchPass(0);
    EXPECT_TRUE(fired.empty());
    Clock.AdvanceMs(TickMs);
    Device->DispatchPass(0);
    EXPECT_EQ(fired, std::vector<std::uint16_t>{timer});
}

// For a data trigger the general OnTrigger comes before OnTriggerData, and the same order holds
// for the availability notification. The exception from the data handler goes to the hook while
// delivery goes on, and the avail handler reads both bytes, leaving the input buffer empty.
TEST_F(PortTest, EventsComeWithTheirKindAndAHandlersExceptionGoesToTheHook) {
    Port.SetOpen(true);
    std::vector<std::string> seen;
    std::vector<std::string> reported;
    SetEventExceptionHook([&](TSioCustomComPort& cp, std::exception_ptr e) {
        EXPECT_EQ(&cp, &Port);
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            reported.push_back(ex.what());
        }
    });
    const std::uint16_t ok = Port.AddDataTrigger("ok", true);
    Port.SetOnTrigger([&](TSioCustomComPort&, std::uint16_t msg, std::uint16_t h, std::uint16_t data) {
        seen.push_back("trigger " + std::to_string(msg) + " " + std::to_string(h) + " " + std::to_string(data));
    });
    Port.SetOnTriggerAvail([&](TSioCustomComPort& cp, std::uint16_t count) {
        seen.push_back("avail " + std::to_string(count));
        for (std::uint16_t i = 0; i < count; ++i) cp.GetChar();
    });
    Port.SetOnTriggerData([&](TSioCustomComPort&, std::uint16_t h) {
        seen.push_back("data " + std::to_string(h));
        throw std::runtime_error("handler failed");
    });
    Device->Arrive("OK");
    Device->DispatchPass(evRxChar);
    const std::string handle = std::to_string(ok);
    EXPECT_EQ(seen, (std::vector<std::string>{"trigger 32258 " + handle + " 2", "data " + handle,
                                              "trigger 32257 2 2", "avail 2"}));
    EXPECT_EQ(reported, std::vector<std::string>{"handler failed"});
    EXPECT_EQ(Port.InBuffUsed(), 0);
}

// The port's handler is installed only while at least one trigger event is assigned and is removed
// again when the last one is cleared.
TEST_F(PortTest, NoTriggerEventMeansNoNotificationsForThePort) {
    Port.SetOpen(true);
    EXPECT_FALSE(Device->PortHandlerInstalled());
    Port.SetOnTriggerOutSent([](TSioCustomComPort&) {});
    EXPECT_TRUE(Device->PortHandlerInstalled());
    Port.SetOnTriggerOutSent(nullptr);
    EXPECT_FALSE(Device->PortHandlerInstalled());
}

// While the port is closed, only on and off are kept. When open, pause stops the device's logging
// and on resumes it, clear leaves the state on, and off stops it. A dump while off writes nothing;
// a dump while on writes SIO.LOG and leaves logging off. InitLogging starts the log again, and a
// new size keeps a running log running.
TEST_F(PortTest, LogStatesFollowTheStateMachine) {
    crvu::test::WorkDir dir;
    Port.SetLogging(tlPause);  // closed: only on or off is kept
    EXPECT_EQ(Port.Logging(), tlOff);
    Port.SetLogging(tlOn);
    EXPECT_EQ(Port.Logging(), tlOn);
    Port.SetOpen(true);
    EXPECT_TRUE(Device->LoggingOn());  // started as the port opened
    Port.SetLogging(tlPause);
    EXPECT_EQ(Port.Logging(), tlPause);
    EXPECT_FALSE(Device->LoggingOn());
    Port.SetLogging(tlOn);  // resumes
    EXPECT_TRUE(Device->LoggingOn());
    Port.AddStringToLog("note");
    Port.SetLogging(tlClear);
    EXPECT_EQ(Port.Logging(), tlOn);
    Port.SetLogging(tlOff);
    EXPECT_FALSE(Device->LoggingOn());
    Port.SetLogging(tlDump);  // off: nothing to write
    EXPECT_TRUE(dir.list().size() == 1u);  // Files/ only
    Port.SetLogging(tlOn);
    Port.AddStringToLog("written");
    Port.SetLogging(tlDump);
    EXPECT_EQ(Port.Logging(), tlOff);
    EXPECT_FALSE(dir.read("SIO.LOG").empty());
    // A new size restarts a running log with that size.
    Port.InitLogging(0);
    EXPECT_EQ(Port.Logging(), tlOn);
    Port.SetLogSize(20000);
    EXPECT_EQ(Port.Logging(), tlOn);
    EXPECT_TRUE(Device->LoggingOn());
    Port.SetOpen(false);
}

// While loading, SetOpen only stores the request, and Loaded acts on it. An open that fails inside
// Loaded goes to the event exception hook instead of escaping, and the port stays closed.
TEST_F(PortTest, ALoadingComponentOpensWhenLoadingEnds) {
    Port.BeginLoading();
    Port.SetOpen(true);
    EXPECT_EQ(Made, 0);
    EXPECT_TRUE(Port.Open());  // stored
    Port.Loaded();
    EXPECT_EQ(Made, 1);
    EXPECT_EQ(Port.PortState(), TPortState::Open);
    Port.SetOpen(false);

    std::vector<std::int32_t> reported;
    SetEventExceptionHook([&](TSioCustomComPort&, std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const ESioException& ex) {
            reported.push_back(ex.ErrorCode());
        }
    });
    Script = [](TScriptedDispatcher& d) {
        d.OpenResult = -1;
        d.OpenError = 5;
    };
    Port.BeginLoading();
    Port.SetOpen(true);
    Port.Loaded();  // the failure is shown, loading goes on
    EXPECT_EQ(reported, std::vector<std::int32_t>{ecAlreadyOpen});
    EXPECT_FALSE(Port.Open());
}

// The users were registered as window, plain callback and extended callback, and they are told in
// the reverse order, each time before the component's own OnPortOpen or OnPortClose event. The
// extended callback is told twice during the close, while the others are told once. After two
// users are deregistered, one remains.
TEST_F(PortTest, UsersAreToldOfOpenAndCloseFromTheLastToTheFirst) {
    std::vector<std::string> told;
    TSioNotifyWindow window(Port.NotifyQueue(), [&](std::uint32_t msg, std::uint32_t, std::uint32_t) {
        told.push_back("window " + std::to_string(msg));
    });
    Port.RegisterUserEx(window.Ref());
    const auto plain = Port.RegisterUserCallback(
        [&](TSioCustomComPort&, bool opening) { told.push_back(opening ? "cb open" : "cb closed"); });
    Port.RegisterUserCallbackEx([&](TSioCustomComPort&, TSioCallbackType t) {
        told.push_back("ex " + std::to_string(static_cast<int>(t)));
    });
    Port.SetOnPortOpen([&](TSioCustomComPort&) { told.push_back("OnPortOpen"); });
    Port.SetOnPortClose([&](TSioCustomComPort&) { told.push_back("OnPortClose"); });
    Port.SetOpen(true);
    Port.SetOpen(false);
    EXPECT_EQ(told, (std::vector<std::string>{"ex 0", "cb open", "window 32264", "OnPortOpen",
                                              "ex 1", "window 32266", "ex 2", "cb closed",
                                              "window 32265", "OnPortClose"}));
    Port.DeregisterUserCallback(plain);
    Port.DeregisterUser(window.Ref());
    EXPECT_EQ(Port.UserCount(), 1u);
}

// Assign copies the settings, including the port number and log name, but not the open state. The
// triggers of the open source come back in the copy's dispatcher, under the same handle and type,
// once the copy opens.
TEST_F(PortTest, AssignCopiesTheSettingsAndTheTriggersOfAnOpenSource) {
    Port.SetBaud(57600);
    Port.SetLogName("A.LOG");
    Port.SetOpen(true);
    const std::uint16_t ok = Port.AddDataTrigger("OK", false);
    TSioComPort copy;
    copy.SetDispatcherFactory([this](TSioCustomComPort&) {
        auto d = std::make_unique<TScriptedDispatcher>();
        Device = d.get();
        return d;
    });
    copy.Assign(Port);
    EXPECT_FALSE(copy.Open());
    EXPECT_EQ(copy.Baud(), 57600);
    EXPECT_EQ(copy.ComNumber(), 3);
    EXPECT_EQ(copy.LogName(), "A.LOG");
    Port.SetOpen(false);
    copy.SetOpen(true);
    TTriggerType type = ttNone;
    EXPECT_EQ(Device->FindTriggerFromHandle(ok, false, type), 0);
    EXPECT_EQ(type, ttData);
}

// Turning RS485 mode on requires a device that supports it; it then removes RTS from the flow
// options and lowers RTS. Setting new flow options that include hwfRequireCTS switches the mode
// off again.
TEST_F(PortTest, RS485ModeTakesRtsAwayFromFlowControl) {
    Script = [](TScriptedDispatcher& d) { d.SupportsRs485 = true; };
    Port.SetHWFlowOptions(hwfUseDTR | hwfUseRTS);
    Port.SetOpen(true);
    Port.SetRS485Mode(true);
    EXPECT_EQ(Port.HWFlowOptions(), hwfUseDTR);
    EXPECT_FALSE(Port.RTS());
    EXPECT_TRUE(Device->Rs485Active());
    Port.SetHWFlowOptions(hwfUseDTR | hwfRequireCTS);
    EXPECT_FALSE(Port.RS485Mode());
}

}  // namespace
}  // namespace sio
