// The programming dialog driven as a user drives it, while its modal call runs, against a
// simulated KV550/M on a pseudo-terminal linked as Ports/COMn. The port's events run in the
// Qt event loop, as in the tool; the unit is fed from the same loop.
#include "app/ProgrammingStatusForm.h"

#include <QComboBox>
#include <QFontInfo>
#include <QLabel>
#include <QLayout>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>

#include "AppFixture.h"
#include "app/SettingsForm.h"
#include "serial/SioPort.h"
#include "serial/SioSelCom.h"
#include "support/Pty.h"
#include "tools/kv550sim/Kv550Unit.h"

namespace crvu::app::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The unit's state machine on the master of a pseudo-terminal, fed from the event loop.
// Its answers can be held back, to act while a line is on the wire.
class SimulatedUnit : private sim::UnitEvents {
public:
    // Links the pty as COMn under dir and keeps its slave end open. The notifier then runs Read
    // from the Qt event loop, the same loop the dialog under test runs in.
    SimulatedUnit(const fs::path& dir, int com, sim::UnitSettings settings = {}) : unit_(std::move(settings), *this) {
        pty_.LinkAsCom(dir, com);
        pty_.HoldSlaveOpen();
        reader_ = std::make_unique<QSocketNotifier>(pty_.MasterFd(), QSocketNotifier::Read);
        QObject::connect(reader_.get(), &QSocketNotifier::activated, reader_.get(), [this] { Read(); });
    }

    // From the moment the unit has taken this many texts, its answers wait for Release().
    void HoldAnswersAfter(std::size_t texts) { holdAfter_ = texts; }
    // True once the text count has reached the HoldAnswersAfter threshold and until Release is
    // called.
    bool Holding() const { return holding_; }
    // Sends everything held in one piece. It then resets the threshold to the largest size_t,
    // which the text count cannot reach, so holding does not start again without a new
    // HoldAnswersAfter.
    void Release() {
        holding_ = false;
        holdAfter_ = std::numeric_limits<std::size_t>::max();
        pty_.Send(held_);
        held_.clear();
    }

    // Every text received, without its CR.
    const std::vector<std::string>& Texts() const { return texts_; }
    const std::vector<sim::ReceivedImage>& Images() const { return images_; }
    const sim::Kv550Unit& Unit() const { return unit_; }

private:
    // Drains the master until read returns nothing more. Each byte goes to the unit's state
    // machine, and a CR ends a text. Holding starts when the count equals the threshold and before
    // that CR reaches the unit. With HoldAnswersAfter(3), the answer to the third text is already
    // held.
    void Read() {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(pty_.MasterFd(), buffer, sizeof buffer);
            // Zero or an error ends this round; the next notifier activation reads again.
            if (n <= 0) return;
            for (ssize_t i = 0; i < n; ++i) {
                if (buffer[i] == '\r') {
                    texts_.push_back(partial_);
                    partial_.clear();
                    if (texts_.size() == holdAfter_) holding_ = true;
                } else {
                    partial_ += buffer[i];
                }
                // The byte reaches the unit only after the hold check, so an answer the unit
                // produces for this CR is caught by Send.
                unit_.Receive(buffer[i]);
            }
        }
    }
    void Send(std::string_view bytes) override {
        // While holding, answers build up in held_ in the order the unit produced them.
        if (holding_) held_ += bytes;
        else pty_.Send(bytes);
    }
    // The notifier is disabled before the master is closed, so no read is attempted on a closed
    // descriptor.
    void HangUp() override {
        reader_->setEnabled(false);
        pty_.CloseMaster();
    }
    void ImageComplete(const sim::ReceivedImage& image) override { images_.push_back(image); }
    void Log(sim::LogLevel, std::string_view) override {}
    // Keeps the unit from logging the exchange, since Log throws its text away anyway.
    bool LogsExchange() const override { return false; }

    crvu::test::Pty pty_;
    sim::Kv550Unit unit_;
    std::unique_ptr<QSocketNotifier> reader_;
    std::string partial_;
    std::vector<std::string> texts_;
    std::vector<sim::ReceivedImage> images_;
    // The largest size_t means never hold.
    std::size_t holdAfter_ = std::numeric_limits<std::size_t>::max();
    bool holding_ = false;
    std::string held_;
};

