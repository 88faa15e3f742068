// crvuctl program and report end to end: the built crvuctl against the built kv550sim on a
// pseudo-terminal linked as Ports/COM1 of a temporary copy of the demo working folder. The
// port scan looks at a fake machine (--system-root), so no tty of this machine is opened.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "e2e/CrvuctlChild.h"
#include "kv550sim/SimProcess.h"
#include "support/FakeSystem.h"
#include "support/Pty.h"
#include "support/TempDir.h"
#include "tools/CrvuctlRunner.h"

namespace {

namespace fs = std::filesystem;
using crvu::test::CrvuctlOutcome;
using crvu::test::ReadAll;
using crvu::test::SimProcess;
using testing::HasSubstr;
using testing::Not;

// A real-time failure takes three answer time-outs of 2970 ms.
constexpr int kThreeTimeOutsMs = 3 * 2970;

// Removes every CR, so images that differ only in CR LF versus LF ends compare equal.
std::string WithoutCr(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

class CrvuctlExchange : public ::testing::Test {
protected:
    CrvuctlExchange() {
        // Each test gets its own copy of the demo working folder, so files written by crvuctl or
        // the simulator cannot leak between tests.
        fs::copy(CRVU_SOURCE_DIR "/examples/demo", work(), fs::copy_options::recursive);
        fs::create_directories(scratch());
    }

    fs::path work() const { return dir.path() / "work"; }
    fs::path scratch() const { return dir.path() / "scratch"; }
    // Reads the standard error file that startSim hands to SimProcess; many failure messages print
    // it.
    std::string simErr() const { return ReadAll(dir.path() / "sim.err"); }

    // Starts the simulated unit as COM1 of the working folder and waits until it is ready.
    void startSim(std::vector<std::string> arguments) {
        sim = std::make_unique<SimProcess>(work(), std::move(arguments), dir.path() / "sim.err");
        // The first line the simulator prints must mention COM1 before any test talks to it.
        ASSERT_THAT(sim->ReadLine(), HasSubstr("COM1")) << simErr();
    }

    // "crvuctl COMMAND --system-root FAKE ARGS...".
    std::vector<std::string> args(const std::string& command, std::vector<std::string> more) const {
        // Example: args("program", {"1"}) gives {"program", "--system-root", ROOT, "1"}, with ROOT
        // the fake machine's root.
        more.insert(more.begin(), {command, "--system-root", fake.Root().string()});
        return more;
    }
    CrvuctlOutcome run(const std::string& command, std::vector<std::string> more = {}) const {
        return crvu::test::RunCrvuctl(work(), scratch(), args(command, std::move(more)));
    }

    // The image that crvuctl build saves for the devices (what programming them must send).
    std::string builtImage(const std::vector<std::string>& devices) const {
        // Runs crvuctl build without --system-root; the image lands in work/expected.hex, which
        // tests then pass with --file.
        std::vector<std::string> arguments{"build", "-o", "expected.hex"};
        arguments.insert(arguments.end(), devices.begin(), devices.end());
        const CrvuctlOutcome built = crvu::test::RunCrvuctl(work(), scratch(), arguments);
        EXPECT_EQ(built.exitCode, 0) << built.err;
        return ReadAll(work() / "expected.hex");
    }

    std::size_t countInSimErr(const std::string& text) const {
        const std::string log = simErr();
        std::size_t count = 0;
        // The search restarts one character past each hit, so overlapping matches count too.
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
        return count;
    }

    // Declared before fake, which is built from dir.path(), and before sim, so sim is destroyed
    // first and dir last.
    crvu::test::TempDir dir;
    crvu::test::FakeSystem fake{dir.path() / "machine"};
    std::unique_ptr<SimProcess> sim;
};

// ---- Programming --------------------------------------------------------------------------

struct AcceptedRun {
    const char* okAnswer;
    bool fromFile;
};

class CrvuctlProgramAccepted : public CrvuctlExchange, public ::testing::WithParamInterface<AcceptedRun> {};

TEST_P(CrvuctlProgramAccepted, ImageArrivesWholeAndTheLogIsWritten) {
    // The image crvuctl build makes for devices 1, 2 and 3 is what the simulator must save,
    // whether programming names the devices or the file.
    const std::string expected = builtImage({"1", "2", "3"});
    startSim({"--ok-answer", GetParam().okAnswer, "--save-image", "got.hex"});
    const CrvuctlOutcome outcome = GetParam().fromFile ? run("program", {"--file", "expected.hex"})
                                                       : run("program", {"1", "2", "3"});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_THAT(outcome.err, HasSubstr("info: KV550/M successfully programmed !"));
    EXPECT_EQ(WithoutCr(ReadAll(work() / "got.hex")), WithoutCr(expected)) << simErr();
    // The exchange log is written even on success.
    EXPECT_GT(fs::file_size(work() / "SIO.LOG"), 0u);
    // Not a terminal: a few plain progress lines, the last at the whole image.
    const auto lines = std::count(outcome.err.begin(), outcome.err.end(), '\n');
    // Standard error goes to a file, so progress is printed as separate lines; at most ten lines
    // in all.
    EXPECT_LE(lines, 10) << outcome.err;
    EXPECT_THAT(outcome.err, HasSubstr("100% "));
}

INSTANTIATE_TEST_SUITE_P(Answers, CrvuctlProgramAccepted,
                         ::testing::Values(AcceptedRun{"OK", false}, AcceptedRun{"ok", true}, AcceptedRun{"Ok", false}),
                         [](const auto& info) {
                             // Names the instances "OK_devices", "ok_file" and "Ok_devices"; the
                             // three spellings keep the names unique.
                             return std::string(info.param.okAnswer) + (info.param.fromFile ? "_file" : "_devices");
                         });

TEST_F(CrvuctlExchange, TwoFailedSendsOfALineThenOkGoOnWithAFreshCount) {
    // Line 3 meets two time-outs (real time, about 6 s), line 4 two ERR answers: each has
    // its own three sends.
    const std::string expected = builtImage({"1"});
    startSim({"--silent-on", "3:2", "--err-on", "4:2", "--save-image", "got.hex"});
    const CrvuctlOutcome outcome = run("program", {"1"});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(WithoutCr(ReadAll(work() / "got.hex")), WithoutCr(expected));
}

TEST_F(CrvuctlExchange, ThreeErrAnswersFailTheProgramming) {
    // Builds expected.hex; the returned image is not needed.
    builtImage({"1"});
    startSim({"--err-on", "5:3"});
    const CrvuctlOutcome outcome = run("program", {"--file", "expected.hex"});
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_THAT(outcome.err, HasSubstr("error: KV550/M error\n"));
    EXPECT_THAT(outcome.err, HasSubstr("Failed (ERR answer): ERR answer to image line 5 of "));
    EXPECT_THAT(outcome.err, HasSubstr("sent 3 times"));
    EXPECT_THAT(outcome.err, Not(HasSubstr("successfully")));
    EXPECT_GT(fs::file_size(work() / "SIO.LOG"), 0u);
}

TEST_F(CrvuctlExchange, SilentUnitFailsAfterThreeTimeOuts) {
    startSim({"--silent-on", "0:3"});
    builtImage({"1"});
    const auto started = std::chrono::steady_clock::now();
    const CrvuctlOutcome outcome = run("program", {"--file", "expected.hex"});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_THAT(outcome.err, HasSubstr("error: Time Out error : cannot contact KV550/M\n"));
    EXPECT_THAT(outcome.err, HasSubstr("Failed (Time Out): No answer to the length command"));
    // Three time-outs of 2970 ms are 8910 ms; 200 ms is allowed for timing slack, so the wait must
    // be at least 8710 ms.
    EXPECT_GE(took, std::chrono::milliseconds(kThreeTimeOutsMs - 200));
    EXPECT_GT(fs::file_size(work() / "SIO.LOG"), 0u);
}

TEST_F(CrvuctlExchange, UnitHangingUpMidImageFailsWithoutSpinningAndTheNextRunWorks) {
    const std::string expected = builtImage({"1", "2"});
    startSim({"--hangup-after", "20", "--reconnect", "300", "--save-image", "got.hex"});
    // Started in the background so its wait can be bounded and its processor time read.
    crvu::test::CrvuctlChild failing(work(), scratch(), args("program", {"1", "2"}));
    // Allows the three time-outs, 8910 ms, plus ten seconds before the child is killed.
    const auto ended = failing.Wait(kThreeTimeOutsMs + 10000);
    ASSERT_TRUE(ended.inTime) << "crvuctl hung after the unit hung up";
    EXPECT_EQ(ended.outcome.exitCode, 1);
    EXPECT_THAT(ended.outcome.err, HasSubstr("error: Time Out error : cannot contact KV550/M\n"));
    EXPECT_THAT(ended.outcome.err, HasSubstr("image line 21 of"));
    // Nine seconds of waiting must not be nine seconds of processor.
    const double cpuSeconds = ended.usage.ru_utime.tv_sec + ended.usage.ru_utime.tv_usec / 1e6 +
                              ended.usage.ru_stime.tv_sec + ended.usage.ru_stime.tv_usec / 1e6;
    // User plus system time below 1.5 s shows the waits block instead of polling the port in a
    // loop.
    EXPECT_LT(cpuSeconds, 1.5);

    // The simulator comes back on COM1 within five seconds, and a fresh run then programs both
    // devices.
    ASSERT_THAT(sim->ReadLine(5000), HasSubstr("COM1")) << "the unit did not come back: " << simErr();
    const CrvuctlOutcome again = run("program", {"1", "2"});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(WithoutCr(ReadAll(work() / "got.hex")), WithoutCr(expected));
}

TEST_F(CrvuctlExchange, InterruptStopsTheExchangeClosesThePortAndWritesTheLog) {
    builtImage({"1", "2", "3"});
    startSim({"--delay", "15", "--save-image", "got.hex"});
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        // Removed each round, so the size check below only sees the log of this run.
        fs::remove(work() / "SIO.LOG");
        crvu::test::CrvuctlChild child(work(), scratch(), args("program", {"--file", "expected.hex"}));
        // Signals arrive only once programming has reached 25%, so the exchange is stopped midway.
        ASSERT_TRUE(child.WaitForErr("25% ", 10000)) << ReadAll(scratch() / "stderr");
        child.Signal(signal);
        const auto ended = child.Wait(5000);
        ASSERT_TRUE(ended.inTime);
        EXPECT_EQ(ended.outcome.exitCode, 1);
        EXPECT_THAT(ended.outcome.err, HasSubstr("interrupted: the exchange was stopped; the port is closed"));
        EXPECT_THAT(ended.outcome.err, Not(HasSubstr("successfully")));
        EXPECT_GT(fs::file_size(work() / "SIO.LOG"), 0u);
        // The simulator never saved an image, since the image did not arrive whole.
        EXPECT_FALSE(fs::exists(work() / "got.hex"));
    }
    // The unit is none the worse: the next run programs it.
    const CrvuctlOutcome outcome = run("program", {"--file", "expected.hex"});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
}

// ---- Report -------------------------------------------------------------------------------

TEST_F(CrvuctlExchange, ReportIsStoredAsReceivedPrintableTextUpToTheEndMarker) {
    // CR LF ends, control bytes, bytes from 0x80, an empty line, "Err" inside a line (the
    // last acknowledgement is sent again) and "~" inside a line (the end: not stored, and
    // its CR gets the final acknowledgement).
    dir.write("work/unit-report.txt",
              "ALPHA\r\nb\x01" "e\x7f\r\n\r\ncaf\xe9 \x80x\r\nan Err inside\r\nstop~here\r\nnever\r\n");
    startSim({"--report", "unit-report.txt", "--verbose"});
    const CrvuctlOutcome saved = run("report", {"-o", "Report.txt"});
    EXPECT_EQ(saved.exitCode, 0) << saved.err;
    EXPECT_EQ(ReadAll(work() / "Report.txt"), "ALPHA\r\nbe\x7f\r\n\r\ncaf x\r\nan Err inside\r\n");
    EXPECT_THAT(saved.err, HasSubstr("KV550/M report successfully received ! (5 lines)"));
    EXPECT_GT(fs::file_size(work() / "SIO.LOG"), 0u);
    // Five acknowledgements, one sent again for the "Err", and the final one.
    for (int i = 0; i < 400 && countInSimErr("< OK\\r") < 7; ++i) ::poll(nullptr, 0, 5);
    EXPECT_EQ(countInSimErr("< OK\\r"), 7u) << simErr();

    // Without -o the report goes to standard output with plain LF ends.
    const CrvuctlOutcome printed = run("report");
    EXPECT_EQ(printed.exitCode, 0) << printed.err;
    EXPECT_EQ(printed.out, "ALPHA\nbe\x7f\n\ncaf x\nan Err inside\n");
}

// ---- Ports --------------------------------------------------------------------------------

TEST_F(CrvuctlExchange, NoPortAtAllSaysHowToNameOne) {
    // No simulator is started and the fake machine has no serial port, so the scan finds nothing.
    builtImage({"1"});
    for (const char* command : {"program", "report"}) {
        SCOPED_TRACE(command);
        const CrvuctlOutcome outcome = std::string(command) == "program"
                                           ? run(command, {"--file", "expected.hex"})
                                           : run(command);
        EXPECT_EQ(outcome.exitCode, 1);
        EXPECT_THAT(outcome.err, HasSubstr("error: no serial port was found"));
        EXPECT_THAT(outcome.err, HasSubstr("--port COMn"));
        EXPECT_THAT(outcome.err, HasSubstr("'crvuctl ports'"));
        EXPECT_THAT(outcome.err, HasSubstr("Ports/COMn"));
    }
}

TEST_F(CrvuctlExchange, PortHeldByAnotherProgramIsSaidToBeInUse) {
    builtImage({"1"});
    crvu::test::Pty com9;
    // The pseudo-terminal is linked as Ports/COM9, and PortHolder keeps it open so crvuctl finds
    // it busy.
    com9.LinkAsCom(work(), 9);
    crvu::test::PortHolder holder(com9.SlavePath());
    for (const char* command : {"program", "report"}) {
        SCOPED_TRACE(command);
        const CrvuctlOutcome outcome = std::string(command) == "program"
                                           ? run(command, {"--port", "COM9", "--file", "expected.hex"})
                                           : run(command, {"--port", "COM9"});
        EXPECT_EQ(outcome.exitCode, 1);
        EXPECT_THAT(outcome.err, HasSubstr("COM9 is in use by another program"));
        // crvuctl gives up before sending anything to a busy port.
        EXPECT_THAT(outcome.err, HasSubstr("nothing was sent"));
    }
}

// ---- Command line -------------------------------------------------------------------------

TEST_F(CrvuctlExchange, CommandLineMistakesAreUsageErrors) {
    const struct {
        std::vector<std::string> arguments;
        const char* says;
    } cases[] = {
        {{"program"}, "no DEVICE and no --file FILE given"},
        {{"program", "--file", "x.hex", "1"}, "either --file FILE or DEVICEs"},
        {{"program", "--port", "COM", "1"}, "no port name"},
        {{"report", "--port", "com2"}, "no port name"},
        {{"report", "extra"}, "unexpected argument 'extra'"},
    };
    for (const auto& c : cases) {
        // Runs without --system-root, since these mistakes are caught before any port is looked
        // at.
        const CrvuctlOutcome outcome = crvu::test::RunCrvuctl(work(), scratch(), c.arguments);
        // Usage errors exit with 2, not the 1 of a failed exchange.
        EXPECT_EQ(outcome.exitCode, 2) << c.says;
        EXPECT_THAT(outcome.err, HasSubstr(c.says));
    }
    const CrvuctlOutcome help = crvu::test::RunCrvuctl(work(), scratch(), {"--help"});
    EXPECT_THAT(help.out, HasSubstr("  program "));
    EXPECT_THAT(help.out, HasSubstr("  report "));
    for (const char* command : {"program", "report"}) {
        const CrvuctlOutcome own = crvu::test::RunCrvuctl(work(), scratch(), {command, "--help"});
        EXPECT_EQ(own.exitCode, 0);
        EXPECT_THAT(own.out, HasSubstr("Examples:"));
        // Help for a command does not mention --system-root.
        EXPECT_THAT(own.out, Not(HasSubstr("system-root")));
    }
}

}  // namespace
