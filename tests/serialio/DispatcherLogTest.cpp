// The dispatch log and trace kept by a running dispatcher: entries made by the dispatching
// thread and by the owner's calls end up in SIO.LOG and SIO.TRC.
#include <gtest/gtest.h>

#include "support/TempDir.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>

#include "serialio/DispatcherHarness.h"

namespace sio {
namespace {

using test::TDispatcherHarness;

using crvu::test::TempDir;

// Opens the file in binary, so the "\r\n" line ends that the dumps write reach the comparison
// unchanged.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Ends every line with "\r\n", the line end of the dumped log and trace. For example, Lines({"a",
// ""}) gives "a\r\n\r\n", which is how the trace's empty separator line is expressed.
std::string Lines(std::initializer_list<const char*> lines) {
    std::string text;
    for (const char* line : lines) text += std::string(line) + "\r\n";
    return text;
}

// The dispatcher gets the same values through SetLogHeaderSource, so the expected header can be
// built with FormatLogHeader from an identical call.
TSioLogHeaderInfo FixedHeader() {
    TSioLogHeaderInfo info;
    info.compiler = "test compiler";
    info.operatingSystem = "test system";
    info.localTime.tm_year = 124;
    return info;
}

// A clock that stands still makes every entry's time 0000.000.
class DispatcherLog : public testing::Test {
protected:
    // Set before any test dumps, so every header written into SIO.LOG comes from FixedHeader.
    DispatcherLog() { h.D.SetLogHeaderSource(FixedHeader); }
    // Members are built in order and destroyed in reverse. The clock and its override therefore
    // exist before the dispatcher in h is made, and they outlive it.
    TSioManualClock Clock{55 * 1000};
    TSioClockOverride Override{Clock};
    TDispatcherHarness h;
    TempDir dir;
};

TEST_F(DispatcherLog, AnExchangeThroughTheThreadsIsWrittenToTheLog) {
    // This log is set up before the port opens. The open discards it, so the dump below finds no
    // log: it returns 0 and creates no file.
    h.D.InitDispatchLogging(50000);
    ASSERT_EQ(h.Open(), 0);
    EXPECT_FALSE(h.D.LoggingOn());  // an open starts without a log
    EXPECT_EQ(h.D.DumpDispatchLog(dir / "SIO.LOG", false, false), 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "SIO.LOG"));

    h.D.InitDispatchLogging(50000);
    EXPECT_TRUE(h.D.LoggingOn());
    // The 8 returned here is the number the log prints for this data trigger, both in its
    // allocation entry and when it fires.
    ASSERT_EQ(h.D.AddDataTrigger("OK", false), 8);
    ASSERT_EQ(h.D.PutString("AT\r"), 0);
    EXPECT_EQ(h.Line.Receive(3), "AT\r");
    h.Line.Send("OK\r");
    ASSERT_TRUE(h.WaitFor([&] { return h.Received == "OK\r"; }));
    h.D.AddStringToLog("done");