// Steps run inside the dialog's modal call: each waits, polling the event loop, until its
// condition holds, then acts. A step that waits past its bound fails the test and stops the
// exchange, so that the modal call returns; after the last step the dialog must close by
// itself within the bound.
class Script {
public:
    // Polls every 2 ms while Execute runs, inside the dialog's own modal loop.
    explicit Script(TProgrammingStatusForm& form) : form_(form) {
        timer_.setInterval(2);
        QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] { Poll(); });
    }

    // Steps run in the order they were added. A step's bound counts from the action of the step
    // before it, or from the start of Execute for the first step.
    Script& When(std::string what, std::function<bool()> ready, std::function<void()> act = {},
                 std::chrono::milliseconds bound = std::chrono::seconds(5)) {
        steps_.push_back({std::move(what), std::move(ready), std::move(act), bound});
        return *this;
    }
    Script& Do(std::string what, std::function<void()> act) {
        // A Do step is ready at once, so it acts on the first poll after the step before it.
        return When(std::move(what), [] { return true; }, std::move(act));
    }

    // closeBound is the time the dialog has to close after the last step. The timer is started
    // before the modal call, because the steps can only run from inside it.
    ModalResult Execute(const ExchangeRequest& request, std::chrono::milliseconds closeBound = std::chrono::seconds(10)) {
        closeBound_ = closeBound;
        since_ = Clock::now();
        timer_.start();
        const ModalResult result = form_.execute(request);
        timer_.stop();
        // Steps left over mean the dialog ended on its own before reaching them. They are cleared
        // so that the Script does not act again.
        if (!steps_.empty()) ADD_FAILURE() << "the dialog closed before: " << steps_.front().what;
        steps_.clear();
        return result;
    }

private:
    struct Step {
        std::string what;
        std::function<bool()> ready;
        std::function<void()> act;
        std::chrono::milliseconds bound;
    };

    // busy_ stops re-entry: an action that opens a nested modal loop lets the timer call Poll
    // again. Nothing happens until the dialog is shown.
    void Poll() {
        if (busy_ || !form_.isVisible()) return;
        busy_ = true;
        // Every step that is ready in turn runs within one poll.
        while (!steps_.empty() && steps_.front().ready()) {
            Step step = std::move(steps_.front());
            steps_.pop_front();
            // Restarting the clock here makes each step's bound count from the action before it.
            since_ = Clock::now();
            if (step.act) step.act();
            // An action that closed the dialog ends the run; Execute reports any steps still left.
            if (!form_.isVisible()) break;
        }
        // Once the steps are used up, the close bound applies. Example: after the last action, a
        // dialog still open 10 s later fails the test.
        const auto bound = steps_.empty() ? closeBound_ : steps_.front().bound;
        if (form_.isVisible() && Clock::now() - since_ > bound) {
            ADD_FAILURE() << "timed out: " << (steps_.empty() ? "the dialog did not close" : steps_.front().what);
            steps_.clear();
            // The exchange is stopped first, so that no more port events act on it. done(0) then
            // ends the modal call if stopping alone did not close the dialog.
            form_.exchange().stop();
            if (form_.isVisible()) form_.done(0);
        }
        busy_ = false;
    }

    TProgrammingStatusForm& form_;
    QTimer timer_;
    std::deque<Step> steps_;
    Clock::time_point since_;
    std::chrono::milliseconds closeBound_{0};
    bool busy_ = false;
};

