/*
 * Simulates the unit's side of the serial exchange: Receive gathers bytes up to each CR, and
 * HandleText either starts a new exchange from a "D" or "U" command or passes the text to the step
 * the current state expects. Before a text is handled, ApplyFault checks its number within the
 * exchange against the hang-up, silent and ERR rules, and each rule that fires spends one of its
 * uses. Image lines are checked against the announced length, and the image goes to UnitEvents
 * once that length is reached; report lines go out one per acknowledgement. Every outgoing string
 * passes through SendAnswer, which may put line noise before it.
 */
#include "tools/kv550sim/Kv550Unit.h"

#include <cstdio>

namespace crvu::sim {
namespace {

enum class Command { None, Image, Report };

bool IsUpperHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// "D" and 6 to 16 upper-case hexadecimal digits, or "U". The tool pads the length to six
// digits in upper case; anything else is a fault of the sender and is refused, not guessed.
Command ParseCommand(const std::string& text, std::uint64_t& length) {
    // "U" must be the whole text; lower case or extra bytes give None.
    if (text == "U") return Command::Report;
    // A size of 7 to 17 is "D" plus 6 to 16 digits, and 16 hexadecimal digits fill exactly 64
    // bits, so value cannot overflow. Example: "D0000FF" gives the length 255.
    if (text.size() < 7 || text.size() > 17 || text[0] != 'D') return Command::None;
    std::uint64_t value = 0;
    for (std::size_t i = 1; i < text.size(); ++i) {
        char c = text[i];
        if (!IsUpperHexDigit(c)) return Command::None;
        value = value * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'A' + 10);
    }
    // length is written only on success; on None the caller's value stays as it was.
    length = value;
    return Command::Image;
}

bool IsEndOfFileRecord(const std::string& text) {
    static const char kEof[] = ":00000001FF";
    // sizeof counts the terminating NUL, so the text must be exactly 11 bytes long.
    if (text.size() != sizeof kEof - 1) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Lower-case letters are raised first, so ":00000001ff" matches as well.
        char c = text[i] >= 'a' && text[i] <= 'z' ? static_cast<char>(text[i] - 'a' + 'A') : text[i];
        if (c != kEof[i]) return false;
    }
    return true;
}

// Bytes that the tool discards wherever they come: control bytes but CR, and 0x80 up.
char NoiseByte(std::uint32_t random) {
    constexpr unsigned kControls = 31;  // 0x00..0x1F without 0x0D
    unsigned pick = random % (kControls + 128);
    // Picks 0 to 12 stand for themselves and picks 13 to 30 move up by one to skip CR, so pick 13
    // gives 0x0E and pick 30 gives 0x1F.
    if (pick < kControls) return static_cast<char>(pick < 0x0D ? pick : pick + 1);
    // Picks 31 to 158 give 0x80 to 0xFF.
    return static_cast<char>(0x80 + (pick - kControls));
}

std::string Count(std::size_t n, const char* one, const char* many) {
    // Only exactly one takes the singular: "1 line", but "0 lines" and "2 lines".
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

Kv550Unit::Kv550Unit(UnitSettings settings, UnitEvents& events)
    : settings_(std::move(settings)), events_(events), noise_(settings_.noiseSeed) {
    // A zero would make the modulo in SendAnswer divide by zero; it is read as every answer.
    if (settings_.noiseEvery == 0) settings_.noiseEvery = 1;
    // Copies the configured rules into the counters that ApplyFault spends.
    ResetFaults();
}

void Kv550Unit::ResetFaults() {
    errLeft_ = settings_.errFaults;
    silentLeft_ = settings_.silentFaults;
    hangUpsLeft_ = settings_.hangUp.times;
}

std::string Kv550Unit::Printable(std::string_view text) {
    std::string shown;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte == '\r') shown += "\\r";
        else if (byte == '\n') shown += "\\n";
        else if (byte == '\\') shown += "\\\\";
        else if (byte >= 0x20 && byte < 0x7F) shown += c;
        else {
            char hex[8];
            // Four characters and the NUL fit the eight-byte buffer for any byte value.
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            shown += hex;
        }
    }
    return shown;
}

void Kv550Unit::Receive(char byte) {
    // CR ends a text and is not kept; LF and every other byte become part of the text.
    if (byte == '\r') {
        std::string text;
        // The swap empties text_ before the text is handled, so the next text starts empty
        // whatever HandleText does.
        text.swap(text_);
        HandleText(text);
        return;
    }
    // Bytes past the limit are dropped, and the flag makes the whole text refused at its CR
    // instead of a truncated part being handled.
    if (text_.size() >= kMaxTextLength) {
        textTooLong_ = true;
        return;
    }
    text_.push_back(byte);
}

