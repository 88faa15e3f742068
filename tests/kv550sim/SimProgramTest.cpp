// The built kv550sim end to end: started in a temporary folder, driven through its
// Ports/COMn link as the tool drives it.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "tests/support/TempDir.h"
#include "tests/kv550sim/SimProcess.h"

namespace crvu::test {
namespace {

namespace fs = std::filesystem;

// The image's length counts each line with CR LF, 17 and 13 bytes, giving the 0x1E of the
// "D00001E" command sent first, even though the port sends each line with CR only.
const std::string kLine1 = ":020000040000FA";  // 15 + CR LF
const std::string kLine2 = ":00000001FF";      // 11 + CR LF: 30 = 0x1E in all

// Each test gets fresh folders, so links and saved images from one test never reach another.
struct SimProgram : ::testing::Test {
    TempDir work;
    TempDir scratch;  // standard error, kept apart from the working folder
    fs::path errPath = scratch.path() / "stderr";

    std::string Err() const { return scratch.read("stderr"); }

    // Starts the simulator and returns its ready line's slave path.
    std::string Start(std::unique_ptr<SimProcess>& sim, std::vector<std::string> arguments,
                      const std::string& port = "COM1", const std::string& linkShown = "Ports/COM1") {
        sim = std::make_unique<SimProcess>(work.path(), std::move(arguments), errPath);
        std::string ready = sim->ReadLine();
        std::smatch m;
        // The ready line must read "kv550sim: <port> -> /dev/pts/<n> (<link>)". The captured
        // terminal path is returned, or an empty string when the line did not match.
        const std::regex pattern("kv550sim: " + port + " -> (/dev/pts/[0-9]+) \\(" + linkShown + "\\)");
        EXPECT_TRUE(std::regex_match(ready, m, pattern)) << "ready line: " << ready << "\nstderr: " << Err();
        return m.size() > 1 ? m[1].str() : std::string();
    }
};

TEST_F(SimProgram, ProgramsAndReportsThenEndsCleanlyOnSigterm) {
    work.write("report.txt", "Test report\r\nResult: PASS\r\n");
    std::unique_ptr<SimProcess> sim;
    std::string slave = Start(sim, {"--save-image", "got.hex", "--report", "report.txt"});
    const fs::path link = work.path() / "Ports" / "COM1";
    ASSERT_TRUE(fs::is_symlink(link));
    // The link under Ports in the working folder points at the terminal named in the ready line.
    EXPECT_EQ(fs::read_symlink(link), slave);

    {
        ToolPort port(link);
        EXPECT_EQ(port.Ask("D00001E"), "OK");
        EXPECT_EQ(port.Ask(kLine1), "OK");
        EXPECT_EQ(port.Ask(kLine2), "OK");
        // The image is written by the time the last OK arrives, with CR LF line ends added back.
        EXPECT_EQ(work.read("got.hex"), kLine1 + "\r\n" + kLine2 + "\r\n");
    }
    // The tool closed its port: the unit is still there when it opens it again.
    {
        ToolPort port(link);
        // "U" asks for the report. Each report line comes back ended by CR, each "OK" fetches the
        // next, and a "~" line marks the end.
        EXPECT_EQ(port.Ask("U", "\r"), "Test report\r");
        EXPECT_EQ(port.Ask("OK", "\r"), "Result: PASS\r");
        EXPECT_EQ(port.Ask("OK", "\r"), "~\r");
        port.Send("OK\r");
        // Answered by nothing; a next exchange shows the final OK was taken.
        EXPECT_EQ(port.Ask("D000000"), "OK");
    }

    sim->Signal(SIGTERM);
    // SIGTERM ends the program with status 0, removes the link and leaves a count of delivered
    // report lines on standard error.
    EXPECT_EQ(sim->Wait(), 0) << Err();
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_NE(Err().find("report delivered: 2 lines"), std::string::npos) << Err();
}

TEST_F(SimProgram, PacingTakesAtLeastTheWireTime) {
    std::unique_ptr<SimProcess> sim;
    Start(sim, {"--baud", "1200"});  // 8.33 ms a byte
    ToolPort port(work.path() / "Ports" / "COM1");
    auto start = SteadyClock::now();
    EXPECT_EQ(port.Ask("D00001E"), "OK");
    EXPECT_EQ(port.Ask(kLine1), "OK");
    EXPECT_EQ(port.Ask(kLine2), "OK");
    auto elapsed = SteadyClock::now() - start;
    // 8 + 16 + 12 bytes received and 6 sent, one after another: 42 bytes, 350 ms.
    EXPECT_GE(elapsed, std::chrono::milliseconds(340));
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    sim->Signal(SIGINT);
    EXPECT_EQ(sim->Wait(), 0);
}

TEST_F(SimProgram, HangsUpMidImageAndComesBackUnderTheSameLink) {
    std::unique_ptr<SimProcess> sim;
    // "--hangup-after" counts text lines from 0, so 1 hangs up on the second line, kLine2, and
    // "--reconnect" brings a new terminal up after its delay.
    Start(sim, {"--hangup-after", "1", "--reconnect", "100", "--save-image", "got.hex"});
    const fs::path link = work.path() / "Ports" / "COM1";
    {
        ToolPort port(link);
        EXPECT_EQ(port.Ask("D00001E"), "OK");
        EXPECT_EQ(port.Ask(kLine1), "OK");
        port.Send(kLine2 + "\r");
        EXPECT_TRUE(port.WaitHangUp(3000));
    }
    // After the reconnect the program prints a fresh ready line and points the same link at the
    // new terminal.
    std::string again = sim->ReadLine();
    EXPECT_NE(again.find("kv550sim: COM1 -> /dev/pts/"), std::string::npos) << again;
    ASSERT_TRUE(fs::is_symlink(link));
    {
        ToolPort port(link);
        EXPECT_EQ(port.Ask("D00001E"), "OK");
        EXPECT_EQ(port.Ask(kLine1), "OK");
        EXPECT_EQ(port.Ask(kLine2), "OK") << "the hang-up is spent";
    }
    // The saved image holds only the complete second attempt, not the lines from before the
    // hang-up.
    EXPECT_EQ(work.read("got.hex"), kLine1 + "\r\n" + kLine2 + "\r\n");
    sim->Signal(SIGTERM);
    EXPECT_EQ(sim->Wait(), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

TEST_F(SimProgram, WithoutReconnectAHangUpEndsTheProgram) {
    std::unique_ptr<SimProcess> sim;
    fs::create_directory(work.path() / "bench");
    // "--dir" moves the Ports folder under bench, and the ready line shows the link relative to
    // the working folder.
    Start(sim, {"--hangup-after", "0", "--port", "COM7", "--dir", "bench"}, "COM7", "bench/Ports/COM7");
    const fs::path link = work.path() / "bench" / "Ports" / "COM7";
    ToolPort port(link);
    EXPECT_EQ(port.Ask("D00001E"), "OK");
    port.Send(kLine1 + "\r");
    EXPECT_TRUE(port.WaitHangUp(3000));
    // With no reconnect, the hang-up ends the program with status 0 and its link removed.
    EXPECT_EQ(sim->Wait(), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

// A link left by an earlier run is replaced. A regular file in the link's place instead makes the
// program stop with status 1 and leaves the file as it was.
TEST_F(SimProgram, ReplacesAStaleLinkAndNothingElse) {
    fs::create_directories(work.path() / "Ports");
    fs::create_symlink("/dev/pts/no-such-terminal", work.path() / "Ports" / "COM1");
    {
        std::unique_ptr<SimProcess> sim;
        Start(sim, {});
        sim->Signal(SIGTERM);
        EXPECT_EQ(sim->Wait(), 0);
    }
    work.write("Ports/COM2", "a file of the user's");
    SimProcess sim(work.path(), {"--port", "COM2"}, errPath);
    EXPECT_EQ(sim.Wait(), 1);
    EXPECT_EQ(work.read("Ports/COM2"), "a file of the user's");
    EXPECT_NE(Err().find("not a symbolic link"), std::string::npos) << Err();
}

// Usage errors exit with 2, and "--help" prints usage and exits 0. A missing folder or report file
// exits with 1 before any folder or link is created.
TEST_F(SimProgram, UsageAndFileErrorsHaveTheirExitStatus) {
    {
        SimProcess sim(work.path(), {"--port", "COM99"}, errPath);
        EXPECT_EQ(sim.Wait(), 2);
        EXPECT_NE(Err().find("--port"), std::string::npos) << Err();
    }
    {
        SimProcess sim(work.path(), {"--help"}, errPath);
        EXPECT_NE(sim.ReadLine().find("Usage: kv550sim"), std::string::npos);
        EXPECT_EQ(sim.Wait(), 0);
    }
    {
        SimProcess sim(work.path(), {"--dir", "no-such-folder"}, errPath);
        EXPECT_EQ(sim.Wait(), 1);
        EXPECT_NE(Err().find("no-such-folder"), std::string::npos) << Err();
        EXPECT_FALSE(fs::exists(work.path() / "no-such-folder"));
    }
    {
        SimProcess sim(work.path(), {"--report", "missing.txt"}, errPath);
        EXPECT_EQ(sim.Wait(), 1);
        EXPECT_NE(Err().find("missing.txt"), std::string::npos) << Err();
        EXPECT_FALSE(fs::exists(work.path() / "Ports" / "COM1"));
    }
}

}  // namespace
}  // namespace crvu::test
