// kv550sim's command line and the report it serves.
#include "tools/kv550sim/Report.h"
#include "tools/kv550sim/SimOptions.h"

#include <gtest/gtest.h>

namespace crvu::sim {
namespace {

using Outcome = ParsedCommandLine::Outcome;

// With no arguments the result is a run on port 1 in the current folder with no hang-up (times 0).
// The long list then sets every option once, mixing the "--baud=19200" form with separate values.
TEST(SimOptions, DefaultsAndEveryOption) {
    auto plain = ParseCommandLine({});
    ASSERT_EQ(plain.outcome, Outcome::Run);
    EXPECT_EQ(plain.options.port, 1);
    EXPECT_EQ(plain.options.dir, ".");
    EXPECT_EQ(plain.options.unit.okAnswer, "OK");
    EXPECT_EQ(plain.options.unit.hangUp.times, 0u);

    auto all = ParseCommandLine({"--dir", "/tmp/x", "--port", "com12", "--report", "r.txt", "--report-crlf",
                                 "--end-line", "~END", "--ok-answer", "Ok", "--err-answer", "err", "--answer-end",
                                 "crlf", "--delay", "150", "--baud=19200", "--err-on", "3:2", "--err-on", "0",
                                 "--silent-on", "7:3", "--hangup-after", "5", "--reconnect", "2000", "--noise",
                                 "16:4", "--seed", "99", "--rearm-faults", "--save-image", "out.hex", "-v"});
    ASSERT_EQ(all.outcome, Outcome::Run) << all.error;
    const SimOptions& o = all.options;
    EXPECT_EQ(o.dir, "/tmp/x");
    // The port name is read without regard to case, so "com12" gives 12.
    EXPECT_EQ(o.port, 12);
    EXPECT_EQ(*o.reportFile, "r.txt");
    // "--report-crlf" and "--answer-end crlf" both turn into the two bytes CR LF.
    EXPECT_EQ(o.unit.reportLineEnd, "\r\n");
    EXPECT_EQ(o.unit.endLine, "~END");
    EXPECT_EQ(o.unit.okAnswer, "Ok");
    EXPECT_EQ(o.unit.errAnswer, "err");
    EXPECT_EQ(o.unit.answerEnd, "\r\n");
    EXPECT_EQ(o.line.replyDelay.count(), 150);
    EXPECT_EQ(o.line.baud, 19200u);
    ASSERT_EQ(o.unit.errFaults.size(), 2u);
    EXPECT_EQ(o.unit.errFaults[0].text, 3u);
    EXPECT_EQ(o.unit.errFaults[0].times, 2u);
    // A fault given without ":count", as "--err-on 0", fires once, and "--hangup-after 5" likewise
    // gets times 1.
    EXPECT_EQ(o.unit.errFaults[1].times, 1u);
    EXPECT_EQ(o.unit.silentFaults[0].text, 7u);
    EXPECT_EQ(o.unit.hangUp.text, 5u);
    EXPECT_EQ(o.unit.hangUp.times, 1u);
    EXPECT_EQ(o.reconnectAfter->count(), 2000);
    EXPECT_EQ(o.unit.noiseBytes, 16u);
    EXPECT_EQ(o.unit.noiseEvery, 4u);
    EXPECT_EQ(o.unit.noiseSeed, 99u);
    EXPECT_TRUE(o.unit.rearmFaultsEachExchange);
    EXPECT_EQ(*o.saveImage, "out.hex");
    EXPECT_TRUE(o.verbose);

    // A bare number is taken as the port. With the COM0 and COM51 cases below, the accepted range
    // is 1 to 50.
    EXPECT_EQ(ParseCommandLine({"--port", "50"}).options.port, 50);
    // "--help" gives Help rather than Run even when other options come before it.
    EXPECT_EQ(ParseCommandLine({"-v", "--help"}).outcome, Outcome::Help);
}

TEST(SimOptions, UsageErrorsNameTheProblem) {
    // Each case pairs a bad command line with text its error must contain, so the message names
    // the offending option or a stray argument such as a bare "COM2".
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--port", "COM0"}, "--port"},
        {{"--port", "COM51"}, "--port"},
        {{"--port", "LPT1"}, "--port"},
        {{"--delay", "-5"}, "--delay"},
        {{"--delay", "10ms"}, "--delay"},
        {{"--baud", "fast"}, "--baud"},
        {{"--err-on", "3:0"}, "--err-on"},
        {{"--err-on", "x"}, "--err-on"},
        {{"--silent-on", "3:"}, "--silent-on"},
        {{"--hangup-after", ""}, "--hangup-after"},
        {{"--noise", "0"}, "--noise"},
        {{"--answer-end", "lf"}, "--answer-end"},
        {{"--end-line", "a\rb"}, "--end-line"},
        {{"--save-image", ""}, "--save-image"},
        {{"--bogus"}, "--bogus"},
        {{"-x"}, "-x"},
        {{"--baud"}, "--baud"},
        {{"COM2"}, "COM2"},
    };
    // On failure the first argument shows which case broke, and the error text is printed when it
    // lacks the expected mention.
    for (const auto& [arguments, mention] : cases) {
        auto parsed = ParseCommandLine(arguments);
        EXPECT_EQ(parsed.outcome, Outcome::UsageError) << arguments[0];
        EXPECT_NE(parsed.error.find(mention), std::string::npos) << parsed.error;
    }
}

TEST(SimOptions, HelpShowsEveryOptionAndExamples) {
    const std::string help = HelpText();
    for (const char* name : {"--dir", "--port", "--report", "--report-crlf", "--end-line", "--ok-answer",
                             "--err-answer", "--answer-end", "--delay", "--baud", "--err-on", "--silent-on",
                             "--hangup-after", "--reconnect", "--noise", "--seed", "--rearm-faults", "--save-image",
                             "--verbose", "--help", "Examples:", "Exit status"})
        EXPECT_NE(help.find(name), std::string::npos) << name;
}

// CR, LF and CR LF each end a line, and a final line end adds no empty line. "a\r\r\nb" yields one
// empty line in between, and control or high bytes stay as they are.
TEST(Report, SplitsAtEveryKindOfLineEnd) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\rb\nc", {"a", "b", "c"}},
        {"\n\n", {"", ""}},
        {"a\r\r\nb", {"a", "", "b"}},
        {std::string("x\x01\xE9y\t\n", 6), {std::string("x\x01\xE9y\t", 5)}},
    };
    for (const auto& [bytes, lines] : cases) EXPECT_EQ(SplitReportLines(bytes), lines) << bytes;
}

// No line may hold "ERR" in any case, nor a '~'; the end-to-end tests show a report finishing with
// a "~" line.
TEST(Report, SampleSaysNothingTheToolWouldTakeForAnAnswerOrAnEnd) {
    auto sample = SampleReport();
    EXPECT_GT(sample.size(), 10u);
    for (std::string line : sample) {
        // Casting to unsigned char keeps std::toupper defined for bytes above 127.
        for (char& c : line) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(line.find("ERR"), std::string::npos) << line;
        EXPECT_EQ(line.find('~'), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace crvu::sim