void Kv550Unit::HandleText(const std::string& text) {
    // The incoming text is logged first, so refused and faulted texts appear as well.
    if (events_.LogsExchange()) LogExchange("< " + Printable(text) + "\\r");
    // An over-long text gets ERR without any fault rule or change of state; the exchange under way
    // goes on.
    if (textTooLong_) {
        textTooLong_ = false;
        events_.Log(LogLevel::Notice, "refused a text longer than " + std::to_string(kMaxTextLength) + " bytes");
        Answer(settings_.errAnswer);
        return;
    }

    std::uint64_t length = 0;
    Command command = ParseCommand(text, length);
    // A command is recognised in every state, including in the middle of an image or a report.
    if (command != Command::None) {
        // A command always starts afresh: the tool begins again after a failure or a cancel.
        if (state_ != State::Idle) AbandonExchange();
        if (settings_.rearmFaultsEachExchange) ResetFaults();
        // The command is text 0; when a fault takes it, the unit stays idle, with any earlier
        // exchange already abandoned.
        if (ApplyFault(0)) return;
        if (command == Command::Image) {
            StartImage(length);
        } else {
            state_ = State::Report;
            reportSent_ = 0;
            LogExchange("report of " + Count(settings_.reportLines.size(), "line", "lines") + " asked for");
            SendNextReportLine();
        }
        return;
    }

    switch (state_) {
    case State::Idle:
        // A stray line end, or an acknowledgement that came after its report ended.
        if (text.empty() || text == "OK") return;
        // A text starting with "D" failed ParseCommand on its digits, so it gets the message about
        // the length.
        if (!text.empty() && text[0] == 'D')
            events_.Log(LogLevel::Notice, "refused \"" + Printable(text) +
                                              "\": the length must be 6 to 16 upper-case hexadecimal digits");
        else
            events_.Log(LogLevel::Notice, "refused \"" + Printable(text) + "\": not a command");
        Answer(settings_.errAnswer);
        return;
    case State::Image:
        // The line about to be accepted is number lines + 1; a refused or silenced line is not
        // added, so its resend meets the same number.
        if (ApplyFault(static_cast<unsigned>(image_.lines.size() + 1))) return;
        TakeImageLine(text);
        return;
    case State::Report:
        // After k report lines have gone out, the OK awaited acknowledges line k, which is text k.
        if (ApplyFault(static_cast<unsigned>(reportSent_))) return;
        if (text == "OK") {
            SendNextReportLine();
        } else {
            events_.Log(LogLevel::Notice, "refused \"" + Printable(text) + "\": report line " +
                                              std::to_string(reportSent_) + " awaits its \"OK\"");
            Answer(settings_.errAnswer);
        }
        return;
    case State::FinalAck:
        // With n report lines the final acknowledgement is text n + 1.
        if (ApplyFault(static_cast<unsigned>(settings_.reportLines.size() + 1))) return;
        if (text == "OK") {
            state_ = State::Idle;
            // Only a report whose final OK arrives counts as delivered.
            ++reportsDelivered_;
            events_.Log(LogLevel::Notice,
                        "report delivered: " + Count(settings_.reportLines.size(), "line", "lines"));
        } else {
            events_.Log(LogLevel::Notice, "refused \"" + Printable(text) + "\": the end of the report awaits its \"OK\"");
            Answer(settings_.errAnswer);
        }
        return;
    }
}

bool Kv550Unit::ApplyFault(unsigned number) {
    if (hangUpsLeft_ > 0 && number == settings_.hangUp.text + 1) {
        --hangUpsLeft_;
        events_.Log(LogLevel::Notice, "hanging up at text " + std::to_string(number) + " (after " +
                                          Count(settings_.hangUp.text, "line", "lines") + ")");
        // The unit is reset before HangUp is reported; the image in progress is dropped without
        // AbandonExchange, so even one ended by an end-of-file record is not kept.
        PowerCycle();
        events_.HangUp();
        return true;
    }
    // Only the first rule for the number with uses left is spent; several rules for one number are
    // used one after another.
    for (auto& rule : silentLeft_) {
        if (rule.text != number || rule.times == 0) continue;
        --rule.times;
        LogExchange("fault: silent to text " + std::to_string(number) + " (" +
                                            std::to_string(rule.times) + " more)");
        return true;
    }
    // Silent rules come first, so a number that has both kinds is ignored until its silent uses
    // run out.
    for (auto& rule : errLeft_) {
        if (rule.text != number || rule.times == 0) continue;
        --rule.times;
        LogExchange("fault: ERR to text " + std::to_string(number) + " (" +
                                            std::to_string(rule.times) + " more)");
        Answer(settings_.errAnswer);
        return true;
    }
    return false;
}

void Kv550Unit::StartImage(std::uint64_t length) {
    state_ = State::Image;
    image_ = ReceivedImage{};
    image_.announcedLength = length;
    lastLineWasEof_ = false;
    LogExchange("image of " + std::to_string(length) + " characters announced");
    // The OK goes out before a zero length completes the image, so the tool sees the acceptance
    // first.
    Answer(settings_.okAnswer);
    if (length == 0) CompleteImage(false);
}

