// The small pieces under the loader: checksum step, code page, numbers, paths.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "catalogue/Checksum.h"
#include "catalogue/FileAccess.h"
#include "catalogue/Numbers.h"
#include "catalogue/TextCodec.h"

namespace crvu {
namespace {

namespace fs = std::filesystem;

// CatalogueChecksumStep folds a text into a running 32-bit value and ChecksumText prints it; even
// the empty text moves the value away from zero, as the second line expects.
TEST(CatalogueChecksum, WorkedValues) {
    EXPECT_EQ(ChecksumText(CatalogueChecksumStep(0, "abc")), "E23FA049");
    EXPECT_EQ(ChecksumText(CatalogueChecksumStep(0, "")), "0013CCE5");
    // A byte above 127 counts negative (computed apart from this code).
    EXPECT_EQ(ChecksumText(CatalogueChecksumStep(0, "\xE9")), "2B726031");
    // Each step adds to what came before.
    EXPECT_EQ(CatalogueChecksumStep(CatalogueChecksumStep(0, "abc"), ""),
              CatalogueChecksumStep(0, "abc") + CatalogueChecksumStep(0, ""));
}

// The text is padded to eight upper-case hex digits for every value, from zero to the full 32
// bits.
TEST(CatalogueChecksum, TextIsEightUpperCaseDigits) {
    EXPECT_EQ(ChecksumText(0), "00000000");
    EXPECT_EQ(ChecksumText(0xABCDEF), "00ABCDEF");
    EXPECT_EQ(ChecksumText(0xFFFFFFFF), "FFFFFFFF");
}

// Utf8ToCp1252 writes one byte for each code point the code page holds, the euro sign becoming
// 0x80. It writes one question mark for anything else: a code point outside the page, a stray byte
// or a sequence cut short. Converting back keeps those question marks.
TEST(CodePage, Utf8ToWindows1252AndBack) {
    // The literal "a\xFF" "b" is split so that b is not read as part of the hex escape.
    struct Case {
        const char* utf8;
        const char* cp1252;
        const char* back;  // what converting back gives
    } cases[] = {
        {"plain", "plain", "plain"},
        {"Caf\u00e9 \u20ac", "Caf\xE9 \x80", "Caf\u00e9 \u20ac"},
        {"\u65e5x", "?x", "?x"},  // not in the code page
        {"a\xFF"
         "b",
         "a?b", "a?b"},                                // not UTF-8 at all
        {"\xC3", "?", "?"},                            // cut short
        {"\u0081\u009D", "\x81\x9D", "\u0081\u009D"},  // the code page's holes keep their byte
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utf8ToCp1252(c.utf8), c.cp1252) << c.utf8;
        // The round trip goes through the narrow form, so only text that lost nothing comes back
        // equal to the input.
        EXPECT_EQ(Cp1252ToUtf8(Utf8ToCp1252(c.utf8)), c.back) << c.utf8;
    }
}

// FindInvalidUtf8 gives the offset of the first byte of the first bad sequence, or npos when the
// whole text decodes, four-byte sequences included.
TEST(CodePage, FindsInvalidUtf8) {
    struct Case {
        std::string text;
        // The offset is where the bad sequence starts: for "ab\xC0\x80" it is the lead byte at 2,
        // not the continuation byte.
        std::size_t bad;
    } cases[] = {
        {"ok \u00e9\u20ac\U0001F600", std::string::npos},
        {"ab\xC0\x80", 2},         // overlong
        {"\xED\xA0\x80", 0},       // a surrogate
        {"x\xF4\x90\x80\x80", 1},  // above U+10FFFF
        {"caf\xE9", 3},            // Windows-1252 bytes
    };
    for (const auto& c : cases) EXPECT_EQ(FindInvalidUtf8(c.text), c.bad) << c.text;
}

// Each text must be taken whole, in the given form, and inside the range, or be refused with a
// reason.
TEST(CatalogueNumbers, StrictIntegers) {
    const auto dec = NumberForm::Decimal;
    const auto code = NumberForm::DecimalOrHex;
    const auto hex = NumberForm::Hex;
    struct Case {
        const char* text;
        NumberForm form;
        NumberRange range;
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
        std::string why;
        EXPECT_EQ(ParseNumber(c.text, c.form, c.range, why), c.value) << '"' << c.text << '"';
        // A rejection must come with a non-empty reason.
        if (!c.value) {
            EXPECT_FALSE(why.empty()) << c.text;
        }
    }
}

TEST(ResolvePath, BackslashesAndLetterCase) {
    std::string tmpl = (fs::temp_directory_path() / "crvu-path-XXXXXX").string();
    // mkdtemp replaces XXXXXX in place; the assertion runs before the working directory moves, so
    // a failure changes nothing.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path old = fs::current_path();
    // The paths under test are relative, so they resolve against this fresh directory.
    fs::current_path(tmpl);
    fs::create_directories("FILES/Sub");
    std::ofstream("FILES/Sub/Dev.HEX") << "x";
    std::ofstream("FILES/Sub/exact.hex") << "x";
    // This name differs from the one above only in case, so the test needs a file system that
    // keeps both files.
    std::ofstream("FILES/Sub/EXACT.hex") << "x";
    std::ofstream("FILES/Caf\u00e9.hex") << "x";

    struct Case {
        const char* path;
        const char* resolved;
    } cases[] = {
        {"FILES\\Sub\\Dev.HEX", "FILES/Sub/Dev.HEX"},
        {"Files\\sub\\dev.hex", "FILES/Sub/Dev.HEX"},
        {"Files\\SUB\\exact.hex", "FILES/Sub/exact.hex"},  // the exact name wins
        {"Files\\SUB\\Exact.hex", "FILES/Sub/EXACT.hex"},  // else the first match in sorted order
        {"files\\CAF\xC9.HEX", "FILES/Caf\u00e9.hex"},     // Windows-1252 in, folded beyond ASCII
        {"Files\\missing.hex", "FILES/missing.hex"},
        {"Nowhere\\x.hex", "Nowhere/x.hex"},
        {"Files\\", "FILES/"},
    };
    for (const auto& c : cases) EXPECT_EQ(ResolvePath(c.path), c.resolved) << c.path;

    // The old directory is restored before removal, so the tree is no longer current when it is
    // deleted.
    fs::current_path(old);
    fs::remove_all(tmpl);
}

}  // namespace
}  // namespace crvu
