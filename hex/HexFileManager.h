#pragma once
// THex: the one place that reads and writes Intel HEX records (16-bit addresses).
// Formatting of a record and its checksum live here; callers only ask for records.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace crvu {

// A HEX file could not be read, or one of its lines cannot be parsed.
// The message names the file and, for line faults, the 1-based line number.
class HexError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
class HexFileOpenError : public HexError { public: using HexError::HexError; };
class HexLineTooShortError : public HexError { public: using HexError::HexError; };
class HexDigitError : public HexError { public: using HexError::HexError; };

struct THexLine {
    bool Valid = false;             // checksum right; cleared at the start of every ParseRecord
    std::int32_t ByteCount = 0;
    std::int32_t Address = 0;
    std::int32_t RecordType = 0;
    std::string Data;               // 2 x ByteCount hex digits, case kept
};

class THex {
public:
    // lineStore: the lines into which ReadByte loads a file; not owned.
    explicit THex(std::vector<std::string>& lineStore);

    // Checksum of a line from its second character on; 0 on a complete, correct record,
    // the byte to append on a line without its checksum. A lone last digit counts as a
    // high half. Throws HexDigitError when a character after the mark is no hex digit.
    static std::uint8_t RecordChecksum(const std::string& line);
    // Builds ":" count address type data checksum in upper-case hex; also left in
    // CurrentLine. Values too wide for their field are written in full, never cut.
    // Throws HexDigitError when data holds anything but hex digits.
    std::string MakeRecord(std::int32_t address, std::int32_t recordType, const std::string& data);
    // Fills Line from a record, by position only (the record mark is not examined).
    // A wrong checksum is no failure: it leaves Line.Valid false.
    // Throws HexLineTooShortError / HexDigitError.
    void ParseRecord(const std::string& line);
    // Byte at address in a HEX file, 0 when no valid record holds it. Replaces the
    // line store with the file's lines (CR LF or LF ends removed) and scans from the
    // first line, stopping at the first valid record that covers the address.
    // Throws HexFileOpenError, or a line error naming the file and line.
    std::int32_t ReadByte(const std::string& fileName, std::int32_t address);
    // The same over lines already read (fileName only names them in errors).
    std::int32_t ReadByteFromLines(const std::string& fileName, std::vector<std::string> lines,
                                   std::int32_t address);

    std::string CurrentLine;
    THexLine Line;

private:
    std::vector<std::string>* lineStore_;
};

// Why a line is no Intel HEX record that the unit would take: it must be ":", then
// hexadecimal digits only (either case), exactly as many as its byte count asks for,
// with a right checksum. Empty when the line is such a record.
std::string RecordFault(std::string_view line);
// RecordFault(line).empty(), fast.
bool IsRecord(std::string_view line);

// A record without fault of type 01 with no data: the end-of-file record.
bool IsEndOfFileRecord(std::string_view line);

// A line as a message may show it: in double quotes, at most 40 characters (then "..."
// and its length), anything but printable ASCII written as \xNN, so that binary junk
// cannot garble the message.
std::string QuoteLine(std::string_view line);

// The lines of a text file without their CR LF or LF ends; a final line end does
// not make an empty last line. Throws HexFileOpenError naming the file.
std::vector<std::string> ReadTextLines(const std::string& fileName);

}  // namespace crvu
