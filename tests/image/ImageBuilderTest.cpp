/*
 * Tests that building a configuration image gives the base image's lines, a slot table of one or
 * two Intel HEX records at the catalogue's table address, and then each chosen device file with a
 * one-byte record before it. The fixture writes a base image and one file per data record into a
 * working directory. It also fills a CatalogueState whose checksum and version flags pass the
 * check that runs before the build. addDevice must come before choose, because configuration
 * entries point at catalogue devices. BuildConfigurationImage runs that check and reports through
 * the recording UI, while AssembleConfigurationImage is called directly where only layout and file
 * errors matter.
 */
#include "image/ImageBuilder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sys/stat.h>

#include "core/AtomicFile.h"
#include "hex/HexFileManager.h"
#include "support/RecordingUi.h"
#include "support/TempDir.h"

namespace crvu {
namespace {

using test::RecordedMessage;
using test::RecordingUi;
using test::WorkDir;

// The base image and the files of every chosen device but the last lose their last line in the
// image, and that line must be this record or an empty line.
const std::string kEof = ":00000001FF";
// The only data line of the fixture's base image, and so the first line of every image built from
// it.
const std::string kBase = ":020000000102FB";
// Data records of the device files in the cases below.
const std::string A = ":03010000A1A2A316";
// A device with two records gets two files, B1 in b1.hex and B2 in b2.hex, so each file carries
// its own end record.
const std::string B1 = ":02020000B1B299";
const std::string B2 = ":02021000B3B485";
const std::string C = ":01030000C13B";
const std::string D1 = ":02040000D1D257";
const std::string D2 = ":02041000D3D443";
const std::string E = ":01050000E119";
// Seven single-record files, enough to fill every one of the seven slots with two devices.
const std::string F1 = ":01060000F108", F2 = ":01061000F2F7", F3 = ":01062000F3E6", F4 = ":01063000F4D5",
                  F5 = ":01064000F5C4", F6 = ":01065000F6B3", F7 = ":01066000F7A2";
// Free slots 5 to 7 at 0x1010: the second record whenever the first ends at entry 4.
const std::string kFreeSecondRecord = ":0C1010000500FFFF0600FFFF0700FFFFC8";
// Records of one data byte at 0x8000 holding 1 to 7, expected before the first to seventh file of
// the image in that order.
const std::string N1 = ":01800000017E", N2 = ":01800000027D", N3 = ":01800000037C", N4 = ":01800000047B",
                  N5 = ":01800000057A", N6 = ":018000000679", N7 = ":018000000778";

// A working directory with a base image and a catalogue state that passes the check.
class ImageBuilderTest : public ::testing::Test {
protected:
    // The stored text equals the checksum written as eight upper-case hex digits, so 0x0BADF00D
    // must be stored as "0BADF00D"; with consistent versions this lets the build go ahead.
    void SetUp() override {
        dir.write("Files/base.hex", kBase + "\r\n" + kEof + "\r\n");
        // Catalogue paths use backslashes, while the files are written with forward slashes.
        state.catalogue.baseImageFile = "Files\\base.hex";
        state.catalogue.tableAddress = 0x1000;
        state.checksum = 0x0BADF00D;
        state.storedChecksum = "0BADF00D";
        state.versionsConsistent = true;
    }

    // A catalogue device with one file per data record, each file that record and
    // the end-of-file record, CR LF ended.
    TDeviceDescriptor& addDevice(const std::string& name, int code, const std::vector<std::string>& records) {
        // Takes the next free catalogue entry, and choose keeps a pointer to it, so the returned
        // reference must stay valid for the whole test.
        TDeviceDescriptor& d = state.catalogue.devices[state.catalogue.count++];
        d.name = name;
        d.code = code;
        d.fileCount = static_cast<int>(records.size());
        for (std::size_t f = 0; f < records.size(); ++f) {
            // Files are named after the device with a 1-based index, so device b gets b1.hex and
            // b2.hex; tests that break or replace a file afterwards rely on these names.
            std::string file = name + std::to_string(f + 1) + ".hex";
            dir.write("Files/" + file, records[f] + "\r\n" + kEof + "\r\n");
            d.files[f] = "Files\\" + file;
        }
        return d;
    }

