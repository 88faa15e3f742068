// crvuctl build, end to end: the built program in temporary working directories.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "catalogue/Catalogue.h"
#include "support/RecordingUi.h"
#include "tools/CrvuctlRunner.h"

namespace {

namespace fs = std::filesystem;

using crvu::test::ReadAll;
using Outcome = crvu::test::CrvuctlOutcome;

// Ends every line, the last one included, with CR LF, so Lines({"a", "b"}) is "a\r\nb\r\n"; the
// expected image is built this way and is all CR LF.
std::string Lines(std::initializer_list<std::string> lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    return text;
}

// A data record of one byte at address.
std::string ByteRecord(int address, int value) {
    // Builds an Intel HEX data record whose checksum is the two's complement of the low byte of
    // count, address bytes, type and data. For address 0x0100 and value 7 the sum is 1 + 1 + 0 + 7
    // = 9, so the checksum is 0x100 - 9 = 0xF7 and the line is ":0101000007F7".
    char line[32];
    const int sum = 1 + (address >> 8) + (address & 0xFF) + value;
    std::snprintf(line, sizeof line, ":01%04X00%02X%02X", address, value, (0x100 - (sum & 0xFF)) & 0xFF);
    return line;
}

// The Intel HEX end-of-file record, which the image keeps for B's files and drops from the base
// image and from A's file.
const std::string kEof = ":00000001FF";

// The worked example: table at 1000, device A (code 20, one file), device B (code 48,
// two files), and a device C of five files to overfill the unit.
class CrvuctlBuild : public ::testing::Test {
public:  // the fixture's helpers serve the lambdas of case tables too
    // Each test gets a fresh folder from mkdtemp, which fills in the XXXXXX in place; the tool
    // runs in its work/ subfolder, which holds the catalogue's Device/ and Files/ folders.
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "crvu-build-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        fs::create_directories(work() / "Device");
        fs::create_directories(work() / "Files");
        write("Files/base.hex", Lines({ByteRecord(0x0100, 7), ":02000000AABB99", kEof}));
        write("Files/a.hex", Lines({ByteRecord(0x0100, 7), ":0100100041AE", kEof}));
        // LF ends and no final line end: the image is CR LF all the same.
        write("Files/b1.hex", ByteRecord(0x0100, 7) + "\n" + kEof + "\n");
        write("Files/b2.hex", ByteRecord(0x0100, 7) + "\n:01002000429D\n" + kEof);
        write("Files/c.hex", Lines({ByteRecord(0x0100, 7), kEof}));
    }
    // Removes the whole tree; the case-table test calls TearDown and SetUp itself to start each
    // case from a fresh folder.
    void TearDown() override { fs::remove_all(dir_); }

    fs::path work() const { return dir_ / "work"; }

    void write(const std::string& relative, const std::string& content) const {
        // Binary and truncating, and it makes no folders, so the parent (Device/ or Files/) must
        // already exist; an existing file is overwritten whole.
        std::ofstream(work() / relative, std::ios::binary | std::ios::trunc) << content;
    }

    // Returns the catalogue without its CRC element and closing tag, with extra placed after the
    // three devices. B's code is written in hex, 0x30, which is 48; C's five files fill five of
    // the seven file slots.
    static std::string CatalogueBody(const std::string& extra) {
        return "<?xml version=\"1.0\"?>\n<Veltro>\n<page0>base.hex</page0>\n"
               "<addresses><table>1000</table><version>0100</version></addresses>\n"
               "<device><name>A</name><code>20</code><file>a.hex</file><image>1</image></device>\n"
               "<device><name>B</name><code>0x30</code><file>b1.hex</file><file>b2.hex</file><image>2</image>"
               "</device>\n"
               "<device><name>C</name><code>5</code><file>c.hex</file><file>c.hex</file><file>c.hex</file>"
               "<file>c.hex</file><file>c.hex</file><image>3</image></device>\n" +
               extra;
    }

