#include "hex/TextLines.h"

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace crvu {
namespace {

struct SplitCase {
    std::string text;
    std::vector<std::string> lines;
};

// Appended after a line already held, so that the offsets of a second piece are checked too.
TEST(TextLinesTest, LineEndsAreCrLfOrLfAndAFinalEndMakesNoLine) {
    const SplitCase cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\r\n", {"a"}},
        {"a\r\nb", {"a", "b"}},
        {"a\r\nb\nc\r\n", {"a", "b", "c"}},
        {"\n", {""}},
        {"\r\n", {""}},
        {"a\r\n\r\n", {"a", ""}},
        {"a\n\n", {"a", ""}},
        {"a\rb\n", {"a\rb"}},  // a CR alone inside a line ends no line
        {"a\r", {"a"}},        // but a final CR is a CR LF that lost its LF
        {"a\r\r\n", {"a\r"}},
        {std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        TextLines lines{"kept"};
        EXPECT_EQ(lines.appendText(c.text), c.lines.size());
        std::vector<std::string> expected{"kept"};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(lines.toVector(), expected);
        std::string bytes;
        for (const std::string& l : expected) bytes += l + "\r\n";
        EXPECT_EQ(lines.text(), bytes);
    }
}

TEST(TextLinesTest, EditingKeepsLinesAndBytesInStep) {
    TextLines lines{"one", "two"};
    lines.push_back("");
    lines.pop_back();
    lines.pop_back();
    lines.push_back("three");
    EXPECT_EQ(lines.text(), "one\r\nthree\r\n");
    EXPECT_EQ(lines.back(), "three");

    TextLines copy = lines;
    lines.push_back("four");
    EXPECT_EQ(copy.toVector(), (std::vector<std::string>{"one", "three"}));
    TextLines moved = std::move(lines);
    EXPECT_EQ(moved.size(), 3u);
    EXPECT_TRUE(lines.empty());     // NOLINT(bugprone-use-after-move): a moved-from list is empty
    EXPECT_EQ(lines.text(), "");
    lines.push_back("again");
    EXPECT_EQ(lines.text(), "again\r\n");
}

TEST(TextLinesTest, ReadsFilesWholeAndNamesOneThatCannotBeRead) {
    test::WorkDir dir;
    const std::string big(300000, 'x');
    dir.write("crlf.txt", big + "\r\n" + big + "\r\n");
    dir.write("lf.txt", "end\nno line end");
    TextLines lines;
    EXPECT_EQ(lines.appendFile("crlf.txt"), 2u);
    EXPECT_EQ(lines.appendFile("lf.txt"), 2u);
    EXPECT_EQ(lines.toVector(), (std::vector<std::string>{big, big, "end", "no line end"}));

    for (const char* path : {"missing.txt", "Files"}) {
        SCOPED_TRACE(path);
        try {
            lines.appendFile(path);
            ADD_FAILURE() << "no error";
        } catch (const FileReadError& e) {
            EXPECT_EQ(e.path(), path);
            EXPECT_NE(std::string(e.what()).find(std::string("\"") + path + "\""), std::string::npos);
        }
        EXPECT_EQ(lines.size(), 4u);
    }
}

// Files are read a piece at a time (256 KiB): a CR LF split between two pieces, LF-only
// lines after CR LF ones, and a last line without an end read as from one piece.
TEST(TextLinesTest, FilesReadInPiecesGiveTheSameLines) {
    test::WorkDir dir;
    std::vector<std::string> expected{std::string(262143, 'a')};  // its CR ends the first piece
    std::string content = expected.back() + "\r\n";
    for (int i = 0; content.size() < 600000; ++i) {
        expected.push_back(":10" + std::to_string(i) + "000102030405060708090A0B0C0D0E0F");
        content += expected.back() + (i == 3000 ? "\n" : "\r\n");
    }
    expected.push_back("no line end");
    content += expected.back();
    dir.write("pieces.hex", content);

    TextLines fromFile;
    EXPECT_EQ(fromFile.appendFile("pieces.hex"), expected.size());
    EXPECT_EQ(fromFile.toVector(), expected);
    TextLines fromText;
    fromText.appendText(content);
    EXPECT_EQ(fromFile, fromText);
}

}  // namespace
}  // namespace crvu
