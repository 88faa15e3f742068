// The catalogue checksum step and its text.
#include "catalogue/Checksum.h"

#include <gtest/gtest.h>

#include <string>

namespace crvu {
namespace {

TEST(CatalogueChecksum, WorkedValues) {
    EXPECT_EQ(ChecksumText(CatalogueChecksumStep(0, "abc")), "E23FA049");
    EXPECT_EQ(ChecksumText(CatalogueChecksumStep(0, "")), "0013CCE5");
    // A byte above 127 counts negative (computed apart from this code).
    EXPECT_EQ(ChecksumText(CatalogueChecksumStep(0, "\xE9")), "2B726031");
    // Each step adds to what came before.
    EXPECT_EQ(CatalogueChecksumStep(CatalogueChecksumStep(0, "abc"), ""),
              CatalogueChecksumStep(0, "abc") + CatalogueChecksumStep(0, ""));
}

TEST(CatalogueChecksum, TextIsEightUpperCaseDigits) {
    EXPECT_EQ(ChecksumText(0), "00000000");
    EXPECT_EQ(ChecksumText(0xABCDEF), "00ABCDEF");
    EXPECT_EQ(ChecksumText(0xFFFFFFFF), "FFFFFFFF");
}

}  // namespace
}  // namespace crvu
