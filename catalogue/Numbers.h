#pragma once
// The integers of the catalogue: strict, the whole text must be the number and it
// must fit its field.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace crvu {

enum class NumberForm {
    Decimal,       // optional sign and decimal digits
    DecimalOrHex,  // the same, or "0x" followed by hex digits
    Hex,           // hex digits only (the loader's own "0x" stands before them)
};

struct NumberRange {
    std::int64_t min;
    std::int64_t max;
};
inline constexpr NumberRange kInt32Range{INT32_MIN, INT32_MAX};
inline constexpr NumberRange kUInt16Range{0, UINT16_MAX};

// The value of text, or nullopt with why set to the reason ("is not a valid
// integer", "is out of range"). Hex texts take up to 32 bits; for a signed 32-bit
// range a value above INT32_MAX stands for the negative number of the same bits.
std::optional<std::int64_t> ParseNumber(std::string_view text, NumberForm form, NumberRange range, std::string& why);

}  // namespace crvu
