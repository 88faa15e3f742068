// Any bytes as an Intel HEX line: only our own exceptions, never undefined behaviour,
// and what a successful parse reports holds together.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "hex/HexFileManager.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> store;
    crvu::THex hex(store);

    try {
        crvu::THex::RecordChecksum(line);
    } catch (const crvu::HexDigitError&) {
    }

    try {
        hex.ParseRecord(line);
        const crvu::THexLine& parsed = hex.Line;
        if (parsed.ByteCount < 0 || parsed.ByteCount > 255 || parsed.Address < 0 || parsed.Address > 0xFFFF ||
            parsed.RecordType < 0 || parsed.RecordType > 255 ||
            parsed.Data.size() != 2 * static_cast<std::size_t>(parsed.ByteCount)) {
            std::abort();
        }
        // A parsed line is all hex digits after the mark, so its checksum can be taken.
        if (parsed.Valid != (crvu::THex::RecordChecksum(line) == 0)) std::abort();
        // Rebuilding a valid record from its fields gives the same record (in upper case).
        if (parsed.Valid && line.size() == 11 + parsed.Data.size()) {
            std::string rebuilt = hex.MakeRecord(parsed.Address, parsed.RecordType, parsed.Data);
            for (std::size_t i = 1; i < line.size(); ++i) {
                char c = line[i];
                if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
                char r = rebuilt[i];
                if (r >= 'a' && r <= 'f') r = static_cast<char>(r - 'a' + 'A');
                if (c != r) std::abort();
            }
        }
    } catch (const crvu::HexLineTooShortError&) {
        if (hex.Line.Valid) std::abort();
    } catch (const crvu::HexDigitError&) {
        if (hex.Line.Valid) std::abort();
    }

    try {
        // The input as the data field of a record. Past 255 bytes the count is written
        // with more digits and the line is no record, so only shorter data must check out.
        hex.MakeRecord(size > 0 ? data[0] * 256 : 0, size > 1 ? data[1] : 0, line);
        const bool fitsRecord = line.size() % 2 == 0 && line.size() <= 2 * 255;
        if (fitsRecord && crvu::THex::RecordChecksum(hex.CurrentLine) != 0) std::abort();
    } catch (const crvu::HexDigitError&) {
    }
    return 0;
}