    // The catalogue with its right checksum text, or with the text given.
    void writeCatalogue(const std::string& extra = "", const std::string& crc = "") {
        writeCatalogueBody(CatalogueBody(extra), crc);
    }
    void writeCatalogueBody(const std::string& body, const std::string& crc = "") {
        // An empty crc means that the right checksum is worked out here; any other text is stored
        // as it is given, so a test can store a wrong one.
        std::string stored = crc;
        if (stored.empty()) {
            // The CRC element is not part of the checksum: the body alone tells the right text.
            crvu::test::RecordingUi ui;
            crvu::CatalogueState state;
            // The body is closed with </Veltro> and loaded into a fresh state, so the checksum
            // covers exactly what is written below, ahead of the CRC element; any messages go to a
            // RecordingUi that nobody reads.
            crvu::LoadCatalogueFromBuffer(state, crvu::CatalogueHooks{ui, nullptr, {}, nullptr}, body + "</Veltro>\n");
            stored = crvu::ChecksumText(state.checksum);
        }
        write("Device/devices.xml", body + "<CRC>" + stored + "</CRC>\n</Veltro>\n");
    }

    // Runs the built program with work() as its working directory; arguments are the subcommand
    // and its operands.
    Outcome run(std::vector<std::string> arguments) const {
        return crvu::test::RunCrvuctl(work(), dir_, std::move(arguments));
    }

    // Every entry of the working directory but the catalogue's folders.
    std::vector<std::string> writtenFiles() const {
        // Lists what the build left beside Device/ and Files/: the output file, or a leftover
        // temporary file.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(work())) {
            const std::string name = entry.path().filename().string();
            if (name != "Device" && name != "Files") names.push_back(name);
        }
        return names;
    }

    fs::path dir_;
};

// Fourteen lines: the base image without its end record (2), the table records (2), then for each
// file a one-byte record at 0x8000 and the file's lines, that is A (3), b1 (3) and b2 (4).
const std::string kExampleImage = Lines({
    ByteRecord(0x0100, 7), ":02000000AABB99",  // the base image but its last line
    ":101000000100140002003000030031000400FFFF63", ":0C1010000500FFFF0600FFFF0700FFFFC8",
    ":01800000017E", ByteRecord(0x0100, 7), ":0100100041AE",  // A without its end-of-file line
    ":01800000027D", ByteRecord(0x0100, 7), kEof,             // B's files whole
    ":01800000037C", ByteRecord(0x0100, 7), ":01002000429D", kEof,
});

// Names, positions and a mix of both must give the same image; the old output is removed first, so
// each pass has to write it anew.
TEST_F(CrvuctlBuild, WritesTheImageByNameOrPosition) {
    writeCatalogue();
    for (const std::vector<std::string>& devices :
         {std::vector<std::string>{"A", "B"}, {"1", "2"}, {"A", "2"}}) {
        fs::remove(work() / "KV550M.hex");
        Outcome o = run([&] {
            std::vector<std::string> args{"build"};
            args.insert(args.end(), devices.begin(), devices.end());
            return args;
        }());
        EXPECT_EQ(o.exitCode, 0) << o.err;
        EXPECT_EQ(o.err, "");
        // Three slots are used because A has one file and B has two.
        EXPECT_EQ(o.out, "KV550M.hex: 14 lines, 2 devices in 3 of 7 file slots\n");
        EXPECT_EQ(ReadAll(work() / "KV550M.hex"), kExampleImage);
        EXPECT_EQ(writtenFiles(), std::vector<std::string>{"KV550M.hex"});  // no temporary file left
    }
}

TEST_F(CrvuctlBuild, OutputOptionReplacesAnExistingFile) {
    writeCatalogue();
    write("image.hex", "old");
    Outcome o = run({"build", "-o", "image.hex", "A", "B"});
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(ReadAll(work() / "image.hex"), kExampleImage);
    EXPECT_EQ(writtenFiles(), std::vector<std::string>{"image.hex"});
}

// The password element lets a wrong stored checksum through; the only message is the info line.
TEST_F(CrvuctlBuild, ServiceModeBuildsDespiteAWrongChecksum) {
    writeCatalogue("<password>QM-RHOW-TKLN-ZPV</password>\n", "0BADF00D");
    Outcome o = run({"build", "A", "B"});
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(o.err, "info: Password Correct!\n");
    EXPECT_EQ(ReadAll(work() / "KV550M.hex"), kExampleImage);
}