// An image of dataLines data records and the end-of-file record.
TextLines ImageOf(int dataLines) {
    // Builds Intel HEX data records of 16 bytes at address i*16 with record type 00. Example for i
    // = 0: data 00..0F sums to 0x78, plus the count 0x10 gives 0x88, so the checksum is 0x100 -
    // 0x88 = 0x78.
    TextLines image;
    for (int i = 0; i < dataLines; ++i) {
        const int address = i * 16;
        // The checksum covers the byte count and both address bytes; the type byte 00 adds
        // nothing.
        int sum = 0x10 + (address >> 8) + (address & 0xFF);
        std::string record = ":10";
        char field[16];
        std::snprintf(field, sizeof field, "%04X00", address);
        record += field;
        for (int b = 0; b < 16; ++b) {
            // Each record holds different bytes, so misplaced or repeated lines would show in the
            // comparison.
            const int value = (i * 7 + b) & 0xFF;
            std::snprintf(field, sizeof field, "%02X", value);
            record += field;
            sum += value;
        }
        // The outer mask turns 0x100 into 00 when the low byte of the sum is already zero.
        std::snprintf(field, sizeof field, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
        record += field;
        image.push_back(record);
    }
    // The Intel HEX end-of-file record, so an image of n data lines has n + 1 lines.
    image.push_back(":00000001FF");
    return image;
}

PortProbe RealProbe() {
    // Asks the serial layer whether COMn is available, so ports linked by a SimulatedUnit count as
    // present.
    return [](std::uint32_t n) { return sio::IsPortAvailable(n); };
}

class ProgrammingStatusFormTest : public ::testing::Test {
protected:
    void SetUp() override { Application(); }
    // Clears the port selection hook so that one test's answers do not reach the next test.
    void TearDown() override { sio::SetComSelectHook({}); }

    void MakeForm(const PortProbe& probe = RealProbe()) {
        // Ports are probed when the form is built, so units must be linked before MakeForm.
        form = std::make_unique<TProgrammingStatusForm>(ui, &settings, probe);
    }
    SimulatedUnit& LinkUnit(int com = 1, sim::UnitSettings settings = {}) {
        // Each unit is held through unique_ptr, so references returned earlier stay valid as more
        // units are added.
        units.push_back(std::make_unique<SimulatedUnit>(dir.path(), com, std::move(settings)));
        return *units.back();
    }
    ExchangeRequest Programming(const TextLines& lines) const {
        ExchangeRequest request;
        request.mode = ExchangeMode::ProgramConfiguration;
        // The request keeps a pointer to lines, so lines must outlive every use of the request.
        request.image = &lines;
        return request;
    }

    QLabel* Label(const char* name) const { return form->findChild<QLabel*>(QLatin1String(name)); }
    // Program and COM settings are both enabled only when no exchange is running.
    bool Ready() const { return form->button1()->isEnabled() && form->button3()->isEnabled(); }
    void ClickProgram() {
        ASSERT_TRUE(form->button1()->isEnabled());
        form->button1()->click();
    }

    crvu::test::RecordingUi ui;
    TempWorkingDirectory dir;
    std::vector<std::unique_ptr<SimulatedUnit>> units;
    TSettingsForm settings;
    std::unique_ptr<TProgrammingStatusForm> form;
};

TEST_F(ProgrammingStatusFormTest, EachModeShowsItsTexts) {
    // A probe that finds no port keeps this test off the wire. The start-up error that this causes
    // is cleared next.
    MakeForm([](std::uint32_t) { return false; });
    ui.messages.clear();
    const TextLines image = ImageOf(2);
    struct Case {
        ExchangeMode mode;
        QString caption, sourceCaption, source, statusCaption, start;
    } cases[] = {
        {ExchangeMode::ProgramConfiguration, "Program KV550/M", "Programming source:", "Program Configuration",
         "Programming status:", "&Program"},
        {ExchangeMode::ProgramFile, "Program KV550/M from file", "Programming source:",
         "KV550M_configuration_for_the_north_substation_2026-12-13_rev4.hex", "Programming status:", "&Program"},
        {ExchangeMode::Report, "Get report from KV550/M", "Report source:", "KV550/M", "Report status:",
         "&Get report"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        ExchangeRequest request = Programming(image);
        request.mode = c.mode;
        // The source label shows only the file name, without the directory.
        request.sourcePath = QString::fromStdString((dir.path() / "Files").string()) + "/" + c.source;
        bool checked = false;
        Script script(*form);
        script.Do("check the texts", [&] {
            checked = true;
            EXPECT_EQ(form->windowTitle(), c.caption);
            EXPECT_EQ(Label("Label2")->text(), c.sourceCaption);
            EXPECT_EQ(form->sourceLabel()->text(), c.source);
            // Everything fits the fixed size, a long file name included: nothing squeezed or cut.
            EXPECT_EQ(form->size(), QSize(461, 138));
            const QSize least = form->layout()->minimumSize();
            EXPECT_LE(least.width(), form->width());
            EXPECT_LE(least.height(), form->height());
            EXPECT_EQ(Label("Label1")->text(), c.statusCaption);
            EXPECT_EQ(form->button1()->text(), c.start);
            EXPECT_TRUE(form->button1()->isDefault());
            EXPECT_EQ(form->button2()->text(), "&Cancel");
            EXPECT_EQ(form->button3()->text(), "COM settings...");
            EXPECT_EQ(form->detailButton()->text(), "Details..");
            for (QPushButton* b : {form->button1(), form->button2(), form->button3(), form->detailButton()})
                EXPECT_TRUE(b->isEnabled()) << b->objectName().toStdString();
            EXPECT_TRUE(form->progressLabel()->text().isEmpty());
            EXPECT_FALSE(form->progressBar()->isVisible());
            EXPECT_TRUE(form->isModal());
            // Cancel before any start ends the modal call with Cancel.
            form->button2()->click();
        });
        EXPECT_EQ(script.Execute(request), ModalResult::Cancel);
        EXPECT_TRUE(checked);
    }
    EXPECT_TRUE(ui.messages.empty()) << ::testing::PrintToString(ui.texts());
}

TEST_F(ProgrammingStatusFormTest, ProgramsEveryLineWithTheBarMovingAndClosesWithOk) {
    SimulatedUnit& unit = LinkUnit();
    MakeForm();
    // The port is opened as soon as the form is built.
    ASSERT_TRUE(form->link().isOpen());
    const TextLines image = ImageOf(6);
    std::vector<int> percents;
    // Records every value the bar takes, in order.
    QObject::connect(form->progressBar(), &QProgressBar::valueChanged, form->progressBar(),
                     [&](int value) { percents.push_back(value); });
    Script script(*form);
    script.Do("press Program", [&] {
        // Drops values set before the start, so that only the exchange's own steps are compared.
        percents.clear();
        ClickProgram();
        EXPECT_FALSE(form->button1()->isEnabled());
        EXPECT_FALSE(form->button3()->isEnabled());
        EXPECT_TRUE(form->button2()->isEnabled());
        EXPECT_TRUE(form->detailButton()->isEnabled());
        EXPECT_EQ(form->progressLabel()->text(), "Contacting KV550/M..");
    });
    script.When("the bar shows", [&] { return form->progressBar()->isVisible(); }, [&] {
        EXPECT_FALSE(form->progressLabel()->isVisible());
        // The bar takes the place of the label, with the same geometry.
        EXPECT_EQ(form->progressBar()->geometry(), form->progressLabel()->geometry());
    });
    EXPECT_EQ(script.Execute(Programming(image)), ModalResult::Ok);

    std::vector<int> expected;
    // One step per line, the end record included. With 7 lines: 14, 28, 42, 57, 71, 85, 100.
    for (std::size_t i = 1; i <= image.size(); ++i) expected.push_back(static_cast<int>(i * 100 / image.size()));
    EXPECT_EQ(percents, expected);
    ASSERT_EQ(unit.Images().size(), 1u);
    EXPECT_EQ(unit.Images()[0].lines, image.toVector());
    EXPECT_EQ(unit.Images()[0].announcedLength, image.text().size());
    char lengthCommand[32];
    // The length command is D followed by the image text size in six upper-case hex digits.
    std::snprintf(lengthCommand, sizeof lengthCommand, "D%06zX", image.text().size());
    EXPECT_EQ(unit.Texts().front(), lengthCommand);
    EXPECT_EQ(form->progressLabel()->text(), "KV550/M successfully programmed !");
    EXPECT_TRUE(ui.messages.empty()) << ::testing::PrintToString(ui.texts());
    // The exchange leaves a log file in the working directory.
    EXPECT_TRUE(fs::exists(dir.path() / "SIO.LOG"));
}

TEST_F(ProgrammingStatusFormTest, ReportLinesArriveOneByOneAndTheEndClosesWithOk) {
    sim::UnitSettings settings;
    settings.reportLines = {"KV550/M TEST REPORT", "", "Trip at 1.20 s  ok"};
    // On the wire each report line ends with CR LF; addReportLine receives the lines without those
    // ends.
    settings.reportLineEnd = "\r\n";
    SimulatedUnit& unit = LinkUnit(1, settings);
    MakeForm();
    std::vector<std::string> lines;
    ExchangeRequest request;
    request.mode = ExchangeMode::Report;
    // Each call checks that the unit has taken one text per line stored so far, so no next line is
    // requested early.
    request.addReportLine = [&](const std::string& line) {
        lines.push_back(line);
        // One line at a time: each is stored before the unit is asked for the next.
        EXPECT_EQ(unit.Texts().size(), lines.size());
    };
    Script script(*form);
    script.Do("press Get report", [&] { ClickProgram(); });
    EXPECT_EQ(script.Execute(request), ModalResult::Ok);
    EXPECT_EQ(lines, settings.reportLines);
    EXPECT_EQ(form->progressLabel()->text(), "KV550/M report successfully received !");
    // The end line still gets its "OK" after the dialog has closed.
    EXPECT_TRUE(QTest::qWaitFor([&] { return unit.Unit().ReportsDelivered() == 1; }, 5000));
    EXPECT_TRUE(ui.messages.empty()) << ::testing::PrintToString(ui.texts());
}

TEST_F(ProgrammingStatusFormTest, ThreeErrAnswersFailAndTheDialogStaysOpenForAnotherStart) {
    sim::UnitSettings settings;
    settings.errFaults = {{2, 3}};  // image line 2 refused three times
    SimulatedUnit& unit = LinkUnit(1, settings);
    MakeForm();
    const TextLines image = ImageOf(3);
    Script script(*form);
    script.Do("press Program", [&] { ClickProgram(); });
    // Ready means the dialog is back to idle after the failure, not closed.
    script.When("the exchange fails", [&] { return Ready(); }, [&] {
        EXPECT_EQ(ui.messages, (std::vector<crvu::test::RecordedMessage>{{MessageKind::Error, "KV550/M error"}}));
        EXPECT_EQ(form->progressLabel()->text(), "Failed (ERR answer)");
        EXPECT_TRUE(form->progressLabel()->isVisible());
        EXPECT_FALSE(form->progressBar()->isVisible());
        EXPECT_TRUE(form->isVisible());
        EXPECT_TRUE(fs::exists(dir.path() / "SIO.LOG"));
        // The error leaves the dialog open, so the user's Cancel is what ends it.
        form->button2()->click();
    });
    EXPECT_EQ(script.Execute(Programming(image)), ModalResult::Cancel);
    EXPECT_EQ(unit.Texts().size(), 1u + 1u + 3u);  // "D", line 1, line 2 three times
    EXPECT_TRUE(unit.Images().empty());

    // Shown again, the dialog starts a fresh exchange, and the unit, its fault spent, takes it.
    ui.messages.clear();
    Script again(*form);
    again.Do("check the reset and press Program", [&] {
        // Showing the dialog again clears the failure text from the last run.
        EXPECT_TRUE(form->progressLabel()->text().isEmpty());
        ClickProgram();
    });
    EXPECT_EQ(again.Execute(Programming(image)), ModalResult::Ok);
    ASSERT_EQ(unit.Images().size(), 1u);
    EXPECT_EQ(unit.Images()[0].lines, image.toVector());
    EXPECT_TRUE(ui.messages.empty()) << ::testing::PrintToString(ui.texts());
}

// Cancel, the close box and Escape during programming: the line on the wire is answered
// first, and its "OK" ends the exchange with Abort, or with OK when it was the last.
TEST_F(ProgrammingStatusFormTest, StoppingDuringProgrammingWaitsForTheLineOnTheWire) {
    SimulatedUnit& unit = LinkUnit();
    MakeForm();
    const TextLines image = ImageOf(4);  // five lines
    struct Case {
        const char* how;
        std::size_t heldAfter;  // texts the unit has taken when the user stops: "D" and lines
        ModalResult result;
    } cases[] = {
        {"Cancel", 3, ModalResult::Abort},
        {"close box", 2, ModalResult::Abort},
        {"Escape", 1, ModalResult::Abort},
        {"Cancel", 1 + image.size(), ModalResult::Ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.how) + " after " + std::to_string(c.heldAfter) + " texts");
        const std::size_t before = unit.Texts().size();
        unit.HoldAnswersAfter(before + c.heldAfter);
        Script script(*form);
        script.Do("press Program", [&] { ClickProgram(); });
        script.When("a line on the wire", [&] { return unit.Holding(); }, [&] {
            // A case that stops only after all 1 + 5 texts is on the last line, so the release
            // completes the image and ends with Ok.
            if (std::string(c.how) == "Cancel") form->button2()->click();
            else if (std::string(c.how) == "close box") form->close();
            else QTest::keyClick(form.get(), Qt::Key_Escape);
            EXPECT_TRUE(form->isVisible());
            // Stopping only marks a cancel request: the dialog stays open until the held answer
            // comes.
            EXPECT_TRUE(form->exchange().cancelRequested());
            unit.Release();
        });
        EXPECT_EQ(script.Execute(Programming(image)), c.result);
        // Lets any late bytes reach the unit before its texts are counted.
        QCoreApplication::processEvents();
        EXPECT_EQ(unit.Texts().size() - before, c.heldAfter) << "nothing more is sent";
    }
    EXPECT_TRUE(ui.messages.empty()) << ::testing::PrintToString(ui.texts());
}

TEST_F(ProgrammingStatusFormTest, DetailsToggleTheMemoAndTheHeightAndShowingCollapsesThem) {
    MakeForm([](std::uint32_t) { return false; });
    const TextLines image = ImageOf(1);
    const QFontInfo memoFont(form->detailMemo()->font());
    EXPECT_TRUE(memoFont.fixedPitch()) << memoFont.family().toStdString();
    // The detail memo shows its text in blue, with a fixed-pitch font, and cannot be edited.
    EXPECT_EQ(form->detailMemo()->palette().color(QPalette::Text), QColor(Qt::blue));
    EXPECT_TRUE(form->detailMemo()->isReadOnly());

    Script script(*form);
    script.Do("expand", [&] {
        EXPECT_EQ(form->size(), QSize(461, 138));
        EXPECT_FALSE(form->detailMemo()->isVisible());
        form->detailButton()->click();
        // Opening the details adds 63 pixels of height for the memo; the width stays fixed.
        EXPECT_EQ(form->size(), QSize(461, 201));
        EXPECT_TRUE(form->detailMemo()->isVisible());
        EXPECT_EQ(form->detailButton()->text(), "Close details");
        form->detailButton()->click();
        EXPECT_EQ(form->size(), QSize(461, 138));
        EXPECT_FALSE(form->detailMemo()->isVisible());
        EXPECT_EQ(form->detailButton()->text(), "Details..");
        // The details are left open before Cancel, so that the next showing proves they collapse.
        form->detailButton()->click();
        form->button2()->click();
    });
    EXPECT_EQ(script.Execute(Programming(image)), ModalResult::Cancel);

    Script again(*form);
    again.Do("collapsed when shown", [&] {
        EXPECT_EQ(form->size(), QSize(461, 138));
        EXPECT_FALSE(form->detailMemo()->isVisible());
        EXPECT_EQ(form->detailButton()->text(), "Details..");
        form->button2()->click();
    });
    EXPECT_EQ(again.Execute(Programming(image)), ModalResult::Cancel);
}

TEST_F(ProgrammingStatusFormTest, ComSettingsMovesThePortToTheTypedName) {
    LinkUnit(1);
    SimulatedUnit& second = LinkUnit(4);
    MakeForm();
    ASSERT_EQ(form->link().portName(), "COM1");
    // The two linked units give the settings list two port names.
    EXPECT_EQ(settings.comComboBox()->count(), 2);

    // The real settings dialog shows the present port; Cancel changes nothing.
    QString shown;
    // button3 runs the real settings dialog modally. The single shot reads its combo box from
    // inside that loop, then rejects it.
    QTimer::singleShot(0, &settings, [&] {
        shown = settings.comComboBox()->currentText();
        settings.reject();
    });
    form->button3()->click();
    EXPECT_EQ(shown, "COM1");
    EXPECT_EQ(form->link().portName(), "COM1");

    std::vector<std::string> asked;
    std::deque<std::string> answers{"com4", "COM4"};  // letter case counts: the first changes nothing
    // Replaces the settings dialog with a chooser that records the current name it is given and
    // returns the queued answers.
    form->setPortNameChooser([&](const std::string& current) -> std::optional<std::string> {
        asked.push_back(current);
        std::string answer = answers.front();
        answers.pop_front();
        return answer;
    });
    const TextLines image = ImageOf(2);
    Script script(*form);
    script.Do("choose com4", [&] {
        form->button3()->click();
        // The name typed in the wrong letter case leaves the port on COM1.
        EXPECT_EQ(form->link().portName(), "COM1");
    });
    script.Do("choose COM4", [&] {
        form->button3()->click();
        // The new name is opened at once, before Program is pressed.
        EXPECT_EQ(form->link().portName(), "COM4");
        EXPECT_TRUE(form->link().isOpen());
    });
    script.Do("press Program", [&] { ClickProgram(); });
    EXPECT_EQ(script.Execute(Programming(image)), ModalResult::Ok);
    // Both calls see COM1, because the first answer did not move the port.
    EXPECT_EQ(asked, (std::vector<std::string>{"COM1", "COM1"}));
    ASSERT_EQ(second.Images().size(), 1u);
    // The unit on COM1 never received a text.
    EXPECT_EQ(units[0]->Texts().size(), 0u);
    EXPECT_TRUE(ui.messages.empty()) << ::testing::PrintToString(ui.texts());
}

TEST_F(ProgrammingStatusFormTest, WithoutAPortAtStartUpProgramOpensOneOnceItIsThere) {
    // A probe that finds no port gives one error at start-up, pointing to COM settings, and leaves
    // the port closed.
    MakeForm([](std::uint32_t) { return false; });
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].kind, MessageKind::Error);
    EXPECT_NE(ui.messages[0].text.find("COM settings..."), std::string::npos) << ui.messages[0].text;
    EXPECT_FALSE(form->link().isOpen());
    ui.messages.clear();

    int asked = 0;
    std::optional<std::uint16_t> choice;  // the user declines at first
    // The hook answers the port selection in place of the selection dialog; nullopt declines.
    sio::SetComSelectHook([&] {
        ++asked;
        return choice;
    });
    SimulatedUnit* unit = nullptr;
    const TextLines image = ImageOf(2);
    Script script(*form);
    script.Do("press Program with no port chosen", [&] {
        ClickProgram();
        // Declining gives one error and leaves the dialog ready, without starting an exchange.
        ASSERT_EQ(ui.messages.size(), 1u);
        EXPECT_EQ(ui.messages[0].kind, MessageKind::Error);
        EXPECT_TRUE(Ready());
        EXPECT_TRUE(form->progressLabel()->text().isEmpty());
    });
    script.Do("link a unit and press Program again", [&] {
        unit = &LinkUnit(1);
        // The new unit's port is present now, and the hook chooses COM1.
        choice = 1;
        ClickProgram();
    });
    EXPECT_EQ(script.Execute(Programming(image)), ModalResult::Ok);
    // The hook is asked on each Program press while no port is open.
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(form->link().portName(), "COM1");
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(unit->Images().size(), 1u);
}

// The answer timer reaches the dialog through the Qt event loop: one time-out, in real time,
// sends the length command again and the exchange goes on.
TEST_F(ProgrammingStatusFormTest, ATimeOutSendsTheTextAgainInRealTime) {
    sim::UnitSettings settings;
    // The unit leaves its first text, the length command, unanswered once.
    settings.silentFaults = {{0, 1}};
    SimulatedUnit& unit = LinkUnit(1, settings);
    MakeForm();
    const TextLines image = ImageOf(1);
    Script script(*form);
    script.Do("press Program", [&] { ClickProgram(); });
    EXPECT_EQ(script.Execute(Programming(image)), ModalResult::Ok);
    ASSERT_GE(unit.Texts().size(), 2u);
    // The repeated text matches the first exactly, and the image still arrives whole.
    EXPECT_EQ(unit.Texts()[0], unit.Texts()[1]);
    EXPECT_EQ(unit.Images().size(), 1u);
    EXPECT_TRUE(ui.messages.empty()) << ::testing::PrintToString(ui.texts());
}

}  // namespace
}  // namespace crvu::app::test