void Kv550Unit::TakeImageLine(const std::string& text) {
    // The announced length counts every line with CR LF, as the image is saved; the line
    // itself comes with CR only.
    std::uint64_t after = image_.receivedLength + text.size() + 2;
    // Example: announced 13 with no lines yet, ":00000001FF" gives 0 + 11 + 2 = 13 and completes
    // the image, while a longer line is refused. A refused line leaves the image unchanged, so the
    // tool may send another.
    if (after > image_.announcedLength) {
        events_.Log(LogLevel::Notice, "refused image line " + std::to_string(image_.lines.size() + 1) +
                                          ": it would make " + std::to_string(after) +
                                          " characters of the " + std::to_string(image_.announcedLength) +
                                          " announced");
        Answer(settings_.errAnswer);
        return;
    }
    image_.lines.push_back(text);
    image_.receivedLength = after;
    // Only the most recent line counts, for AbandonExchange to judge.
    lastLineWasEof_ = IsEndOfFileRecord(text);
    Answer(settings_.okAnswer);
    // The OK for the last line goes out before the image is handed to UnitEvents.
    if (after == image_.announcedLength) CompleteImage(false);
}

void Kv550Unit::SendNextReportLine() {
    if (reportSent_ < settings_.reportLines.size()) {
        // reportSent_ becomes the number of lines sent, which also numbers the OK awaited next.
        SendAnswer(settings_.reportLines[reportSent_++] + settings_.reportLineEnd);
        return;
    }
    // After the last line, or at once for a report of no lines, the end line goes out and only the
    // final OK is awaited.
    state_ = State::FinalAck;
    SendAnswer(settings_.endLine + settings_.reportLineEnd);
}

void Kv550Unit::AbandonExchange() {
    switch (state_) {
    case State::Idle:
        return;
    case State::Image:
        // Short of its length, an image whose last line is an end-of-file record is whole as
        // far as its records go: the tool announced a wrong length. Keep it, and say so.
        if (lastLineWasEof_) {
            // CompleteImage returns the unit to idle itself.
            CompleteImage(true);
            return;
        }
        events_.Log(LogLevel::Notice, "image abandoned after " + Count(image_.lines.size(), "line", "lines") +
                                          " (" + std::to_string(image_.receivedLength) + " of " +
                                          std::to_string(image_.announcedLength) + " characters)");
        break;
    case State::Report:
        events_.Log(LogLevel::Notice, "report abandoned after " + std::to_string(reportSent_) + " of " +
                                          Count(settings_.reportLines.size(), "line", "lines"));
        break;
    case State::FinalAck:
        events_.Log(LogLevel::Notice, "report sent whole but its end was never acknowledged");
        break;
    }
    // Every abandoned exchange ends idle, and nothing is sent for it.
    state_ = State::Idle;
}

void Kv550Unit::CompleteImage(bool shortOfLength) {
    image_.shortOfLength = shortOfLength;
    // A copy, so it survives the next StartImage clearing image_.
    lastImage_ = image_;
    ++imagesReceived_;
    state_ = State::Idle;
    std::string note = "image received: " + Count(image_.lines.size(), "line", "lines") + ", " +
                       std::to_string(image_.receivedLength) + " characters";
    if (shortOfLength)
        note += ", ended by its end-of-file record short of the " + std::to_string(image_.announcedLength) +
                " announced";
    events_.Log(LogLevel::Notice, note);
    events_.ImageComplete(lastImage_);
}

void Kv550Unit::Finish() { AbandonExchange(); }

void Kv550Unit::PowerCycle() {
    state_ = State::Idle;
    text_.clear();
    textTooLong_ = false;
    image_ = ReceivedImage{};
    lastLineWasEof_ = false;
    // Fault counters, the answer count behind the noise, the noise generator, the last image and
    // the totals are left as they are.
    reportSent_ = 0;
}

// answerEnd follows only OK and ERR; report lines carry reportLineEnd instead.
void Kv550Unit::Answer(const std::string& word) { SendAnswer(word + settings_.answerEnd); }

void Kv550Unit::SendAnswer(std::string bytes) {
    // Every send counts, report lines included, so with noiseEvery 3 the third, sixth and ninth
    // sends get noise, whatever they are.
    ++answers_;
    if (settings_.noiseBytes > 0 && answers_ % settings_.noiseEvery == 0) {
        std::string noise;
        for (unsigned i = 0; i < settings_.noiseBytes; ++i) noise.push_back(NoiseByte(noise_()));
        // The noise goes ahead of the answer's bytes and is logged with them.
        bytes.insert(0, noise);
    }
    if (events_.LogsExchange()) LogExchange("> " + Printable(bytes));
    events_.Send(bytes);
}

}  // namespace crvu::sim
