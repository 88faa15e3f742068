// The unit's protocol, fed byte by byte with no line and no clock.
#include "tools/kv550sim/Kv550Unit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace crvu::sim {
namespace {

class Recorder : public UnitEvents {
public:
    void Send(std::string_view bytes) override { sent += bytes; }
    void HangUp() override { ++hangUps; }
    void ImageComplete(const ReceivedImage& image) override { images.push_back(image); }
    void Log(LogLevel level, std::string_view text) override {
        if (level == LogLevel::Notice) notices.emplace_back(text);
    }
    // Everything sent since the last call.
    std::string Take() { return std::exchange(sent, {}); }

    std::string sent;
    int hangUps = 0;
    std::vector<ReceivedImage> images;
    std::vector<std::string> notices;
};

const std::string kLine1 = ":020000040000FA";   // 15 characters
const std::string kLine2 = ":00000001FF";       // 11 characters, the end-of-file record
// 2 lines counted with CR LF: 17 + 13 = 30 = 0x1E.
const std::string kAnnounce = "D00001E\r";

struct UnitFixture : ::testing::Test {
    UnitSettings settings;
    Recorder events;
    std::unique_ptr<Kv550Unit> unit;

    Kv550Unit& Make() {
        unit = std::make_unique<Kv550Unit>(settings, events);
        return *unit;
    }
    // Sends one text and returns the unit's answer to it.
    std::string Ask(const std::string& text) {
        unit->Receive(text);
        unit->Receive('\r');
        return events.Take();
    }
};

TEST_F(UnitFixture, ProgramsAnImageByteByByte) {
    Make();
    for (char c : std::string("D00001E")) {
        unit->Receive(c);
        EXPECT_EQ(events.Take(), "") << "nothing before the CR";
    }
    unit->Receive('\r');
    EXPECT_EQ(events.Take(), "OK");
    EXPECT_EQ(Ask(kLine1), "OK");
    EXPECT_TRUE(events.images.empty());
    EXPECT_EQ(Ask(kLine2), "OK");
    ASSERT_EQ(events.images.size(), 1u);
    EXPECT_EQ(events.images[0].lines, (std::vector<std::string>{kLine1, kLine2}));
    EXPECT_EQ(events.images[0].announcedLength, 30u);
    EXPECT_FALSE(events.images[0].shortOfLength);
    EXPECT_EQ(unit->LastImage().lines.size(), 2u);

    // The unit is idle again: a late acknowledgement or a stray CR gets no answer, the next
    // image starts afresh.
    EXPECT_EQ(Ask("OK"), "");
    EXPECT_EQ(Ask(""), "");
    EXPECT_EQ(Ask("D000000"), "OK");
    ASSERT_EQ(events.images.size(), 2u) << "an empty image is complete at once";
    EXPECT_TRUE(events.images[1].lines.empty());
}

TEST_F(UnitFixture, ServesTheReportOneLinePerAcknowledgement) {
    settings.reportLines = {"first", "", "third \x01\xE9"};
    Make();
    EXPECT_EQ(Ask("U"), "first\r");
    EXPECT_EQ(Ask("OK"), "\r");
    EXPECT_EQ(Ask("OK"), "third \x01\xE9\r");
    EXPECT_EQ(Ask("OK"), "~\r");
    EXPECT_EQ(unit->ReportsDelivered(), 0u) << "the end still awaits its final OK";
    EXPECT_EQ(Ask("OK"), "");
    EXPECT_EQ(unit->ReportsDelivered(), 1u);

    // A resent "U" (the tool timed out on the first line) starts the report again.
    EXPECT_EQ(Ask("U"), "first\r");
    EXPECT_EQ(Ask("U"), "first\r");
    EXPECT_EQ(Ask("Ok"), "ERR") << "the tool acknowledges with OK in upper case";
}

TEST_F(UnitFixture, EmptyReportAndOtherWordsAndLineEnds) {
    settings.okAnswer = "ok";
    settings.errAnswer = "Err";
    settings.answerEnd = "\r\n";
    settings.reportLineEnd = "\r\n";
    settings.endLine = "~ end";
    Make();
    EXPECT_EQ(Ask("U"), "~ end\r\n");
    EXPECT_EQ(Ask("OK"), "");
    EXPECT_EQ(Ask("D00000D"), "ok\r\n");
    EXPECT_EQ(Ask(kLine2), "ok\r\n");
    EXPECT_EQ(Ask("nonsense"), "Err\r\n");
}

TEST_F(UnitFixture, RefusesMalformedTextsInIdle) {
    Make();
    for (const char* text : {"D1E", "d00001E", "D00001e", "D00001G", "D 00001E", "D00000000000000001E", "X", "u"})
        EXPECT_EQ(Ask(text), "ERR") << text;
    EXPECT_TRUE(events.images.empty());

    std::string tooLong(Kv550Unit::kMaxTextLength + 10, 'D');
    EXPECT_EQ(Ask(tooLong), "ERR");
    EXPECT_EQ(Ask("D000000"), "OK") << "the unit recovers after an overlong text";
}

TEST_F(UnitFixture, LengthThatDoesNotMatchTheLines) {
    Make();
    // Announced one character short: the last line would overrun it and is refused.
    EXPECT_EQ(Ask("D00001D"), "OK");
    EXPECT_EQ(Ask(kLine1), "OK");
    EXPECT_EQ(Ask(kLine2), "ERR");
    EXPECT_EQ(Ask(kLine2), "ERR");
    EXPECT_TRUE(events.images.empty());

    // Counted with CR only (28 = 0x1C): refused the same way.
    EXPECT_EQ(Ask("D00001C"), "OK");
    EXPECT_EQ(Ask(kLine1), "OK");
    EXPECT_EQ(Ask(kLine2), "ERR");

    // Announced too long: every line is taken, and the image ends at the next command when
    // its last line was the end-of-file record.
    EXPECT_EQ(Ask("D000040"), "OK");
    EXPECT_EQ(Ask(kLine1), "OK");
    EXPECT_EQ(Ask(kLine2), "OK");
    EXPECT_TRUE(events.images.empty());
    EXPECT_EQ(Ask("U"), "~\r");
    ASSERT_EQ(events.images.size(), 1u);
    EXPECT_TRUE(events.images[0].shortOfLength);
    EXPECT_EQ(events.images[0].receivedLength, 30u);
    EXPECT_EQ(events.images[0].lines.size(), 2u);

    // Stopped before any end-of-file record: abandoned, not handed over.
    EXPECT_EQ(Ask("D000040"), "OK");
    EXPECT_EQ(Ask(kLine1), "OK");
    EXPECT_EQ(Ask("D00001E"), "OK");
    EXPECT_EQ(events.images.size(), 1u);
    EXPECT_EQ(Ask(kLine1), "OK");
    EXPECT_EQ(Ask(kLine2), "OK");
    EXPECT_EQ(events.images.size(), 2u);
    EXPECT_EQ(events.images[1].lines, (std::vector<std::string>{kLine1, kLine2}));
}

// Faults: the answers to a programming exchange of two lines, each text sent until it is
// accepted (at most 4 times here) and the answer to each send recorded.
struct FaultCase {
    const char* name;
    std::vector<FaultRule> err, silent;
    std::vector<std::string> answers;  // per send, in order
};

TEST_F(UnitFixture, ErrAndSilentFaultsCountTheirUses) {
    const std::vector<FaultCase> cases = {
        {"none", {}, {}, {"OK", "OK", "OK"}},
        {"err on the command", {{0, 1}}, {}, {"ERR", "OK", "OK", "OK"}},
        {"err twice on line 1", {{1, 2}}, {}, {"OK", "ERR", "ERR", "OK", "OK"}},
        {"silent twice on line 2", {}, {{2, 2}}, {"OK", "OK", "", "", "OK"}},
        {"silent then err on line 1", {{1, 1}}, {{1, 1}}, {"OK", "", "ERR", "OK", "OK"}},
        {"two rules for one line add up", {{2, 1}, {2, 2}}, {}, {"OK", "OK", "ERR", "ERR", "ERR", "OK"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings.errFaults = c.err;
        settings.silentFaults = c.silent;
        events = Recorder{};
        Make();
        std::vector<std::string> answers;
        for (const std::string& text : {std::string("D00001E"), kLine1, kLine2}) {
            for (int send = 0; send < 4; ++send) {
                answers.push_back(Ask(text));
                if (answers.back() == "OK") break;
            }
        }
        EXPECT_EQ(answers, c.answers);
        ASSERT_EQ(events.images.size(), 1u);
        EXPECT_EQ(events.images[0].lines, (std::vector<std::string>{kLine1, kLine2})) << "refused sends are not kept";

        // Spent rules stay spent in the next exchange.
        EXPECT_EQ(Ask("D00001E"), "OK");
        EXPECT_EQ(Ask(kLine1), "OK");
        EXPECT_EQ(Ask(kLine2), "OK");
    }
}

TEST_F(UnitFixture, FaultsInTheReportAndRearmedEachExchange) {
    settings.reportLines = {"one", "two"};
    settings.errFaults = {{1, 1}};     // the acknowledgement of line 1
    settings.silentFaults = {{3, 1}};  // the final acknowledgement
    settings.rearmFaultsEachExchange = true;
    Make();
    for (int exchange = 0; exchange < 2; ++exchange) {
        SCOPED_TRACE(exchange);
        EXPECT_EQ(Ask("U"), "one\r");
        EXPECT_EQ(Ask("OK"), "ERR");
        EXPECT_EQ(Ask("OK"), "two\r");
        EXPECT_EQ(Ask("OK"), "~\r");
        EXPECT_EQ(Ask("OK"), "");
        EXPECT_EQ(unit->ReportsDelivered(), static_cast<unsigned>(exchange));
        EXPECT_EQ(Ask("OK"), "");
        EXPECT_EQ(unit->ReportsDelivered(), static_cast<unsigned>(exchange + 1));
    }
}

TEST_F(UnitFixture, HangsUpAfterTheChosenNumberOfLines) {
    settings.hangUp = {1, 1};
    Make();
    EXPECT_EQ(Ask("D00001E"), "OK");
    EXPECT_EQ(Ask(kLine1), "OK");
    EXPECT_EQ(events.hangUps, 0);
    EXPECT_EQ(Ask(kLine2), "") << "no answer to the text that meets the hang-up";
    EXPECT_EQ(events.hangUps, 1);
    EXPECT_TRUE(events.images.empty());

    // Back on: the unit is idle, the half image forgotten, and the rule spent.
    EXPECT_EQ(Ask(kLine1), "ERR");
    EXPECT_EQ(Ask("D00001E"), "OK");
    EXPECT_EQ(Ask(kLine1), "OK");
    EXPECT_EQ(Ask(kLine2), "OK");
    EXPECT_EQ(events.hangUps, 1);
    EXPECT_EQ(events.images.size(), 1u);
}

TEST_F(UnitFixture, NoiseCarriesNothingTheToolReads) {
    settings.noiseBytes = 50;
    settings.noiseEvery = 2;
    settings.reportLines = {"line"};
    Make();
    std::vector<std::string> answers = {Ask("D000000"), Ask("U"), Ask("OK"), Ask("D000000")};
    EXPECT_EQ(answers[0], "OK");
    EXPECT_EQ(answers[2], "~\r");
    for (int i : {1, 3}) {
        const std::string& a = answers[i];
        ASSERT_EQ(a.size(), 50u + (i == 1 ? 5 : 2));
        for (std::size_t k = 0; k < 50; ++k) {
            auto b = static_cast<unsigned char>(a[k]);
            EXPECT_TRUE((b < 0x20 && b != '\r') || b >= 0x80) << "noise byte " << int(b);
        }
        EXPECT_EQ(a.substr(50), i == 1 ? "line\r" : "OK");
    }

    // The same seed makes the same noise.
    Recorder again;
    Kv550Unit twin(settings, again);
    twin.Receive("D000000\rU\r");
    EXPECT_EQ(again.sent, answers[0] + answers[1]);
}

TEST_F(UnitFixture, FinishKeepsAnImageThatEndedWithItsEndOfFileRecord) {
    Make();
    EXPECT_EQ(Ask("D000040"), "OK");
    EXPECT_EQ(Ask(kLine2), "OK");
    unit->Finish();
    ASSERT_EQ(events.images.size(), 1u);
    EXPECT_TRUE(events.images[0].shortOfLength);
}

TEST(Kv550UnitPrintable, EscapesWhatATerminalWouldNotShow) {
    EXPECT_EQ(Kv550Unit::Printable(std::string("OK\r\n\x01\xE9\\~", 8)), "OK\\r\\n\\x01\\xE9\\\\~");
}

}  // namespace
}  // namespace crvu::sim
