/*
 * Keeps two fixed-size rings and turns them into text files: the dispatch log stores
 * variable-length entries (a 16-byte header, then its payload bytes), and the trace stores
 * two-byte (kind, byte) pairs. Add writes an entry at head_ and drops the oldest entries until it
 * fits; PopLastDLEntry reads entries back from tail_. Each Dump stops recording, writes a header
 * and every entry oldest first through LogFileWriter, and then frees the ring. FormatByte,
 * FormatLogHeader and FormatDispatchEntry build the text, with CR LF after every line.
 * LogFileWriter keeps the first file error, so Commit reports it as minus the error number.
 */
#include "serial/SioLog.h"

#include "core/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

#include "serial/SioExcept.h"

namespace sio {

namespace {

// Each dispatch entry takes kHeaderSize plus its payload length in bytes of the ring.
constexpr std::uint32_t kHeaderSize = sizeof(TDispatchRecord);
constexpr const char* kCrLf = "\r\n";
constexpr int kPrefixWidth = 44;   // "%8s  %-8s  %-12s  %08X  " with a seven-digit time
// The first payload byte starts at column kPrefixWidth + 1 (45); a byte that would push the
// running column past 78 starts a continuation line.
constexpr int kLastColumn = 78;

// Indexed by the numeric dispatch type, so position i holds the column text for type value i.
const char* const kTypeTexts[] = {
    "No event", "Dispatch", "Trigger", "Error", "Thread", "TrigAllc", "TrigDisp",
    "TrgHdAlc", "TrgHdDsp", "TrDatChg", "Telnet", "Fax", "XModem", "YModem",
    "ZModem", "Kermit", "Ascii", "BPlus", "Packet", "User", "Script",
};

// Indexed by the numeric subtype value; the same word can appear at several positions.
const char* const kSubTypeTexts[] = {
    "", "ReadCom", "WriteCom", "Line status", "Modem status", "Avail", "Timer", "Data",
    "Status", "Start", "Exit", "Sleep", "Wake", "Data", "Timer", "Status", "Avail", "Window",
    "Procedure", "Method", "Sent WILL", "Sent WON'T", "Sent DO", "Sent DON'T", "Recv WILL",
    "Recv WON'T", "Recv DO", "Recv DON'T", "Command", "Sent Term",
};

// Indexed by the first payload byte of a status trigger entry.
const char* const kStatusKindTexts[] = {
    "(Not active)", "(Modem status)", "(Line status)", "(Output buffer free)",
    "(Output buffer used)", "(Output sent)",
};

// Tag i belongs to bit i of EntryData. Each tag ends in a blank, and Trim removes the last one.
const char* const kModemStatusTags[] = {"DCTS ", "DDSR ", "TERI ", "DDCD ", "CTS ", "DSR ", "RI ", "DCD "};

// One payload byte as the files show it, and the columns it takes.
struct Item {
    char text[8];
    int width;
};

// In allHex mode only user text bytes appear as characters, and every other byte appears as [XX].
// Otherwise only bytes up to '~' print as themselves, and other bytes are bracketed in hex or
// decimal; 0x0D gives "[0D]" or "[13]", both four wide. The widest item, "[255]", fits in text
// with its terminator.
Item FormatByte(std::uint8_t byte, bool inHex, bool allHex, bool userText) {
    Item item{};
    bool asCharacter;
    if (allHex) {
        asCharacter = userText;
    } else {
        std::uint8_t firstPrintable = inHex ? '!' : ' ';  // in hex a blank is shown as [20]
        asCharacter = byte >= firstPrintable && byte <= '~';
    }
    if (asCharacter) {
        item.text[0] = static_cast<char>(byte);
        item.width = 1;
    } else if (allHex || inHex) {
        item.width = std::snprintf(item.text, sizeof item.text, "[%02X]", byte);
    } else {
        item.width = std::snprintf(item.text, sizeof item.text, "[%u]", byte);
    }
    return item;
}

// Pads to at least seven digits, so inserting the point before the last three is always valid:
// 1234 ms gives "0001234", then "0001.234".
std::string TimeText(std::uint32_t ms) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%07u", static_cast<unsigned>(ms));
    std::string text = digits;
    text.insert(text.size() - 3, ".");
    return text;
}

// Trims blanks only; an empty or all-blank text gives an empty result.
std::string Trim(const std::string& text) {
    auto first = text.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    auto last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

// Keeps digits up to the second dot and stops at the first other character, so "5-rc1" gives "5".
std::string MajorMinor(const char* release) {
    // "6.1.0-18-amd64" → "6.1"
    std::string text;
    int dots = 0;
    for (const char* p = release; *p; ++p) {
        if (*p == '.') {
            if (++dots == 2) break;
        } else if (*p < '0' || *p > '9') {
            break;
        }
        text += *p;
    }
    return text;
}

// The version macro may carry leading or trailing blanks, and Trim removes them.
std::string CompilerText() {
#if defined(__clang__)
    return Trim(std::string("Clang ") + __clang_version__);
#elif defined(__GNUC__)
    return Trim(std::string("GCC ") + __VERSION__);
#else
    return "C++ compiler";
#endif
}

// Log files go through the program's one file writer; its errors become minus the error
// number, as the log operations report them.
class LogFileWriter {
public:
    // 0, or minus the error number.
    int Open(const std::string& name, bool append) {
        // Backslashes become slashes, so a name written with backslash separators names the same
        // directories here.
        std::string target = name;
        std::replace(target.begin(), target.end(), '\\', '/');
        // Only OutputFileError is turned into an error number; any other exception passes to the
        // caller.
        return Guard([&] {
            file_.emplace(target, append ? crvu::AtomicFileWriter::Mode::Append
                                         : crvu::AtomicFileWriter::Mode::Replace);
        });
    }

    void Write(std::string_view text) {
        // After the first failure, later writes are skipped, so that error is the one Commit
        // reports. This relies on Open having succeeded, because file_ is empty otherwise.
        if (error_ == 0) error_ = Guard([&] { file_->write(text); });
    }

    // 0, or minus the error number of the first failed write or of the commit.
    int Commit() {
        // A commit is never attempted after a failed write.
        if (error_ != 0) return error_;
        return Guard([&] { file_->commit(); });
    }

private:
    template <class F>
    static int Guard(F&& step) {
        try {
            step();
            return 0;
        } catch (const crvu::OutputFileError& e) {
            return -e.errnum();
        }
    }

    // Empty until Open, so the writer is constructed inside Guard, where a construction error can
    // be caught.
    std::optional<crvu::AtomicFileWriter> file_;
    int error_ = 0;
};

}  // namespace

// ---- texts --------------------------------------------------------------------------

TSioLogHeaderInfo SystemLogHeaderInfo() {
    TSioLogHeaderInfo info;
    info.compiler = CompilerText();
    utsname names{};
    // If uname fails, operatingSystem stays empty.
    if (::uname(&names) == 0)
        info.operatingSystem =
            std::string(names.sysname) + " " + MajorMinor(names.release) + " " + names.version;
    std::time_t now = std::time(nullptr);
    ::localtime_r(&now, &info.localTime);
    return info;
}

const char* DispatchTypeText(unsigned type) {
    // Values past the table give an empty text instead of reading beyond it.
    return type < std::size(kTypeTexts) ? kTypeTexts[type] : "";
}

const char* DispatchSubTypeText(unsigned subType) {
    return subType < std::size(kSubTypeTexts) ? kSubTypeTexts[subType] : "";
}

std::string FormatLogHeader(const TSioLogHeaderInfo& info, const std::string& deviceName) {
    char when[64];
    const std::tm& t = info.localTime;
    // Each field is reduced modulo 100 to keep two digits. The year form stays non-negative: a
    // tm_year of -5 gives -5, then 95.
    std::snprintf(when, sizeof when, "%02d/%02d/%02d, %02d:%02d:%02d", t.tm_mday % 100,
                  (t.tm_mon + 1) % 100, ((t.tm_year % 100) + 100) % 100, t.tm_hour % 100,
                  t.tm_min % 100, t.tm_sec % 100);
    std::string text;
    text += std::string("SIO ") + "v1.00" + kCrLf;
    text += "Compiler : " + info.compiler + kCrLf;
    text += "Operating System : " + info.operatingSystem + kCrLf;
    text += "Device: " + deviceName + kCrLf;
    text += std::string("Date/time: ") + when + kCrLf;
    text += std::string("Time      Type      SubType       Data      OtherData") + kCrLf;
    text += std::string("--------  --------  ------------  --------  ---------") + kCrLf;
    return text;
}

std::string FormatDispatchEntry(const TDispatchRecord& header, std::span<const std::uint8_t> payload,
                                bool inHex, bool allHex) {
    char prefix[96];
    std::snprintf(prefix, sizeof prefix, "%8s  %-8s  %-12s  %08X  ",
                  TimeText(header.EntryTime).c_str(), DispatchTypeText(header.EntryType),
                  DispatchSubTypeText(header.EntrySubType), static_cast<unsigned>(header.EntryData));
    std::string line = prefix;
    if (!payload.empty()) {
        // A status trigger's payload names its kind through kStatusKindTexts; a first byte outside
        // that table adds no text.
        bool statusTrigger = header.EntrySubType == dstStatusTrigger &&
                             (header.EntryType == dtTriggerAlloc || header.EntryType == dtTriggerDispose);
        if (statusTrigger) {
            if (payload[0] < std::size(kStatusKindTexts)) line += kStatusKindTexts[payload[0]];
        } else {
            // Only user entries print every byte as a character in allHex mode.
            const bool userText = header.EntryType == dtUser;
            int column = kPrefixWidth + 1;
            for (std::uint8_t byte : payload) {
                Item item = FormatByte(byte, inHex, allHex, userText);
                column += item.width;
                // At column 76, a four-wide "[0D]" makes 80, so it moves to a new line after 44
                // blanks and the column becomes 49.
                if (column > kLastColumn) {
                    line += kCrLf;
                    line.append(kPrefixWidth, ' ');
                    column = kPrefixWidth + 1 + item.width;
                }
                line.append(item.text, static_cast<std::size_t>(item.width));
            }
        }
        // Needs a non-empty payload. EntryData 0x30 sets bits 4 and 5, giving " (CTS DSR)".
        if (header.EntrySubType == dstModemStatus) {
            std::string tags;
            for (unsigned bit = 0; bit < 8; ++bit)
                if (header.EntryData & (1u << bit)) tags += kModemStatusTags[bit];
            line += " (" + Trim(tags) + ")";
        }
    }
    line += kCrLf;
    return line;
}

// ---- dispatch log -------------------------------------------------------------------

void TSioDispatchLog::Init(std::uint32_t capacity) {
    // An existing ring keeps its old capacity and its on/off state; only its entries are dropped,
    // and the new capacity is ignored.
    if (ring_) {
        Clear();
        return;
    }
    ring_ = std::make_unique<std::uint8_t[]>(capacity);
    // Sized for the largest payload that fits beside one header; a capacity of 16 or less gives an
    // empty scratch.
    scratch_ = std::make_unique<std::uint8_t[]>(capacity > kHeaderSize ? capacity - kHeaderSize : 0);
    capacity_ = capacity;
    Clear();
    on_ = true;
}

void TSioDispatchLog::Clear() {
    // Frees no memory and leaves on_ as it is.
    head_ = tail_ = 0;
    free_ = capacity_;
}

void TSioDispatchLog::Start() { on_ = ring_ != nullptr; }
void TSioDispatchLog::Stop() { on_ = false; }

void TSioDispatchLog::Abort() {
    on_ = false;
    ring_.reset();
    scratch_.reset();
    capacity_ = head_ = tail_ = free_ = 0;
}

void TSioDispatchLog::Add(TDispatchType type, TDispatchSubType subType, std::uint32_t entryTimeMs,
                          std::uint32_t data, const void* payload, std::uint32_t length) {
    if (!on_ || !ring_) return;
    // A null payload stores a header-only entry.
    if (payload == nullptr) length = 0;
    // The sum is taken in 64 bits so a length near the 32-bit limit cannot wrap. With capacity
    // 1024, a length of 1008 fits and 1009 is dropped.
    if (std::uint64_t{kHeaderSize} + length > capacity_) return;
    // Room for the whole entry first, so that making room never takes out this entry's header.
    while (free_ < kHeaderSize + length) {
        TDispatchRecord dropped;
        std::span<const std::uint8_t> ignored;
        // A failed pop either means the ring is empty or has emptied it through Clear, so the
        // whole capacity is free either way.
        if (!PopLastDLEntry(dropped, ignored)) break;
    }
    TDispatchRecord header;
    header.EntryType = type;
    header.EntrySubType = subType;
    header.EntryTime = entryTimeMs;
    header.EntryData = data;
    header.PayloadLength = length;
    // The header and payload go in back to back, so PopLastDLEntry finds the payload right after
    // its header, with wrap-around.
    PushDLEntry(&header, kHeaderSize);
    PushDLEntry(payload, length);
}

void TSioDispatchLog::PushDLEntry(const void* bytes, std::uint32_t count) {
    // Add has already made room, so the size check only guards direct misuse; a zero count writes
    // nothing.
    if (count == 0 || count > free_) return;
    const auto* from = static_cast<const std::uint8_t*>(bytes);
    // The copy is split at the ring's end. With capacity 100, head 90 and count 16, ten bytes go
    // to 90..99 and six go to 0..5, and head becomes 6.
    std::uint32_t first = std::min(count, capacity_ - head_);
    std::memcpy(ring_.get() + head_, from, first);
    std::memcpy(ring_.get(), from + first, count - first);
    head_ = (head_ + count) % capacity_;
    free_ -= count;
}

void TSioDispatchLog::CopyOut(std::uint32_t from, void* to, std::uint32_t count) const {
    auto* into = static_cast<std::uint8_t*>(to);
    // This mirrors PushDLEntry's split and leaves tail_ unchanged; the second copy is empty when
    // nothing wraps.
    std::uint32_t first = std::min(count, capacity_ - from);
    std::memcpy(into, ring_.get() + from, first);
    std::memcpy(into + first, ring_.get(), count - first);
}

// Takes the entry at tail_, which is the oldest one.
bool TSioDispatchLog::PopLastDLEntry(TDispatchRecord& header, std::span<const std::uint8_t>& payload) {
    if (!ring_ || free_ >= capacity_) return false;
    std::uint32_t used = capacity_ - free_;
    TDispatchRecord taken;
    if (used < kHeaderSize) {  // cannot happen with whole entries; never read past them
        Clear();
        return false;
    }
    CopyOut(tail_, &taken, kHeaderSize);
    std::uint32_t length = taken.PayloadLength;
    // A length longer than the bytes in use empties the ring instead of reading past the stored
    // entries.
    if (length > used - kHeaderSize) {
        Clear();
        return false;
    }
    tail_ = (tail_ + kHeaderSize) % capacity_;
    // Copying into scratch gives a contiguous span even when the payload wraps; the next pop
    // overwrites it.
    CopyOut(tail_, scratch_.get(), length);
    tail_ = (tail_ + length) % capacity_;
    free_ += kHeaderSize + length;
    header = taken;
    payload = {scratch_.get(), length};
    return true;
}

int TSioDispatchLog::Dump(const std::string& fileName, bool append, bool inHex, bool allHex) {
    // An empty or absent log writes no file and returns 0.
    if (!ring_ || free_ >= capacity_) {
        Abort();
        return 0;
    }
    // Recording stays off from here on, so nothing is added while the entries are being taken out.
    on_ = false;
    LogFileWriter file;
    if (int rc = file.Open(fileName, append); rc != 0) return rc;  // the entries stay
    file.Write(FormatLogHeader(headerSource_ ? headerSource_() : SystemLogHeaderInfo(), deviceName_));
    TDispatchRecord header;
    std::span<const std::uint8_t> payload;
    while (PopLastDLEntry(header, payload)) file.Write(FormatDispatchEntry(header, payload, inHex, allHex));
    // After the file has been opened, the log is freed whatever the result, even when a write or
    // the commit fails.
    int result = file.Commit();
    Abort();
    return result;
}

// ---- trace --------------------------------------------------------------------------

int TSioTrace::Init(std::uint32_t entries) {
    // An existing ring ignores the new entries argument, skips the range check and keeps its
    // capacity.
    if (ring_) {
        Clear();
    } else {
        if (entries == 0 || entries > kMaxEntries) return ecBadArgument;
        // Two bytes per entry, so at most 8,000,000 bytes.
        ring_ = std::make_unique<std::uint8_t[]>(std::size_t{entries} * 2);
        capacity_ = entries;
        index_ = 0;
        wrapped_ = false;
    }
    on_ = true;
    return 0;
}

int TSioTrace::Clear() {
    // Old pairs stay in memory but are treated as absent.
    index_ = 0;
    wrapped_ = false;
    return 0;
}

void TSioTrace::Start() { on_ = ring_ != nullptr; }
void TSioTrace::Stop() { on_ = false; }

void TSioTrace::Abort() {
    on_ = false;
    ring_.reset();
    capacity_ = index_ = 0;
    wrapped_ = false;
}

void TSioTrace::Add(char kind, std::uint8_t byte) {
    // Does not look at on_; callers check On().
    if (!ring_) return;
    ring_[std::size_t{index_} * 2] = static_cast<std::uint8_t>(kind);
    ring_[std::size_t{index_} * 2 + 1] = byte;
    // With capacity 3, the third Add sets index_ to 0 and wrapped_ to true; from then on the
    // oldest pair sits at index_.
    if (++index_ == capacity_) {
        index_ = 0;
        wrapped_ = true;
    }
}

int TSioTrace::Dump(const std::string& fileName, bool append, bool inHex, bool allHex) {
    // Without a ring there is nothing to free, and no file is written.
    if (!ring_) return 0;
    on_ = false;
    if (!wrapped_ && index_ == 0) {
        Abort();
        return 0;
    }
    LogFileWriter file;
    if (int rc = file.Open(fileName, append); rc != 0) {
        // Unlike the dispatch log, the trace is freed even when the file cannot be opened.
        Abort();
        return rc;
    }
    std::string text;
    std::uint32_t count = wrapped_ ? capacity_ : index_;
    // After a wrap the oldest pair is at index_. With capacity 5 and index_ 2, pairs are read in
    // the order 2, 3, 4, 0, 1.
    std::uint32_t at = wrapped_ ? index_ : 0;
    // Starting at 0 means the first pair gets a heading unless its kind is 0.
    std::uint8_t previousKind = 0;
    int column = 0;
    for (std::uint32_t n = 0; n < count; ++n, at = (at + 1) % capacity_) {
        std::uint8_t kind = ring_[std::size_t{at} * 2];
        std::uint8_t byte = ring_[std::size_t{at} * 2 + 1];
        if (kind != previousKind) {
            if (n != 0) text += std::string(kCrLf) + kCrLf;  // end the data line, then a blank one
            column = 0;
            if (kind == 'T')
                text += "Transmit: ";
            else if (kind == 'R')
                text += "Receive: ";
            else
                text += std::string("Special-") + static_cast<char>(kind) + ": ";
            text += kCrLf;
            previousKind = kind;
        }
        Item item = FormatByte(byte, inHex, allHex, false);
        column += item.width;
        // Here the column counts the characters already on the line, so a line holds up to 78
        // characters.
        if (column > kLastColumn) {
            text += kCrLf;
            column = item.width;
        }
        text.append(item.text, static_cast<std::size_t>(item.width));
        // Flushing every 64 KiB keeps the text buffer small for traces of millions of pairs.
        if (text.size() >= 65536) {
            file.Write(text);
            text.clear();
        }
    }
    // The last data line ends too, so that an appended trace starts on a line of its own.
    text += kCrLf;
    file.Write(text);
    // The trace is freed after the commit, whatever the commit returns.
    int result = file.Commit();
    Abort();
    return result;
}

}  // namespace sio
