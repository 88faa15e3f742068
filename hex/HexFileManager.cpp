/*
 * Checks, builds and reads Intel HEX records, each a line of ':' followed by hexadecimal byte
 * pairs. IsRecord is the fast well-formedness test, and RecordFault reruns the checks only to name
 * the first one that fails. THex parses one line at a time into its Line fields and CurrentLine.
 * ReadByte loads a file into the caller's vector, then parses each line in order until a valid
 * record covers the requested address. MakeRecord goes the other way and appends the checksum that
 * RecordChecksum computes.
 */
#include "hex/HexFileManager.h"

#include <string_view>

#include "hex/TextLines.h"

namespace crvu {
namespace {

// Fields of a record, by 0-based character position.
constexpr std::size_t kByteCountPos = 1;
// Each field begins right after the previous one: ':' at 0, two count digits at 1, four address
// digits at 3, two type digits at 7, then the data.
constexpr std::size_t kAddressPos = 3;
constexpr std::size_t kRecordTypePos = 7;
constexpr std::size_t kDataPos = 9;

// Returns -1 for a non-digit. ReadByteFromLines relies on data that ParseRecord has already
// checked.
int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The message counts characters from 1, so a bad character at pos 3 is reported as character 4.
int DigitAt(const std::string& line, std::size_t pos) {
    int v = DigitValue(line[pos]);
    if (v < 0) {
        throw HexDigitError("Intel HEX line " + QuoteLine(line) + ": character " + std::to_string(pos + 1) +
                            " is not a hexadecimal digit");
    }
    return v;
}

// Reads the digits most significant first. For example, "1A2B" gives 0x1A2B, which is 6699.
std::int32_t FieldAt(const std::string& line, std::size_t pos, std::size_t digits) {
    std::int32_t value = 0;
    for (std::size_t i = 0; i < digits; ++i) value = value * 16 + DigitAt(line, pos + i);
    return value;
}

// Upper-case hex with at least `width` digits; wider values are written in full.
// Negative values are written as their 32-bit two's complement.
std::string Hex(std::uint64_t value, std::size_t width) {
    // The do-while writes "0" for zero before padding. Hex(5, 2) gives "05", and Hex(0x1234, 2)
    // gives "1234".
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    do {
        out.insert(out.begin(), kHex[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    if (out.size() < width) out.insert(0, width - out.size(), '0');
    return out;
}

// Value of each byte as a hexadecimal digit, 0xFF for the bytes that are none.
struct DigitTable {
    unsigned char value[256];
    // Built at compile time. 0xFF marks a non-digit, so OR-ing looked-up values gives more than 15
    // exactly when any character was bad.
    constexpr DigitTable() : value() {
        for (int c = 0; c < 256; ++c) value[c] = 0xFF;
        for (int c = '0'; c <= '9'; ++c) value[c] = static_cast<unsigned char>(c - '0');
        for (int c = 'A'; c <= 'F'; ++c) value[c] = static_cast<unsigned char>(c - 'A' + 10);
        for (int c = 'a'; c <= 'f'; ++c) value[c] = static_cast<unsigned char>(c - 'a' + 10);
    }
};
constexpr DigitTable kDigits;

}  // namespace

// At most 40 characters are shown. A control character, quote, backslash or byte from 0x7F up
// becomes \xHH, so a tab shows as \x09.
std::string QuoteLine(std::string_view line) {
    constexpr std::size_t kShown = 40;
    std::string out = "\"";
    for (std::size_t i = 0; i < line.size() && i < kShown; ++i) {
        auto c = static_cast<unsigned char>(line[i]);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            static const char kHex[] = "0123456789ABCDEF";
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    out += '"';
    if (line.size() > kShown) out += "... (" + std::to_string(line.size()) + " characters)";
    return out;
}

// No early exit in the loop, so that the compiler keeps it tight: this runs over every
// byte of every image. (Sixteen bytes at a time with SSE2 measured no faster.)
bool IsRecord(std::string_view line) {
    const std::size_t size = line.size();
    // At least ':' plus count, address, type and checksum pairs, which is 11 characters. The ':'
    // plus whole pairs always gives an odd length.
    if (size < 11 || size % 2 == 0 || line[0] != ':') return false;
    const auto* digits = reinterpret_cast<const unsigned char*>(line.data()) + 1;
    const std::size_t n = size - 1;  // even
    // Each byte is h*16+l, so the byte sum modulo 256 equals (high*16+low) modulo 256. The high
    // and low digits can therefore be summed separately.
    unsigned high = 0, low = 0, bad = 0;
    for (std::size_t i = 0; i < n; i += 2) {
        const unsigned h = kDigits.value[digits[i]];
        const unsigned l = kDigits.value[digits[i + 1]];
        bad |= h | l;
        high += h;
        low += l;
    }
    if (bad > 15 || ((high * 16 + low) & 0xFFu) != 0) return false;
    // The length must match the count byte. A count of 0x10 (16 bytes) needs 11+32 = 43
    // characters.
    return size == 11 + 2 * (kDigits.value[digits[0]] * 16u + kDigits.value[digits[1]]);
}

std::string RecordFault(std::string_view line) {
    if (IsRecord(line)) return {};
    if (line.empty()) return "an empty line";
    if (line[0] != ':') return "it does not start with ':'";
    // This runs over every byte of every image: one table look-up per character.
    unsigned sum = 0;
    const std::size_t digits = line.size() - 1;
    for (std::size_t i = 1; i < line.size(); i += 2) {
        const unsigned high = kDigits.value[static_cast<unsigned char>(line[i])];
        if (high > 15) return "character " + std::to_string(i + 1) + " is not a hexadecimal digit";
        if (i + 1 == line.size()) break;
        const unsigned low = kDigits.value[static_cast<unsigned char>(line[i + 1])];
        if (low > 15) return "character " + std::to_string(i + 2) + " is not a hexadecimal digit";
        sum += high * 16 + low;
    }
    // This is checked after the digit scan, so a short line with a bad digit reports the digit. A
    // line of even length stops at the loop's break and then fails the length test below.
    if (digits < 10) return "it is too short for a record (" + std::to_string(line.size()) + " characters)";
    const std::size_t count = kDigits.value[static_cast<unsigned char>(line[1])] * 16u +
                              kDigits.value[static_cast<unsigned char>(line[2])];
    const std::size_t expected = 11 + 2 * count;
    if (line.size() != expected) {
        return "its byte count of " + std::to_string(count) + " makes a record of " + std::to_string(expected) +
               " characters, the line has " + std::to_string(line.size());
    }
    if ((sum & 0xFFu) != 0) return "its checksum is wrong";
    return {};
}

// Only the count "00", the type "01" and the length are checked here. The address may be anything,
// and the checksum must still hold.
bool IsEndOfFileRecord(std::string_view line) {
    return line.size() == 11 && line[7] == '0' && line[8] == '1' && line[1] == '0' && line[2] == '0' &&
           RecordFault(line).empty();
}

// A read failure is rethrown as HexFileOpenError with the same message.
std::vector<std::string> ReadTextLines(const std::string& fileName) {
    TextLines lines;
    try {
        lines.appendFile(fileName);
    } catch (const FileReadError& e) {
        throw HexFileOpenError(e.what());
    }
    return lines.toVector();
}

// Only a pointer is kept, so the caller's vector must outlive this THex.
THex::THex(std::vector<std::string>& lineStore) : lineStore_(&lineStore) {}

// Sums every pair after ':' to the end of the line and returns the two's complement. Given
// ":00000001", the sum is 1, so it returns 0xFF. Given a full valid line, it returns 0.
std::uint8_t THex::RecordChecksum(const std::string& line) {
    unsigned sum = 0;
    bool high = true;
    for (std::size_t i = 1; i < line.size(); ++i) {
        int v = DigitAt(line, i);
        sum = (sum + (high ? 16u * static_cast<unsigned>(v) : static_cast<unsigned>(v))) & 0xFFu;
        high = !high;
    }
    return static_cast<std::uint8_t>((256u - sum) & 0xFFu);
}

// The data is passed as hex digits, so the count is half its length. An address above 0xFFFF is
// written with more than four digits.
std::string THex::MakeRecord(std::int32_t address, std::int32_t recordType, const std::string& data) {
    std::string line = ":";
    line += Hex(data.size() / 2, 2);
    line += Hex(static_cast<std::uint32_t>(address), 4);
    line += Hex(static_cast<std::uint32_t>(recordType), 2);
    line += data;
    line += Hex(RecordChecksum(line), 2);
    CurrentLine = line;
    return line;
}

void THex::ParseRecord(const std::string& line) {
    // Valid is cleared first, so a throw below leaves it false.
    Line.Valid = false;
    CurrentLine = line;
    if (line.size() < kDataPos) {
        throw HexLineTooShortError("Intel HEX line " + QuoteLine(line) + " is too short: " + std::to_string(line.size()) +
                                   " characters, its fields need " + std::to_string(kDataPos));
    }
    Line.ByteCount = FieldAt(line, kByteCountPos, 2);
    Line.Address = FieldAt(line, kAddressPos, 4);
    Line.RecordType = FieldAt(line, kRecordTypePos, 2);
    const std::size_t dataDigits = 2 * static_cast<std::size_t>(Line.ByteCount);
    if (line.size() < kDataPos + dataDigits) {
        throw HexLineTooShortError("Intel HEX line " + QuoteLine(line) + " is too short: " + std::to_string(line.size()) +
                                   " characters, its " + std::to_string(Line.ByteCount) + " data bytes need " +
                                   std::to_string(kDataPos + dataDigits));
    }
    Line.Data = line.substr(kDataPos, dataDigits);
    // The checksum runs to the end of the line, so characters after the data take part, and a
    // non-digit among them throws HexDigitError.
    Line.Valid = RecordChecksum(line) == 0;
}

std::int32_t THex::ReadByte(const std::string& fileName, std::int32_t address) {
    return ReadByteFromLines(fileName, ReadTextLines(fileName), address);
}

// The lines are moved into the store, so they stay readable after the call.
std::int32_t THex::ReadByteFromLines(const std::string& fileName, std::vector<std::string> read,
                                     std::int32_t address) {
    *lineStore_ = std::move(read);
    const std::vector<std::string>& lines = *lineStore_;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        try {
            ParseRecord(lines[i]);
        } catch (const HexLineTooShortError& e) {
            throw HexLineTooShortError(fileName + " line " + std::to_string(i + 1) + ": " + e.what());
        } catch (const HexDigitError& e) {
            throw HexDigitError(fileName + " line " + std::to_string(i + 1) + ": " + e.what());
        }
        // A record with a wrong checksum is skipped, not reported. The first valid record covering
        // the address wins.
        if (!Line.Valid) continue;
        // 64-bit: the caller's address may be anywhere in the 32-bit range.
        const std::int64_t offset = static_cast<std::int64_t>(address) - Line.Address;
        // With address 0x0105 and a 16-byte record at 0x0100, the offset is 5, which reads data
        // characters 10 and 11.
        if (offset >= 0 && offset < Line.ByteCount) {
            const auto pos = static_cast<std::size_t>(2 * offset);
            return DigitValue(Line.Data[pos]) * 16 + DigitValue(Line.Data[pos + 1]);
        }
    }
    // An address that no valid record covers gives 0, the same as a stored zero byte.
    return 0;
}

}  // namespace crvu
