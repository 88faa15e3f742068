#include "catalogue/Numbers.h"

namespace crvu {
namespace {

int DigitValue(char c, int base) {
    int v = -1;
    if (c >= '0' && c <= '9')
        v = c - '0';
    else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
    return v < base ? v : -1;
}

// Digits only; nullopt when empty or not digits, limit + 1 once the value passes
// limit (so that a long run of digits cannot overflow).
std::optional<std::int64_t> ReadDigits(std::string_view digits, int base, std::int64_t limit) {
    if (digits.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : digits) {
        int v = DigitValue(c, base);
        if (v < 0) return std::nullopt;
        if (value <= limit) value = value * base + v;
    }
    return value > limit ? limit + 1 : value;
}

}  // namespace

std::optional<std::int64_t> ParseNumber(std::string_view text, NumberForm form, NumberRange range, std::string& why) {
    constexpr std::int64_t kLimit = INT64_C(0xFFFFFFFF);
    bool hex = form == NumberForm::Hex;
    if (form == NumberForm::DecimalOrHex && text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        hex = true;
        text.remove_prefix(2);
    }
    std::optional<std::int64_t> value;
    if (hex) {
        value = ReadDigits(text, 16, kLimit);
        if (value && *value <= kLimit) {
            // A signed 32-bit field reads the 32 bits as its own, as the original
            // platform read "$FFFFFFFF" as -1.
            if (range.min == INT32_MIN && range.max == INT32_MAX) {
                return static_cast<std::int32_t>(static_cast<std::uint32_t>(*value));
            }
            if (*value >= range.min && *value <= range.max) return value;
        }
    } else {
        bool negative = false;
        if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
            negative = text[0] == '-';
            text.remove_prefix(1);
        }
        value = ReadDigits(text, 10, kLimit);
        if (value && *value <= kLimit) {
            if (negative) *value = -*value;
            if (*value >= range.min && *value <= range.max) return value;
        }
    }
    why = value ? "is out of range" : "is not a valid integer";
    return std::nullopt;
}

}  // namespace crvu