    void choose(const TDeviceDescriptor& d) {
        // Configuration order is the order the files appear in the image, and a device may be
        // chosen more than once; usedSlots grows by its file count each time.
        state.configuration.devices[state.configuration.count++] = &d;
        state.configuration.usedSlots += d.fileCount;
    }

    TextLines buildImage() {
        std::optional<BuiltImage> image = BuildConfigurationImage(state, ui);
        EXPECT_TRUE(image.has_value());
        EXPECT_TRUE(ui.messages.empty());
        // On a refused build the empty list makes the caller's comparison fail plainly instead of
        // reading an absent value.
        return image ? std::move(image->lines) : TextLines{};
    }
    std::vector<std::string> build() { return buildImage().toVector(); }

    // Builds, saves as the tool does, and compares the file byte for byte.
    void expectSavedImageIs(const std::string& goldenName) {
        // The file is written by a relative name and read back through dir, so this relies on dir
        // being the current directory; text() ends every line with CR LF.
        WriteTextFile("KV550M.hex", buildImage().text());
        // Binary mode keeps the golden file's line-end bytes as they are for the byte-for-byte
        // comparison.
        std::ifstream golden(std::string(CRVU_SOURCE_DIR) + "/tests/image/golden/" + goldenName, std::ios::binary);
        ASSERT_TRUE(golden) << goldenName << " missing";
        EXPECT_EQ(dir.read("KV550M.hex"), std::string(std::istreambuf_iterator<char>(golden), {}));
    }

