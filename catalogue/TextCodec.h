#pragma once
// Character set conversions for the catalogue, through the C library's iconv.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace crvu {

// A byte sequence that is not valid in the charset it was read as.
class TextDecodeError : public std::runtime_error {
public:
    TextDecodeError(std::size_t offset, const std::string& what) : std::runtime_error(what), offset(offset) {}
    std::size_t offset;  // of the first bad byte in the input
};

// Converts text in `charset` (an iconv name) to UTF-8.
// Throws std::invalid_argument for a charset iconv does not know, TextDecodeError
// for a byte sequence that is not valid in it.
std::string ConvertToUtf8(std::string_view text, const std::string& charset);

// Offset of the first byte that does not belong to a well-formed UTF-8 sequence
// (overlong forms, surrogates and values above U+10FFFF included), or npos.
std::size_t FindInvalidUtf8(std::string_view text);

// Element texts are held as Windows-1252 bytes, as the catalogue's checksum needs them.
std::string Utf8ToCp1252(const std::string& utf8);   // characters it lacks become '?'
std::string Cp1252ToUtf8(const std::string& cp1252);

// Length of the well-formed UTF-8 sequence at the start of text and its code
// point; 0 when it is not one.
std::size_t DecodeUtf8(std::string_view text, char32_t& codePoint);

}  // namespace crvu
