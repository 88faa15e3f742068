// The code page and UTF-8 conversions of catalogue texts.
#include "catalogue/TextCodec.h"

#include <gtest/gtest.h>

#include <string>

namespace crvu {
namespace {

TEST(CodePage, Utf8ToWindows1252AndBack) {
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
        EXPECT_EQ(Cp1252ToUtf8(Utf8ToCp1252(c.utf8)), c.back) << c.utf8;
    }
}

TEST(CodePage, FindsInvalidUtf8) {
    struct Case {
        std::string text;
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

}  // namespace
}  // namespace crvu
