// The catalogue's paths on the file system.
#include "catalogue/FileAccess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace crvu {
namespace {

namespace fs = std::filesystem;

// ResolvePath turns backslashes into slashes and matches each existing component against its
// directory regardless of letter case; a component that is not found is kept as written, as the
// missing and Nowhere cases show.
TEST(ResolvePath, BackslashesAndLetterCase) {
    std::string tmpl = (fs::temp_directory_path() / "crvu-path-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so tmpl names the new directory; the assertion runs
    // before the working directory moves, so a failure leaves it as it was.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path old = fs::current_path();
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

    fs::current_path(old);
    fs::remove_all(tmpl);
}

}  // namespace
}  // namespace crvu
