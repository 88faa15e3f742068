#pragma once
// The KV550/M's side of the serial exchange, as a state machine fed one received byte at a
// time. It knows nothing of time or of the pseudo-terminal: what it sends, a hang-up and a
// completed image go to its UnitEvents, and the caller decides when they reach the line.
//
// Texts are numbered within an exchange: text 0 is the command ("D..." or "U"), text k is
// image line k in programming and the acknowledgement of report line k in a report
// transfer (the final acknowledgement is text lines + 1). A text refused with "ERR" or
// ignored keeps its number, so a resend meets the same fault rule until it is spent.
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace crvu::sim {

// A fault for one text number, applied to that many receptions of it.
struct FaultRule {
    unsigned text = 0;
    unsigned times = 1;
};

struct UnitSettings {
    std::vector<std::string> reportLines;  // without line ends
    std::string reportLineEnd = "\r";      // "\r\n" sends every report line with CR LF
    std::string endLine = "~";             // sent with CR after the last report line
    std::string okAnswer = "OK";
    std::string errAnswer = "ERR";
    std::string answerEnd;                 // appended to every "OK" and "ERR"

    std::vector<FaultRule> errFaults;      // answer "ERR" instead
    std::vector<FaultRule> silentFaults;   // say nothing, keep nothing
    // Hang up when text hangUp.text + 1 arrives, that is after that many image lines were
    // accepted or report lines acknowledged; hangUp.times == 0 never hangs up.
    FaultRule hangUp{0, 0};
    // noiseBytes bytes of line noise before every noiseEvery-th answer: control bytes
    // other than CR and bytes from 0x80, which carry no meaning to the tool.
    unsigned noiseBytes = 0;
    unsigned noiseEvery = 1;
    std::uint32_t noiseSeed = 1;
    bool rearmFaultsEachExchange = false;  // otherwise a spent rule stays spent
};

// The image as it arrived: lines without their CR.
struct ReceivedImage {
    std::vector<std::string> lines;
    std::uint64_t announcedLength = 0;  // the "D" command's number
    std::uint64_t receivedLength = 0;   // lines counted with CR LF, as the length is
    bool shortOfLength = false;         // ended by its end-of-file record before the length
};

enum class LogLevel {
    Exchange,  // every text in and out, the faults applied
    Notice,    // what a user should see without asking: images, mismatches, hang-ups
};

class UnitEvents {
public:
    virtual ~UnitEvents() = default;
    virtual void Send(std::string_view bytes) = 0;
    // The unit goes away: close the line. The unit has already returned to its idle state.
    virtual void HangUp() = 0;
    virtual void ImageComplete(const ReceivedImage& image) = 0;
    virtual void Log(LogLevel level, std::string_view text) = 0;
    // Whether Exchange texts are wanted at all: building them costs on every line.
    virtual bool LogsExchange() const { return true; }
};

class Kv550Unit {
public:
    // Longest text kept; anything longer is refused whole at its CR.
    static constexpr std::size_t kMaxTextLength = 65536;

    Kv550Unit(UnitSettings settings, UnitEvents& events);

    void Receive(char byte);
    void Receive(std::string_view bytes) {
        for (char byte : bytes) Receive(byte);
    }

    // Ends whatever is under way, as when the program stops: an image that stopped at an
    // end-of-file record short of its length is still handed over (see AbandonExchange).
    void Finish();
    // The unit was switched off: the exchange and any partial text are forgotten; spent
    // faults stay spent.
    void PowerCycle();

    const ReceivedImage& LastImage() const { return lastImage_; }
    unsigned ImagesReceived() const { return imagesReceived_; }
    unsigned ReportsDelivered() const { return reportsDelivered_; }

    // Shows a text for the log: printable ASCII as it stands, other bytes as \r, \n, \xNN.
    static std::string Printable(std::string_view text);

private:
    enum class State { Idle, Image, Report, FinalAck };

    void HandleText(const std::string& text);
    bool ApplyFault(unsigned number);
    void StartImage(std::uint64_t length);
    void TakeImageLine(const std::string& text);
    void SendNextReportLine();
    void AbandonExchange();
    void CompleteImage(bool shortOfLength);
    void Answer(const std::string& word);
    void SendAnswer(std::string bytes);
    void ResetFaults();
    void LogExchange(const std::string& text) {
        if (events_.LogsExchange()) events_.Log(LogLevel::Exchange, text);
    }

    UnitSettings settings_;
    UnitEvents& events_;
    std::vector<FaultRule> errLeft_, silentLeft_;
    unsigned hangUpsLeft_ = 0;
    std::mt19937 noise_;
    unsigned answers_ = 0;

    State state_ = State::Idle;
    std::string text_;
    bool textTooLong_ = false;
    std::size_t reportSent_ = 0;
    ReceivedImage image_;
    bool lastLineWasEof_ = false;
    ReceivedImage lastImage_;
    unsigned imagesReceived_ = 0;
    unsigned reportsDelivered_ = 0;
};

}  // namespace crvu::sim