    WorkDir dir;
    CatalogueState state;
    RecordingUi ui;
};

struct DeviceSpec {
    std::string name;
    int code;
    std::vector<std::string> records;
};

struct LayoutCase {
    const char* behaviour;
    std::vector<DeviceSpec> devices;
    std::vector<int> chosen;  // configuration, as indices into devices
    // Every line of the built image, in order.
    std::vector<std::string> expected;
};

// Each table entry is four bytes, a slot number and then a value, both low byte first. A device's
// files take consecutive slots valued code, code + 1 and so on, so b with code 48 gives 30 00 and
// 31 00, and 300 = 0x012C gives 2C 01. The first record runs to the end of the device that covers
// entry 4. The second record follows it directly with the later slots, and free ones hold FFFF.
const LayoutCase kLayoutCases[] = {
    {"worked_example",
     {{"a", 20, {A}}, {"b", 48, {B1, B2}}},
     {0, 1},
     {kBase, ":101000000100140002003000030031000400FFFF63", kFreeSecondRecord,
      N1, A, N2, B1, kEof, N3, B2, kEof}},
    {"seven_entries_in_first_record_then_free_entry_eight",
     {{"f", 16, {F1, F2, F3}}, {"g", 32, {F4, F5, F6, F7}}},
     {0, 1},
     {kBase, ":1C10000001001000020011000300120004002000050021000600220007002300FF", ":04101C000800FFFFCA",
      N1, F1, N2, F2, N3, F3, N4, F4, kEof, N5, F5, kEof, N6, F6, kEof, N7, F7, kEof}},
    {"code_300_gives_value_bytes_2C_01",
     {{"c", 300, {C}}},
     {0},
     {kBase, ":1010000001002C010200FFFF0300FFFF0400FFFFAF", kFreeSecondRecord, N1, C, kEof}},
    {"one_device_two_files_appended_whole",
     {{"d", 64, {D1, D2}}},
     {0},
     {kBase, ":1010000001004000020041000300FFFF0400FFFF59", kFreeSecondRecord, N1, D1, kEof, N2, D2, kEof}},
    {"device_crossing_entry_four_stays_in_first_record",
     {{"b", 17, {B1, B2}}, {"d", 34, {D1, D2, E}}},
     {0, 1},
     {kBase, ":14100000010011000200120003002200040023000500240041", ":081014000600FFFF0700FFFFCB",
      N1, B1, N2, B2, N3, D1, kEof, N4, D2, kEof, N5, E, kEof}},
    {"same_device_seven_times_only_last_keeps_end_record",
     {{"e", 96, {E}}},
     {0, 0, 0, 0, 0, 0, 0},
     {kBase, ":101000000100600002006000030060000400600056", ":0C101000050060000600600007006000A2",
      N1, E, N2, E, N3, E, N4, E, N5, E, N6, E, N7, E, kEof}},
};

// Lets gtest print a case by its behaviour name instead of its contents.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.behaviour; }

class ImageLayoutTest : public ImageBuilderTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(ImageLayoutTest, BuildsTableAndFilesInConfigurationOrder) {
    const LayoutCase& c = GetParam();
    std::vector<const TDeviceDescriptor*> devices;
    // The pointers are collected first so the chosen indices, which may repeat, all refer to
    // catalogue entries.
    for (const DeviceSpec& d : c.devices) devices.push_back(&addDevice(d.name, d.code, d.records));
    for (int i : c.chosen) choose(*devices[i]);
    EXPECT_EQ(build(), c.expected);
}

// Each instance is named by its behaviour field, so those names must be unique and made only of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Layouts, ImageLayoutTest, ::testing::ValuesIn(kLayoutCases),
                         [](const auto& info) { return std::string(info.param.behaviour); });

TEST_F(ImageBuilderTest, EmptyLastLineIsWhatANonLastDeviceLoses) {
    // A final line end alone makes no empty line; a blank line after it does.
    dir.write("Files/x.hex", A + "\r\n" + kEof + "\r\n\r\n");
    dir.write("Files/y.hex", C + "\r\n" + kEof + "\r\n\r\n");
    TDeviceDescriptor& x = addDevice("x", 1, {A});
    TDeviceDescriptor& y = addDevice("y", 2, {C});
    // Pointing the devices at the hand-written files leaves the generated x1.hex and y1.hex
    // unused.
    x.files[0] = "Files\\x.hex";
    y.files[0] = "Files\\y.hex";
    choose(x);
    choose(y);
    const std::vector<std::string> lines = build();
    // Skips the base data line and the two table records; x, which is not last, loses only its
    // blank last line, while y, the last device, keeps it.
    const std::vector<std::string> tail(lines.begin() + 3, lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{N1, A, kEof, N2, C, kEof, ""}));
}

TEST_F(ImageBuilderTest, EmptyFilesLoseNoOtherLine) {
    // An empty base has no last line to lose and an empty non-last file adds nothing, so the image
    // starts with the table and N1 is followed directly by N2.
    dir.write("Files/base.hex", "");
    dir.write("Files/empty.hex", "");
    TDeviceDescriptor& x = addDevice("x", 1, {A});
    x.files[0] = "Files\\empty.hex";
    TDeviceDescriptor& y = addDevice("y", 2, {C});
    choose(x);
    choose(y);
    EXPECT_EQ(build(), (std::vector<std::string>{":1010000001000100020002000300FFFF0400FFFFD7", kFreeSecondRecord,
                                                 N1, N2, C, kEof}));
}

// The golden files were made by independent_build.py from the same inputs, not by this code.
// Lines are copied as they stand, whatever their line ends; the output file has CR LF.
TEST_F(ImageBuilderTest, MixedLineEndsGolden) {
    dir.write("Files/base.hex", kBase + "\n:020100000304F6\n" + kEof);  // LF, no final line end
    dir.write("Files/lower.hex", ":03010000a1a2a316\r\n:00000001ff\r\n\r\n");   // lower case, blank last line
    // The last device's file has LF line ends and no final line end; it is copied whole, so its
    // end record stays.
    dir.write("Files/last.hex", B1 + "\n" + kEof);
    TDeviceDescriptor& x = addDevice("x", 0x20, {A});
    TDeviceDescriptor& y = addDevice("y", 0x48, {B1});
    x.files[0] = "Files\\lower.hex";
    y.files[0] = "Files\\last.hex";
    choose(x);
    choose(y);
    expectSavedImageIs("mixed_line_ends.hex");
}

