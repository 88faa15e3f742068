/*
 * Tests THex's record handling and the free helpers around it. RecordChecksum sums the digit pairs
 * after the mark. MakeRecord builds records into CurrentLine, and ParseRecord splits fields by
 * position, with failures that throw and clear Valid. ReadByte scans a file for the first valid
 * record covering an address, and its tests write files into a fresh temporary folder made per
 * test. Further tests cover ReadTextLines' line splitting, RecordFault's messages with
 * IsEndOfFileRecord, and QuoteLine's escaping. Each THex is built over a caller-owned vector of
 * strings, which ReadByte overwrites with the file's lines.
 */
#include "hex/HexFileManager.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace crvu {
namespace {

namespace fs = std::filesystem;

// The result is the byte that makes the sum of all pairs zero modulo 256, so 0 means a complete,
// correct record; for ":00000001" the sum is 01 and the result FF.
TEST(RecordChecksum, SumsDigitPairsAfterTheMark) {
    struct Case {
        const char* line;
        int expected;
    } cases[] = {
        {"", 0},
        {":", 0},
        {":00000001FF", 0},  // complete and right
        {":01800000017E", 0},
        {"X00000001FF", 0},       // the record mark is not examined
        {":00000001", 0xFF},      // without its checksum: the byte to append
        {":018000000", 0x7F},     // lone last digit counts as a high half (0 * 16)
        {":0180000001F", 0x8E},   // 01+80+01+F0 = 0x172 -> sum 0x72
        {":0a0000000b0c", 0xDF},  // lower case: 0A+0B+0C = 0x21
        {":00000001FE", 0x01},    // off by one
    };
    for (const auto& c : cases) {
        EXPECT_EQ(THex::RecordChecksum(c.line), c.expected) << c.line;
    }
}

TEST(RecordChecksum, RejectsAnythingButHexDigitsAfterTheMark) {
    // Spaces, a trailing CR and a second colon all throw; only the first character is skipped
    // unexamined.
    for (const char* line : {":00000001FF ", ":0000 0001FF", ":0G", ":00000001FF\r", "::"}) {
        EXPECT_THROW(THex::RecordChecksum(line), HexDigitError) << line;
    }
    // The literal is split so the digit after the NUL is not read into the escape, and the
    // explicit length 5 keeps the string from ending at the NUL.
    std::string withNul(
        ":00\0"
        "0",
        5);
    EXPECT_THROW(THex::RecordChecksum(withNul), HexDigitError);
    // A byte with the high bit set is no digit either.
    EXPECT_THROW(THex::RecordChecksum(":00\xff"), HexDigitError);
}

// Fields are written in upper case and the data as given. For 0x8000, type 0, data "01" the pairs
// 01 80 00 00 01 sum to 0x82, so the checksum is 7E; the count is the data length halved and
// rounded down.
TEST(MakeRecord, BuildsUpperCaseRecordsAndKeepsTheLine) {
    struct Case {
        std::int32_t address;
        std::int32_t type;
        const char* data;
        const char* expected;
    } cases[] = {
        {0x8000, 0, "01", ":01800000017E"},
        {0x8000, 0, "02", ":01800000027D"},
        {0x1234, 0, "", ":00123400BA"},
        {0x1000, 0, "0100140002003000030031000400FFFF", ":101000000100140002003000030031000400FFFF63"},
        {0x101C, 0, "0800FFFF", ":04101C000800FFFFCA"},
        {0x0000, 1, "", ":00000001FF"},        // whatever type it is given
        {0x8000, 0, "012", ":018000000125E"},  // rounded-down count, data unchanged, lone 2 as 0x20
        {0x00ab, 0, "ab", ":0100AB00abA9"},    // data text kept as given, fields upper case
        {0x10000, 0, "", ":001000000F0"},      // too wide: written in full, never cut
    };
    std::vector<std::string> store;
    THex hex(store);
    for (const auto& c : cases) {
        EXPECT_EQ(hex.MakeRecord(c.address, c.type, c.data), c.expected) << c.data;
        EXPECT_EQ(hex.CurrentLine, c.expected);
    }
}

// The data enters the checksum as digit pairs, so a non-hex character throws rather than yielding
// a record.
TEST(MakeRecord, RefusesDataThatIsNotHex) {
    std::vector<std::string> store;
    THex hex(store);
    EXPECT_THROW(hex.MakeRecord(0x8000, 0, "0Z"), HexDigitError);
}

// The first character is skipped; count, address and type come from fixed offsets after it.
TEST(ParseRecord, SplitsTheFieldsByPosition) {
    std::vector<std::string> store;
    THex hex(store);

    hex.ParseRecord(":00000001FF");
    EXPECT_TRUE(hex.Line.Valid);
    EXPECT_EQ(hex.Line.ByteCount, 0);
    EXPECT_EQ(hex.Line.Address, 0);
    EXPECT_EQ(hex.Line.RecordType, 1);
    EXPECT_EQ(hex.Line.Data, "");
}

// Pairs 03 A0 F0 00 AB 12 CD sum to 0x31D, whose low byte 1D needs E3 to reach zero; E4 leaves one
// over, so the fields are filled but Valid is false.
TEST(ParseRecord, FillsFieldsEvenWhenTheChecksumIsWrong) {
    std::vector<std::string> store;
    THex hex(store);
    hex.ParseRecord("X03a0f000ab12cdE4");  // checksum off by one (right is E3)
    EXPECT_FALSE(hex.Line.Valid);
    EXPECT_EQ(hex.Line.ByteCount, 3);
    EXPECT_EQ(hex.Line.Address, 0xA0F0);
    EXPECT_EQ(hex.Line.RecordType, 0);
    EXPECT_EQ(hex.Line.Data, "ab12cd");  // case kept

    hex.ParseRecord("X03a0f000ab12cdE3");
    EXPECT_TRUE(hex.Line.Valid);
}

// Valid is taken from the checksum of the whole line, so trailing pairs that sum to zero keep it,
// others clear it, and a non-digit throws.
TEST(ParseRecord, CharactersAfterTheChecksumEnterTheSum) {
    std::vector<std::string> store;
    THex hex(store);
    hex.ParseRecord(":00000001FF00");
    EXPECT_TRUE(hex.Line.Valid);
    hex.ParseRecord(":00000001FF01");
    EXPECT_FALSE(hex.Line.Valid);
    EXPECT_THROW(hex.ParseRecord(":00000001FF "), HexDigitError);
}

// Every case starts from a valid parse, so the test shows that a failure resets Valid rather than
// merely leaving it unset.
TEST(ParseRecord, FailuresAreOurExceptionsAndClearValid) {
    struct Case {
        const char* line;
        bool tooShort;  // else a digit error
    } cases[] = {
        {"", true},           {":0123", true},      {":02000000AB", true},  // two data bytes need 13 characters
        {":0G000000", false}, {": 1000000", false}, {":0000000G", false},
    };
    std::vector<std::string> store;
    THex hex(store);
    for (const auto& c : cases) {
        hex.ParseRecord(":00000001FF");
        ASSERT_TRUE(hex.Line.Valid);
        if (c.tooShort) {
            EXPECT_THROW(hex.ParseRecord(c.line), HexLineTooShortError) << c.line;
        } else {
            EXPECT_THROW(hex.ParseRecord(c.line), HexDigitError) << c.line;
        }
        EXPECT_FALSE(hex.Line.Valid) << c.line;
    }
    // The length rule is 9 characters plus two per data byte, with no room for a checksum
    // required: ":02000000AB" has 11 of the 13 it needs.
    hex.ParseRecord(":00000001");  // 9 characters are enough; without its checksum it is not valid
    EXPECT_FALSE(hex.Line.Valid);
    EXPECT_EQ(hex.Line.RecordType, 1);
}

// Control characters in the message are written as \xNN escapes inside quotes, never raw.
TEST(ParseRecord, ShortLineMessageQuotesTheLineSafely) {
    std::vector<std::string> store;
    THex hex(store);
    try {
        hex.ParseRecord(std::string(":0\x01\n", 4));
        FAIL();
    } catch (const HexLineTooShortError& e) {
        EXPECT_NE(std::string(e.what()).find("\":0\\x01\\x0A\""), std::string::npos) << e.what();
    }
}

// Each test gets its own folder from mkdtemp, removed with everything in it after the test.
class ReadByteTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "crvu-hex-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& content) {
        std::string path = (dir_ / name).string();
        // Binary mode writes line ends exactly as given, so CR LF and bare LF can both be tested.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    fs::path dir_;
    std::vector<std::string> store_;
    // store_ is declared before hex_, so it already exists when hex_ is built over it.
    THex hex_{store_};
};

