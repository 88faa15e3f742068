// Options of crvuctl itself, before the command.
#include <gtest/gtest.h>

#include "CrvuctlRunner.h"
#include "support/TempDir.h"

namespace crvu::test {
namespace {

// The program is started in an empty scratch folder, so success shows that -C moved it into the
// demo. A folder that does not exist makes it exit 1 with a message saying it cannot work there.
TEST(CrvuctlOptions, DirectoryNamesTheWorkingFolder) {
    TempDir scratch;
    const std::string demo = CRVU_SOURCE_DIR "/examples/demo";
    const CrvuctlOutcome ok = RunCrvuctl(scratch.path(), scratch.path(), {"-C", demo, "info"});
    EXPECT_EQ(ok.exitCode, 0) << ok.err;
    EXPECT_NE(ok.out.find("Devices:"), std::string::npos);

    const CrvuctlOutcome missing = RunCrvuctl(scratch.path(), scratch.path(), {"-C", scratch / "nowhere", "info"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.err.find("cannot work in"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace crvu::test