TEST_F(ImageBuilderTest, WorkedExampleGolden) {
    // Passing addDevice's result straight to choose stores a pointer into the catalogue, not into
    // a temporary.
    choose(addDevice("a", 20, {A}));
    TDeviceDescriptor& b = addDevice("b", 48, {B1, B2});
    choose(b);
    expectSavedImageIs("worked_example.hex");
}

TEST_F(ImageBuilderTest, FileNamesFallBackToAnyLetterCase) {
    TDeviceDescriptor& x = addDevice("x", 1, {A});
    x.files[0] = "Files\\X1.HEX";   // on disk: Files/x1.hex
    // The base image name also differs from the name on disk only in letter case, so both lookups
    // go through the fallback.
    state.catalogue.baseImageFile = "Files\\BASE.hex";
    choose(x);
    EXPECT_EQ(build().back(), kEof);
}

// The check before the build: which boxes, in which order, and whether it builds.
struct GateCase {
    const char* behaviour;
    std::string stored;
    bool versionsConsistent;
    bool serviceMode;
    // Texts of the expected error boxes, all of kind Error and in the order shown; empty means the
    // build goes ahead.
    std::vector<std::string> messages;
};

// The stored text must equal the checksum as eight upper-case hex digits exactly, so 0BADF00E,
// 0badf00d and an empty text all fail. When both checks fail the CRC box comes first, and service
// mode skips both.
const GateCase kGateCases[] = {
    {"checksum_and_versions_right", "0BADF00D", true, false, {}},
    {"checksum_text_differs", "0BADF00E", true, false, {"Device file CRC error !"}},
    {"lower_case_checksum_never_matches", "0badf00d", true, false, {"Device file CRC error !"}},
    {"empty_checksum_text", "", true, false, {"Device file CRC error !"}},
    {"versions_differ", "0BADF00D", false, false, {"Device files have different versions !"}},
    {"both_wrong_crc_box_first", "xyz", false, false,
     {"Device file CRC error !", "Device files have different versions !"}},
    {"service_mode_skips_both_checks", "xyz", false, true, {}},
};

void PrintTo(const GateCase& c, std::ostream* os) { *os << c.behaviour; }

class ImageGateTest : public ImageBuilderTest, public ::testing::WithParamInterface<GateCase> {};

TEST_P(ImageGateTest, RefusesWithItsBoxesUnlessServiceMode) {
    const GateCase& c = GetParam();
    state.storedChecksum = c.stored;
    state.versionsConsistent = c.versionsConsistent;
    state.serviceMode = c.serviceMode;
    choose(addDevice("a", 20, {A}));
    std::optional<BuiltImage> image = BuildConfigurationImage(state, ui);
    std::vector<RecordedMessage> expected;
    for (const std::string& m : c.messages) expected.push_back({MessageKind::Error, m});
    EXPECT_EQ(ui.messages, expected);
    const bool builds = c.messages.empty();
    // ASSERT stops the test here so image is never dereferenced when it is absent.
    ASSERT_EQ(image.has_value(), builds);
    if (builds) {
        // Six lines: the base data line, the two table records, N1, A, and the end record that a
        // keeps as the only and so last device.
        EXPECT_EQ(image->lines.size(), 6u);
        // The output page is requested only for a build in service mode.
        EXPECT_EQ(image->showOutputPage, c.serviceMode);
    }
}

INSTANTIATE_TEST_SUITE_P(Gate, ImageGateTest, ::testing::ValuesIn(kGateCases),
                         [](const auto& info) { return std::string(info.param.behaviour); });