// The record at 0x0100 with four bytes covers 0x0100..0x0103, so 0x0104 comes from the next
// record. The later EE record at 0x0100 is never reached, since the first match wins. Negative and
// extreme addresses give 0.
TEST_F(ReadByteTest, FindsTheFirstValidRecordThatCoversTheAddress) {
    // 0x0100: 11 22 33 44 ; 0x0104: 55 66 ; a record with a wrong checksum at 0x0200 ;
    // a lower-case record at 0x0300 ; an overlapping later record at 0x0100.
    std::string file = write("dev.hex",
                             ":040100001122334451\r\n"
                             ":0201040055663E\r\n"
                             ":0102000077FF\r\n"  // checksum should be 86
                             ":02030000abcd83\n"
                             ":01010000EE10\n"
                             ":00000001FF\r\n");
    struct Case {
        std::int32_t address;
        std::int32_t expected;
    } cases[] = {
        {0x0100, 0x11}, {0x0103, 0x44}, {0x0104, 0x55},  // Address + ByteCount of the first record: taken from the next
        {0x0105, 0x66}, {0x0106, 0},    {0x0200, 0},     // only covering record has a wrong checksum
        {0x0300, 0xAB}, {0x0301, 0xCD}, {0x0000, 0},     // the end-of-file record never matches
        {-1, 0},        {INT_MIN, 0},   {INT_MAX, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex_.ReadByte(file, c.address), c.expected) << std::hex << c.address;
    }
}