// Nothing is written and any file of that name keeps its content.
TEST_F(CrvuctlBuild, FailuresWriteNothing) {
    // err is the whole of standard error. Exit code 2 marks a wrong command line and 1 a refused
    // build.
    struct Case {
        const char* behaviour;
        std::string crc;  // empty: the right one
        std::vector<std::string> args;
        int exitCode;
        std::string err;
    } cases[] = {
        {"wrong checksum", "0BADF00D", {"build", "A"}, 1,
         "error: Device file CRC error !\ncrvuctl build: the catalogue's checks refused the build; nothing written\n"},
        {"too big", "", {"build", "A", "C", "B", "A"}, 1,
         "info: Device size too big to be added!!\n"
         "crvuctl build: device 3 of the list, \"B\", does not fit: it needs 2 file slots and only 1 of the 7 is "
         "still free; nothing written\n"},
        {"full", "", {"build", "B", "3", "A"}, 1,
         "info: KV550/M memory completely filled !!\ninfo: KV550/M memory completely filled !!\n"
         "crvuctl build: device 3 of the list, \"A\", does not fit: it needs 1 file slot and only 0 of the 7 are "
         "still free; nothing written\n"},
        {"unknown name, checked before anything is added", "", {"build", "B", "C", "Z"}, 1,
         "crvuctl build: no device is named 'Z' (the catalogue lists 3 devices; 'crvuctl info' lists them)\n"},
        {"name differs in letter case", "", {"build", "a"}, 1,
         "crvuctl build: no device is named 'a' (the catalogue lists 3 devices; 'crvuctl info' lists them)\n"},
        {"position out of range", "", {"build", "4"}, 1,
         "crvuctl build: there is no device at position 4: the catalogue lists 3 devices\n"},
        {"position zero", "", {"build", "0"}, 1,
         "crvuctl build: there is no device at position 0: the catalogue lists 3 devices\n"},
        {"no device", "", {"build"}, 2, "crvuctl build: no DEVICE given\nTry 'crvuctl build --help'.\n"},
        {"unknown option", "", {"build", "--frobnicate", "A"}, 2,
         "crvuctl build: Unknown option 'frobnicate'.\nTry 'crvuctl build --help'.\n"},
    };
    // The folder is not reset between these cases: each one rewrites the catalogue with its own
    // CRC and puts back a KV550M.hex holding "keep", which must survive unchanged.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        writeCatalogue("", c.crc);
        write("KV550M.hex", "keep");
        Outcome o = run(c.args);
        EXPECT_EQ(o.exitCode, c.exitCode);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(ReadAll(work() / "KV550M.hex"), "keep");
        EXPECT_EQ(writtenFiles(), std::vector<std::string>{"KV550M.hex"});
    }
}

TEST_F(CrvuctlBuild, ASharedNameMustBeGivenByPosition) {
    // A second device named A becomes position 4, after C, so the name alone is ambiguous while
    // its position is not.
    writeCatalogue("<device><name>A</name><code>9</code><file>c.hex</file><image>1</image></device>\n");
    Outcome o = run({"build", "A"});
    EXPECT_EQ(o.exitCode, 1);
    EXPECT_EQ(o.err, "crvuctl build: 2 devices are named 'A' (positions 1, 4): name the one you mean by its position\n");
    EXPECT_EQ(run({"build", "4"}).exitCode, 0);
}