TEST_F(ImageBuilderTest, RefusedBuildReadsNoFile) {
    state.versionsConsistent = false;
    // With the base image gone, the versions box as the only error shows that the check refuses
    // before any file is opened.
    std::filesystem::remove(dir.path() / "Files/base.hex");
    choose(addDevice("a", 20, {A}));
    EXPECT_FALSE(BuildConfigurationImage(state, ui).has_value());
    EXPECT_EQ(ui.texts(), std::vector<std::string>{"Device files have different versions !"});
}

// A file that cannot be read stops the build with an error that names it as the
// catalogue does; no partial image comes back.
TEST_F(ImageBuilderTest, UnreadableFileIsNamedInTheError) {
    struct Case {
        const char* behaviour;
        std::function<void(WorkDir&)> breakIt;
        std::string named;
    };
    // Each error must name the file by its catalogue path, backslash included, followed by the
    // reason.
    const Case cases[] = {
        {"base_image_removed", [](WorkDir& d) { std::filesystem::remove(d.path() / "Files/base.hex"); },
         "\"Files\\base.hex\": No such file or directory"},
        {"second_device_file_removed", [](WorkDir& d) { std::filesystem::remove(d.path() / "Files/b2.hex"); },
         "\"Files\\b2.hex\": No such file or directory"},
        {"device_file_is_a_folder",
         [](WorkDir& d) {
             std::filesystem::remove(d.path() / "Files/a1.hex");
             std::filesystem::create_directory(d.path() / "Files/a1.hex");
         },
         "\"Files\\a1.hex\": Is a directory"},
        {"device_file_is_a_pipe_that_nobody_writes",
         [](WorkDir& d) {
             // The test expects "not a regular file" here, not a read that waits for a writer that
             // never comes.
             std::filesystem::remove(d.path() / "Files/b1.hex");
             ::mkfifo((d.path() / "Files/b1.hex").c_str(), 0600);
         },
         "\"Files\\b1.hex\": not a regular file"},
    };
    // Chosen once; every case below then writes a complete set of files and breaks exactly one of
    // them.
    choose(addDevice("a", 20, {A}));
    choose(addDevice("b", 48, {B1, B2}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        WorkDir fresh;  // each case breaks its own copy of the files
        fresh.write("Files/base.hex", kBase + "\r\n" + kEof + "\r\n");
        // Every device file gets the same contents, since only the broken file matters to these
        // cases.
        for (const char* f : {"a1", "b1", "b2"}) fresh.write(std::string("Files/") + f + ".hex", A + "\r\n" + kEof);
        c.breakIt(fresh);
        try {
            BuildConfigurationImage(state, ui);
            ADD_FAILURE() << "no error";
        } catch (const ImageBuildError& e) {
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
        }
    }
}

// Only records go into the image, and a last line that is left out must be the
// end-of-file record: anything else stops the build with the file, the line and the
// line itself (quoted safely) in the error, and no image comes back.
TEST_F(ImageBuilderTest, LinesThatAreNoRecordsAndLostLastLinesAreRefused) {
    struct Case {
        const char* behaviour;
        std::string base;    // the base image file
        std::string first;   // the first device's file (not the last device: its last line goes)
        std::string error;   // "" when the image is built
    };
    const std::string eof = kEof + "\r\n";
    // In nul_byte the NUL is character 6, after ':', '0', '3', '0' and '1', and is quoted as \x00.
    // wrong_checksum differs from A only in its last byte. With CR-only ends the base is a single
    // line of 15 + 1 + 15 + 1 + 11 = 44 bytes, less the final CR taken as a CR LF missing its LF,
    // giving the 43 characters that are quoted only in part. In end_record_type_with_data the last
    // line has type 01 but one data byte, so it is no end-of-file record.
    const Case cases[] = {
        {"well_formed", kBase + "\r\n" + eof, A + "\r\n" + eof, ""},
        {"empty_last_lines_keep_their_treatment", kBase + "\r\n" + eof + "\r\n", A + "\r\n" + eof + "\r\n", ""},
        {"text_in_a_device_file", kBase + "\r\n" + eof, A + "\r\n" + A + "\r\n" + A + "\r\n" + A + "\r\nhello world\r\n" + eof,
         "Device file \"Files\\x1.hex\" line 5 is not an Intel HEX record (it does not start with ':'): \"hello world\""},
        {"nul_byte_in_a_device_file", kBase + "\r\n" + eof, A + "\r\n" + std::string(":0301\0" "000A1A2A316\r\n", 19) + eof,
         "Device file \"Files\\x1.hex\" line 2 is not an Intel HEX record (character 6 is not a hexadecimal digit): "
         "\":0301\\x00000A1A2A316\""},
        {"an_empty_line_inside", kBase + "\r\n\r\n" + eof, A + "\r\n" + eof,
         "Base image file \"Files\\base.hex\" line 2 is not an Intel HEX record (an empty line): \"\""},
        {"wrong_checksum", kBase + "\r\n" + eof, ":03010000A1A2A317\r\n" + eof,
         "Device file \"Files\\x1.hex\" line 1 is not an Intel HEX record (its checksum is wrong)"},
        {"text_file_as_base_image", "root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1::/usr/sbin:/bin/sh\n", A + "\r\n" + eof,
         "Base image file \"Files\\base.hex\" line 1 is not an Intel HEX record (it does not start with ':'): "
         "\"root:x:0:0:root:/root:/bin/bash\""},
        {"base_without_its_end_record", kBase + "\r\n:020100000304F6\r\n", A + "\r\n" + eof,
         "Base image file \"Files\\base.hex\": its last line (line 2), which the image leaves out, must be the "
         "end-of-file record, but it is a data record: \":020100000304F6\""},
        {"device_file_without_its_end_record", kBase + "\r\n" + eof, A + "\r\n" + A + "\r\n",
         "Device file \"Files\\x1.hex\": its last line (line 2), which the image leaves out, must be the end-of-file "
         "record, but it is a data record"},
        {"base_with_cr_only_line_ends", kBase + "\r" + kBase + "\r" + kEof + "\r", A + "\r\n" + eof,
         "Base image file \"Files\\base.hex\": its last line (line 1), which the image leaves out, must be the "
         "end-of-file record, but it is no Intel HEX record (character 16 is not a hexadecimal digit); its lines end "
         "in CR alone, which ends no line here: \":020000000102FB\\x0D:020000000102FB\\x0D:0000000\"... (43 characters)"},
        {"one_enormous_line", std::string(1 << 20, '0'), A + "\r\n" + eof,
         "must be the end-of-file record, but it is no Intel HEX record (it does not start with ':'): \"0000"},
        {"end_record_type_with_data", kBase + "\r\n:01000001AA54\r\n", A + "\r\n" + eof,
         "but it is a record of type 01: \":01000001AA54\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        WorkDir fresh;
        // x is chosen first and y last, so x's file loses its last line and y's is copied whole.
        CatalogueState s;
        s.catalogue.baseImageFile = "Files\\base.hex";
        s.catalogue.tableAddress = 0x1000;
        s.catalogue.devices[0] = {"x", 1, 1, {"Files\\x1.hex"}, 0, 0};
        s.catalogue.devices[1] = {"y", 2, 1, {"Files\\y1.hex"}, 0, 0};
        s.catalogue.count = 2;
        s.configuration.devices[0] = &s.catalogue.devices[0];
        s.configuration.devices[1] = &s.catalogue.devices[1];
        s.configuration.count = 2;
        fresh.write("Files/base.hex", c.base);
        fresh.write("Files/x1.hex", c.first);
        fresh.write("Files/y1.hex", C + "\r\n" + kEof + "\r\n");
        try {
            // Called directly, so no message box is involved; a refused layout or a bad file shows
            // only as ImageBuildError.
            const TextLines image = AssembleConfigurationImage(s.catalogue, s.configuration);
            EXPECT_EQ(c.error, "") << "built";
            // Every image line but the last must pass RecordFault, which returns an empty text for
            // a well-formed record.
            for (std::size_t i = 0; i + 1 < image.size(); ++i) EXPECT_EQ(RecordFault(image[i]), "") << i;
        } catch (const ImageBuildError& e) {
            EXPECT_NE(c.error, "") << e.what();
            // Errors are matched as substrings, so a case may give only the part that matters, as
            // one_enormous_line does.
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
}

// The last device's files are copied whole: nothing of them is lost, whatever their last line.
TEST_F(ImageBuilderTest, TheLastDevicesFilesNeedNoEndRecord) {
    // The file ends with a data record and no end record; as the last device's file it is copied
    // whole, so A is the image's last line.
    dir.write("Files/open.hex", A + "\r\n");
    TDeviceDescriptor& x = addDevice("x", 1, {A});
    x.files[0] = "Files\\open.hex";
    choose(x);
    EXPECT_EQ(build().back(), A);
}

// What no valid record can hold is refused before any file is read.
TEST_F(ImageBuilderTest, ConfigurationThatNoRecordCanHoldIsRefused) {
    struct Case {
        const char* behaviour;
        std::function<void(CatalogueState&)> spoil;
    };
    // The unspoilt configuration b, b, b, a uses seven file slots, keeps its values within 16
    // bits, and ends the first record at entry 4. Each spoil breaks one of these:
    // value_beyond_16_bits would give b's second file 0xFFFF + 1 = 0x10000, and
    // second_record_beyond_16_bits would place the second record at 0xFFF0 + 16 = 0x10000.
    const Case cases[] = {
        {"eight_file_slots", [](CatalogueState& s) { s.configuration.devices[s.configuration.count++] = &s.catalogue.devices[0]; }},
        {"entry_without_device", [](CatalogueState& s) { s.configuration.devices[1] = nullptr; }},
        {"negative_code", [](CatalogueState& s) { s.catalogue.devices[0].code = -1; }},
        {"value_beyond_16_bits", [](CatalogueState& s) { s.catalogue.devices[1].code = 0xFFFF; }},
        {"second_record_beyond_16_bits", [](CatalogueState& s) { s.catalogue.tableAddress = 0xFFF0; }},
        {"negative_table_address", [](CatalogueState& s) { s.catalogue.tableAddress = -16; }},
        {"more_than_seven_entries", [](CatalogueState& s) { s.configuration.count = 8; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        CatalogueState s;
        s.catalogue.baseImageFile = "Files\\missing.hex";  // reading it would be another error
        s.catalogue.tableAddress = 0x1000;
        s.catalogue.devices[0] = {"a", 1, 1, {"Files\\a1.hex"}, 0, 0};
        s.catalogue.devices[1] = {"b", 2, 2, {"Files\\b1.hex", "Files\\b2.hex"}, 0, 0};
        s.catalogue.count = 2;
        s.configuration.devices = {&s.catalogue.devices[1], &s.catalogue.devices[1], &s.catalogue.devices[1],
                                   &s.catalogue.devices[0], nullptr, nullptr, nullptr};
        s.configuration.count = 4;
        c.spoil(s);
        try {
            AssembleConfigurationImage(s.catalogue, s.configuration);
            ADD_FAILURE() << "no error";
        } catch (const ImageBuildError& e) {
            // The error must come from the layout check, so it must not name the base image that a
            // read would have failed on.
            EXPECT_EQ(std::string(e.what()).find("missing.hex"), std::string::npos) << e.what();
        }
    }
}

TEST_F(ImageBuilderTest, SecondRecordMayEndAtTheTopOfTheAddressRange) {
    state.catalogue.tableAddress = 0xFFEF;   // second record at FFFF
    choose(addDevice("a", 20, {A}));
    // The record's address field holds FFFF, which is 0xFFEF plus the 16-byte first record and the
    // highest address a 16-bit field can hold.
    EXPECT_EQ(build()[2], ":0CFFFF000500FFFF0600FFFF0700FFFFEA");
}

}  // namespace
}  // namespace crvu
