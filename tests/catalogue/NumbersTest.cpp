// The catalogue's strict integers.
#include "catalogue/Numbers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace crvu {
namespace {

// ParseNumber must take the whole text or nothing, and the result must lie in the range. Decimal
// allows a sign and leading zeros. Only the decimal-or-hex form takes a 0x or 0X prefix, and never
// with a sign. The hex form takes bare digits.
TEST(CatalogueNumbers, StrictIntegers) {
    const auto dec = NumberForm::Decimal;
    const auto code = NumberForm::DecimalOrHex;
    const auto hex = NumberForm::Hex;
    struct Case {
        const char* text;
        NumberForm form;
        NumberRange range;
        // An empty value means the text must be rejected.
        std::optional<std::int64_t> value;
    } cases[] = {
        {"0", dec, kInt32Range, 0},
        {"19200", dec, kInt32Range, 19200},
        {"-7", dec, kInt32Range, -7},
        {"+7", dec, kInt32Range, 7},
        {"007", dec, kInt32Range, 7},
        {"2147483647", dec, kInt32Range, 2147483647},
        {"-2147483648", dec, kInt32Range, INT32_MIN},
        {"2147483648", dec, kInt32Range, std::nullopt},
        {"99999999999999999999999", dec, kInt32Range, std::nullopt},
        {"", dec, kInt32Range, std::nullopt},
        {"-", dec, kInt32Range, std::nullopt},
        {" 5", dec, kInt32Range, std::nullopt},
        {"5 ", dec, kInt32Range, std::nullopt},
        {"1e3", dec, kInt32Range, std::nullopt},
        {"0x10", dec, kInt32Range, std::nullopt},  // only the code takes hex
        {"0x10", code, kInt32Range, 16},
        {"0XfF", code, kInt32Range, 255},
        {"0x", code, kInt32Range, std::nullopt},
        {"0xFFFFFFFF", code, kInt32Range, -1},  // the 32 bits of a signed field
        {"0x100000000", code, kInt32Range, std::nullopt},
        {"-0x10", code, kInt32Range, std::nullopt},
        {"300", code, kInt32Range, 300},
        {"7F00", hex, kInt32Range, 0x7F00},
        {"0100", hex, kInt32Range, 0x100},
        {"0x12", hex, kInt32Range, std::nullopt},  // the loader's own prefix stands before it
        {"", hex, kInt32Range, std::nullopt},
        {"-1", hex, kInt32Range, std::nullopt},
        {"65535", dec, kUInt16Range, 65535},
        {"65536", dec, kUInt16Range, std::nullopt},
        {"-1", dec, kUInt16Range, std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh reason per case, so a message left by an earlier case cannot satisfy the check
        // below.
        std::string why;
        // The text is printed in quotes so failures on empty or space-padded input stay readable.
        EXPECT_EQ(ParseNumber(c.text, c.form, c.range, why), c.value) << '"' << c.text << '"';
        // Only rejections must explain themselves; the reason after a success is not checked.
        if (!c.value) {
            EXPECT_FALSE(why.empty()) << c.text;
        }
    }
}

}  // namespace
}  // namespace crvu