// The whole file is stored, lines after the match and a last line without an end included, and the
// old content is gone.
TEST_F(ReadByteTest, ReplacesTheLineStoreWithTheFileLines) {
    store_ = {"old", "lines"};
    std::string file = write("a.hex", ":0100000042BD\r\nsecond\n\nlast");
    EXPECT_EQ(hex_.ReadByte(file, 0), 0x42);
    EXPECT_EQ(store_, (std::vector<std::string>{":0100000042BD", "second", "", "last"}));
}

// The scan stops at the first match, so the bad line after it is never parsed.
TEST_F(ReadByteTest, StopsAtTheMatchSoLaterFaultsAreNotSeen) {
    std::string file = write("a.hex", ":0100000042BD\nnot a record\n");
    EXPECT_EQ(hex_.ReadByte(file, 0), 0x42);
}

// Address 0x10 matches nothing, so the scan reaches the faulty line; the message names the path
// and its 1-based line, and an empty line counts as too short.
TEST_F(ReadByteTest, LineFaultsNameTheFileAndLine) {
    struct Case {
        const char* content;
        bool tooShort;
        const char* where;
    } cases[] = {
        {":0100000042BD\n\n:00000001FF\n", true, "line 2:"},  // an empty line
        {":0100000042BD\r\n:0123\r\n", true, "line 2:"},
        {":0100000042BD\n:01000000 42BD\n", false, "line 2:"},
        {":01000000GGBD\n", false, "line 1:"},
    };
    for (const auto& c : cases) {
        std::string file = write("bad.hex", c.content);
        try {
            hex_.ReadByte(file, 0x10);
            ADD_FAILURE() << "no error for " << c.content;
        } catch (const HexError& e) {
            std::string what = e.what();
            EXPECT_NE(what.find(file + " " + c.where), std::string::npos) << what;
            if (c.tooShort) {
                EXPECT_NE(dynamic_cast<const HexLineTooShortError*>(&e), nullptr) << what;
            } else {
                EXPECT_NE(dynamic_cast<const HexDigitError*>(&e), nullptr) << what;
            }
        }
    }
}