TEST_F(CrvuctlBuild, UnreadableInputOrOutputIsAnErrorNamingTheFile) {
    writeCatalogue();
    fs::remove(work() / "Files/base.hex");
    Outcome o = run({"build", "A"});
    EXPECT_EQ(o.exitCode, 1);
    EXPECT_EQ(o.err,
              "error: Device file Files\\base.hex error ! (missing)\n"  // loading goes on without it
              "error: Cannot read base image file \"Files\\base.hex\": No such file or directory\n"
              "crvuctl build: nothing written\n");
    EXPECT_TRUE(writtenFiles().empty());

    // The base image is restored as a lone end record, so the build gets as far as writing, and
    // the output folder missing/ is neither made nor written.
    write("Files/base.hex", Lines({kEof}));
    o = run({"build", "-o", "missing/out.hex", "A"});
    EXPECT_EQ(o.exitCode, 1);
    EXPECT_EQ(o.err, "error: Cannot write file \"missing/out.hex\": No such file or directory\n");
    EXPECT_TRUE(writtenFiles().empty());
}

// One small fixture for each way a bad file or a bad target once slipped through with
// exit 0: each now fails with a message that says what and where, writing nothing, or
// does what was asked without harm.
TEST_F(CrvuctlBuild, BadInputAndOddTargetsAreRefusedOrWrittenThrough) {
    struct Case {
        const char* behaviour;
        std::function<void(CrvuctlBuild&)> prepare;
        std::vector<std::string> args;
        int exitCode;
        // Checked as a substring of standard error, because some messages carry more text before
        // or after it.
        std::string err;  // expected inside standard error ("" for none at all)
    };
    const Case cases[] = {
        {"null device written through, not replaced", {}, {"build", "-o", "/dev/null", "A"}, 0, ""},
        {"link to the null device",
         [](CrvuctlBuild& t) { fs::create_symlink("/dev/null", t.work() / "null.hex"); },
         {"build", "-o", "null.hex", "A"}, 0, ""},  // writtenFiles() shows the link is still there
        {"a pipe nobody reads", [](CrvuctlBuild& t) { ::mkfifo((t.work() / "pipe.hex").c_str(), 0600); },
         {"build", "-o", "pipe.hex", "A"}, 1, "error: Cannot write file \"pipe.hex\": it is a pipe that no program reads\n"},
        {"the working folder", {}, {"build", "-o", ".", "A"}, 1,
         "error: Cannot write file \".\": it is a folder, not a file\n"},
        {"a folder with a slash", {}, {"build", "-o", "Files/", "A"}, 1,
         "error: Cannot write file \"Files/\": it is a folder, not a file\n"},
        {"a name of 250 characters", {}, {"build", "-o", std::string(250, 'n'), "A"}, 0, ""},
        {"text in line 5 of a device file",
         [](CrvuctlBuild& t) {
             t.write("Files/a.hex", Lines({ByteRecord(0x0100, 7), ":0100100041AE", ":0100100041AE", ":0100100041AE",
                                          "hello world", kEof}));
         },
         {"build", "A", "B"}, 1,
         "error: Device file \"Files\\a.hex\" line 5 is not an Intel HEX record (it does not start with ':'): "
         "\"hello world\"\ncrvuctl build: nothing written\n"},
        {"a base image outside Files that is no HEX file",
         [](CrvuctlBuild& t) {
             std::string xml = CatalogueBody("");
             // "<page0>base.hex" is 15 characters; it is replaced by a path, relative to Files,
             // that leads to the catalogue itself, so the base image is an XML file.
             xml.replace(xml.find("<page0>base.hex"), 15, "<page0>..\\Device\\devices.xml");
             t.writeCatalogueBody(xml);
         },
         {"build", "A"}, 1, "line 1 is not an Intel HEX record (it does not start with ':'): \"<?xml version="},
        {"a base image without its end record",
         [](CrvuctlBuild& t) { t.write("Files/base.hex", Lines({ByteRecord(0x0100, 7), ":02000000AABB99"})); },
         {"build", "A"}, 1,
         "error: Base image file \"Files\\base.hex\": its last line (line 2), which the image leaves out, must be the "
         "end-of-file record, but it is a data record: \":02000000AABB99\"\n"},
        {"a base image with CR-only line ends",
         [](CrvuctlBuild& t) { t.write("Files/base.hex", ByteRecord(0x0100, 7) + "\r" + kEof + "\r"); },
         {"build", "A"}, 1, "its lines end in CR alone, which ends no line here"},
    };
    // TearDown and SetUp give each case a fresh folder, so a link, pipe or long-named file from
    // one case cannot affect the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        TearDown();
        SetUp();
        writeCatalogue();
        if (c.prepare) c.prepare(*this);
        // Taken after prepare, so a link or pipe made by the case counts as already there; a
        // failed build must leave exactly this set.
        const std::vector<std::string> before = writtenFiles();
        Outcome o = run(c.args);
        EXPECT_EQ(o.exitCode, c.exitCode) << o.err;
        if (c.err.empty()) {
            EXPECT_EQ(o.err, "");
        } else {
            EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
        }
        // After every case /dev/null must still be a character device: writing through to it must
        // never replace it with a file.
        struct stat st {};
        ASSERT_EQ(::stat("/dev/null", &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
        if (c.exitCode != 0) {
            EXPECT_EQ(writtenFiles(), before);
        } else if (c.args[2] == "null.hex") {
            EXPECT_TRUE(fs::is_symlink(work() / "null.hex"));
        } else if (c.args[2].size() == 250) {
            // The long name must be written in full, ending with the end record and CR LF.
            EXPECT_TRUE(ReadAll(work() / c.args[2]).ends_with(kEof + "\r\n"));
        }
    }
}

TEST_F(CrvuctlBuild, StandardOutputGetsTheImageAndNothingElse) {
    writeCatalogue();
    // Three ways to name standard output; each must carry the image alone, with no summary line
    // and no file left in the folder.
    for (const char* target : {"-", "/dev/stdout", "/proc/self/fd/1"}) {
        SCOPED_TRACE(target);
        Outcome o = run({"build", "-o", target, "A", "B"});
        EXPECT_EQ(o.exitCode, 0) << o.err;
        EXPECT_EQ(o.out, kExampleImage);
        EXPECT_EQ(o.err, "");
        EXPECT_TRUE(writtenFiles().empty());
    }
}

// A device dropped while the catalogue loads keeps its position: the ones after it
// never shift, and naming the dropped one says why it cannot be built.
TEST_F(CrvuctlBuild, PositionsCountTheDevicesAsTheCatalogueListsThem) {
    // Listed: Lost 1, A 2, B 3, C 4.
    std::string body = CatalogueBody("");
    // Inserted before the first device, so Lost is position 1. Its file is missing, so loading
    // drops it, but A, B and C keep positions 2, 3 and 4.
    body.insert(body.find("<device>"),
                "<device><name>Lost</name><code>9</code><file>lost.hex</file><image>1</image></device>\n");
    writeCatalogueBody(body);

    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string err;
    } cases[] = {
        {{"build", "2", "3"}, 0, "error: Device file Files\\lost.hex error ! (missing)\n"},
        {{"build", "1"}, 1,
         "crvuctl build: the device at position 1 ('Lost') was not taken when the catalogue was loaded: "
         "Device file Files\\lost.hex error ! (missing)\n"},
        {{"build", "Lost"}, 1, "crvuctl build: the device at position 1 ('Lost') was not taken"},
        {{"build", "5"}, 1, "crvuctl build: there is no device at position 5: the catalogue lists 4 devices\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        fs::remove(work() / "KV550M.hex");
        Outcome o = run(c.args);
        EXPECT_EQ(o.exitCode, c.exitCode) << o.err;
        // A substring check, because the refusal of Lost by name goes on after the part given.
        EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
        if (c.exitCode == 0) {
            EXPECT_EQ(ReadAll(work() / "KV550M.hex"), kExampleImage);
        }
    }
}

// SetUp writes no catalogue. The message names the folder by its canonical path, so the expected
// text is built with fs::canonical.
TEST_F(CrvuctlBuild, MissingCatalogueExitsOne) {
    Outcome o = run({"build", "A"});
    EXPECT_EQ(o.exitCode, 1);
    // The message says which folder was searched and what it must hold.
    EXPECT_EQ(o.err, "error: No catalogue in the working folder " + fs::canonical(work()).string() +
                         ": it must hold Device/devices.xml and the device files under Files/. Start the tool "
                         "in that folder, or name it (crvu FOLDER, crvuctl -C FOLDER).\n");
}

}  // namespace
