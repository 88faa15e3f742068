/*
 * Checks the two outputs of a fetched report. WriteReportFile turns lines into a text file.
 * LayoutReportPages turns a line count and a page height into pages of PrintedLine positions: each
 * line sits at x 10 and 11 points below the one before, restarting at 10 on every page.
 */
#include "link/ReportDocument.h"

#include <gtest/gtest.h>

#include "core/AtomicFile.h"
#include "support/TempDir.h"

namespace crvu {
namespace {

using test::TempDir;

TEST(ReportFileTest, EveryLineEndsInCrLfAndNothingIsAdded) {
    TempDir dir;
    const std::string path = dir / "Report.txt";
    WriteReportFile(path, {"KV550/M test report", "", "Trip at 1.02 s"});
    EXPECT_EQ(dir.read("Report.txt"), "KV550/M test report\r\n\r\nTrip at 1.02 s\r\n");

    WriteReportFile(path, {});  // replaces: a report of no lines is an empty file
    EXPECT_EQ(dir.read("Report.txt"), "");
    // Rewriting leaves no second file behind in the directory.
    EXPECT_EQ(dir.list(), std::vector<std::string>{"Report.txt"});
}


std::vector<std::size_t> PageSizes(const std::vector<std::vector<PrintedLine>>& pages) {
    std::vector<std::size_t> sizes;
    for (const auto& p : pages) sizes.push_back(p.size());
    return sizes;
}

// A4 traced: line i sits at 10 + 11i, and i = 73 gives 813, below 841.89 - 21 = 820.89. The next,
// i = 74, would give 824, so a page holds 74 lines and 200 lines split 74, 74, 52.
TEST(ReportLayoutTest, LinesGoDownElevenPointsAPageUntilTheNextWouldReachTheBottomMargin) {
    const struct {
        const char* name;
        std::size_t lines;
        double height;
        std::vector<std::size_t> pages;
    } cases[] = {
        // 100 points: lines at 10 ... 76; the next (87) reaches 100 - 21 = 79.
        {"short page", 7, 100, {7}},
        {"one line more", 8, 100, {7, 1}},
        {"exactly two pages", 14, 100, {7, 7}},  // and no blank third
        {"A4", 200, 841.89, {74, 74, 52}},
        {"Letter", 71, 792, {70, 1}},
        {"no lines", 0, 841.89, {0}},
        {"a page too short for two lines", 3, 20, {1, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pages = LayoutReportPages(c.lines, c.height);
        EXPECT_EQ(PageSizes(pages), c.pages);
        std::size_t next = 0;
        for (const auto& page : pages) {
            for (std::size_t i = 0; i < page.size(); ++i) {
                EXPECT_EQ(page[i], (PrintedLine{next++, 10, 10 + 11.0 * static_cast<double>(i)}));
            }
            // A lone line is placed even past the margin, as on the 20-point page, so only fuller
            // pages are held to it.
            if (page.size() > 1) {
                EXPECT_LT(page.back().y, c.height - 21);
            }
        }
        EXPECT_EQ(next, c.lines);
    }
}

}  // namespace
}  // namespace crvu