// A missing path and a folder both fail to open, and the message quotes the path.
TEST_F(ReadByteTest, MissingOrUnreadableFileIsAnOpenError) {
    std::string missing = (dir_ / "none.hex").string();
    try {
        hex_.ReadByte(missing, 0);
        FAIL();
    } catch (const HexFileOpenError& e) {
        EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
    }
    EXPECT_THROW(hex_.ReadByte(dir_.string(), 0), HexFileOpenError);  // a folder
}

// An empty file gives no lines, and a final line end adds no empty line. A CR is stripped only at
// the end of a line, so "b\r" gives "b" but "a\rb" stays whole.
TEST(ReadTextLines, TakesCrLfAndLfWithoutTheirEnds) {
    std::string tmpl = (fs::temp_directory_path() / "crvu-lines-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    struct Case {
        std::string content;
        std::vector<std::string> lines;
    } cases[] = {
        {"", {}},
        {"\n", {""}},
        {"a\r\nb\n", {"a", "b"}},
        {"a\nb", {"a", "b"}},
        {"a\n\n", {"a", ""}},
        {"a\r\n\r\nb\r", {"a", "", "b"}},
        {"a\rb\n", {"a\rb"}},  // a lone CR is no line end
    };
    std::string path = tmpl + "/t.txt";
    for (const auto& c : cases) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
        EXPECT_EQ(ReadTextLines(path), c.lines) << c.content;
    }
    fs::remove_all(tmpl);
}

// What the image takes from a file must be a record the unit accepts, whole.
TEST(RecordFault, NamesWhatMakesALineNoRecord) {
    // Faults are checked in order: the mark, then hex digits counted from 1 with the mark as
    // character 1, then a minimum of 9 characters, then a length of 11 plus two per counted byte,
    // then the checksum. ":01000000FF" therefore fails on length, not checksum. Only a line
    // without fault whose type is 01 is an end-of-file record, at any address and in either case.
    struct Case {
        std::string line;
        std::string fault;  // "" for a record
        bool endOfFile = false;
    } cases[] = {
        {":00000001FF", "", true},
        {":00000001ff", "", true},
        {":00123401B9", "", true},  // an end record at another address is one all the same
        {":03010000a1A2a316", ""},
        {":01800000017E", ""},
        {"", "an empty line"},
        {"hello world", "it does not start with ':'"},
        {";00000001FF", "it does not start with ':'"},
        {":00000001FG", "character 11 is not a hexadecimal digit"},
        {":0000 0001FF", "character 6 is not a hexadecimal digit"},
        {std::string(":00000\0" "001FF", 12), "character 7 is not a hexadecimal digit"},
        {":00000001FF\r", "character 12 is not a hexadecimal digit"},
        {":0000000", "it is too short for a record (8 characters)"},
        {":0100000001", "its byte count of 1 makes a record of 13 characters, the line has 11"},
        {":00000001FF00", "its byte count of 0 makes a record of 11 characters, the line has 13"},
        {":00000001FE", "its checksum is wrong"},
        {":01000000FF", "its byte count of 1 makes a record of 13 characters, the line has 11"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.line));
        EXPECT_EQ(RecordFault(c.line), c.fault);
        EXPECT_EQ(IsEndOfFileRecord(c.line), c.endOfFile);
    }
    EXPECT_FALSE(IsEndOfFileRecord(":01800000017E"));
}

// NUL, quote, backslash, control characters and bytes above 0x7F become upper-case \xNN escapes. A
// long line keeps its first 40 characters, followed by its full length.
TEST(QuoteLine, ShowsJunkSafelyAndLongLinesCut) {
    EXPECT_EQ(QuoteLine("hello world"), "\"hello world\"");
    EXPECT_EQ(QuoteLine(std::string("a\0\"\\\x1B\xE9", 6)), "\"a\\x00\\x22\\x5C\\x1B\\xE9\"");
    EXPECT_EQ(QuoteLine(std::string(100000, 'x')), "\"" + std::string(40, 'x') + "\"... (100000 characters)");
}

}  // namespace
}  // namespace crvu