    ASSERT_EQ(h.D.DumpDispatchLog(dir / "SIO.LOG", false, false), 0);
    // The order of the expected entries: the trigger allocation, the write of "AT\r", the read of
    // "OK\r", the data trigger, the avail trigger for 3 bytes, and finally the owner's own string.
    // A carriage return is printed as [13].
    EXPECT_EQ(ReadFile(dir / "SIO.LOG"), FormatLogHeader(FixedHeader(), "COM7") +
                                             Lines({
                                                 "0000.000  TrigAllc  Data          00000008  OK",
                                                 "0000.000  Dispatch  WriteCom      00000003  AT[13]",
                                                 "0000.000  Dispatch  ReadCom       00000003  OK[13]",
                                                 "0000.000  Trigger   Data          00000008  ",
                                                 "0000.000  Trigger   Avail         00000003  ",
                                                 "0000.000  User                    00000000  done",
                                             }));
    EXPECT_FALSE(h.D.LoggingOn());  // written out and freed
}

TEST_F(DispatcherLog, TheTraceKeepsTheBytesOfBothDirections) {
    ASSERT_EQ(h.Open(), 0);
    EXPECT_FALSE(h.D.TracingOn());
    ASSERT_EQ(h.D.InitTracing(100), 0);
    // The same size fails with ecBadArgument once the dump below has freed the trace. It is
    // accepted here only because a trace already exists.
    EXPECT_EQ(h.D.InitTracing(4000001), 0);  // an existing trace is only emptied
    ASSERT_EQ(h.D.PutString("AT\r"), 0);
    EXPECT_EQ(h.Line.Receive(3), "AT\r");
    h.Line.Send("OK\r");
    ASSERT_TRUE(h.WaitFor([&] { return h.Received == "OK\r"; }));
    ASSERT_EQ(h.D.DumpTrace(dir / "SIO.TRC", false, false), 0);
    // The expected text is a "Transmit: " line, then the bytes sent, then an empty line, then a
    // "Receive: " line with the bytes read.
    EXPECT_EQ(ReadFile(dir / "SIO.TRC"), Lines({"Transmit: ", "AT[13]", "", "Receive: ", "OK[13]"}));
    EXPECT_FALSE(h.D.TracingOn());
    EXPECT_EQ(h.D.InitTracing(4000001), ecBadArgument);
}

// The avail handler runs on the dispatching thread here, so that its entries are made while
// this thread dumps.
struct TReader {
    // Must be set before the handler is registered, because OnTrigger dereferences it with no
    // check.
    TSioBaseDispatcher* D = nullptr;
    std::atomic<std::size_t> Read{0};
    // Takes at most first bytes and stops early when GetChar returns nonzero. Read is atomic
    // because this runs on the dispatching thread while the test thread polls it.
    void OnTrigger(std::uint32_t msg, std::uint32_t first, std::uint32_t) {
        std::uint8_t c;
        if (msg != MsgTriggerAvail) return;
        for (std::uint32_t i = 0; i < first && D->GetChar(c) == 0; ++i) Read.fetch_add(1);
    }
};

TEST_F(DispatcherLog, DumpsWhileTheDispatchingThreadAddsEntries) {
    TReader reader{&h.D};
    // Opened directly rather than through the harness's Open. No window is registered and no modem
    // lines are asserted, so only the event handler sees triggers.
    ASSERT_EQ(h.D.InitPort(h.Line.SlavePath(), 19200, 0, 8, 1, 4096, 4096, 0), 0);
    h.D.RegisterEventTriggerHandler(MakeTriggerMethod<&TReader::OnTrigger>(&reader));
    h.D.ChangeLengthTrigger(1);
    std::string stream;
    // piece is a twentieth of the stream, rounded down. The 20 rounds therefore send piece * 20
    // bytes, up to 19 fewer than the whole stream, and the wait below counts exactly those.
    for (int i = 0; i < 400; ++i) stream += "reply " + std::to_string(i) + "\r";
    const std::size_t piece = stream.size() / 20;
    for (std::size_t round = 0; round < 20; ++round) {
        // Each round makes a fresh log, sends a slice and appends the log to the file while the
        // dispatching thread may still be reading that slice and adding entries.
        h.D.InitDispatchLogging(4000);
        h.Line.Send(stream.substr(round * piece, piece));
        h.D.AddStringToLog("round " + std::to_string(round));
        ASSERT_EQ(h.D.AppendDispatchLog(dir / "SIO.LOG", false, false), 0);
    }
    ASSERT_TRUE(h.WaitFor([&] { return reader.Read.load() == piece * 20; }));
    const std::string log = ReadFile(dir / "SIO.LOG");
    // rfind with position 0 only matches at the start, so this checks that the file begins with
    // the header line.
    EXPECT_EQ(log.rfind("SIO v1.00\r\n", 0), 0u);
    // The last round's marker reached the file, so the appends did not stop part way.
    EXPECT_NE(log.find("round 19"), std::string::npos);
}

}  // namespace
}  // namespace sio
