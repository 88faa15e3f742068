// Loading Device/devices.xml: each test writes a small catalogue and its HEX files
// into a fresh working directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sys/stat.h>

#include "catalogue/Catalogue.h"
#include "catalogue/TextCodec.h"
#include "hex/HexFileManager.h"
#include "image/ServiceMode.h"
#include "support/RecordingUi.h"

namespace crvu {
namespace {

namespace fs = std::filesystem;
using test::RecordedMessage;
using test::RecordingUi;

// Records each link setting as a short text, in call order, so tests can check both which settings
// were pushed and the order.
struct RecordingSink : LinkSettingsSink {
    std::vector<std::string> calls;
    void setBaud(std::int32_t baud) override { calls.push_back("baud " + std::to_string(baud)); }
    void setParity(Parity parity) override {
        // Any parity other than Even or Odd is recorded as "parity none".
        calls.push_back(parity == Parity::Even ? "parity even" : parity == Parity::Odd ? "parity odd" : "parity none");
    }
    void setStopBits(std::uint16_t stopBits) override { calls.push_back("stop " + std::to_string(stopBits)); }
};

// Folds the texts through the checksum step one after another, starting from 0, so order matters.
// An empty list gives 0, the checksum of a catalogue that feeds nothing.
std::uint32_t Fed(const std::vector<std::string>& texts) {
    std::uint32_t checksum = 0;
    for (const auto& t : texts) checksum = CatalogueChecksumStep(checksum, t);
    return checksum;
}

std::string Catalogue(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Veltro>\n" + body + "</Veltro>\n";
}

// Writes the children in a fixed order (name, code, files, image) and ends with a newline, so one
// device takes exactly one line.
std::string Device(const std::string& name, const std::string& code, std::initializer_list<std::string> files,
                   const std::string& image) {
    std::string xml = "<device><name>" + name + "</name><code>" + code + "</code>";
    for (const auto& f : files) xml += "<file>" + f + "</file>";
    return xml + "<image>" + image + "</image></device>\n";
}

RecordedMessage Error(const std::string& text) { return {MessageKind::Error, text}; }

class CatalogueLoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place and creates the folder. Writing through data() is
        // allowed because std::string storage is contiguous and writable.
        std::string tmpl = (fs::temp_directory_path() / "crvu-cat-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        // The loader reads the relative paths Device/devices.xml and Files/..., so each test runs
        // in its own fresh folder.
        old_ = fs::current_path();
        fs::current_path(dir_);
        fs::create_directories("Device");
        fs::create_directories("Files");
    }
    void TearDown() override {
        // Changes back to the old folder before removing, so the test folder is never the current
        // one when it is deleted.
        fs::current_path(old_);
        fs::remove_all(dir_);
    }

    // Binary mode with truncation writes the bytes exactly, CR LF and zero bytes included,
    // replacing any earlier content.
    static void writeFile(const std::string& path, const std::string& content) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    }
    static void writeCatalogue(const std::string& xml) { writeFile("Device/devices.xml", xml); }

    // A small HEX file with the version byte at 0x0100 (none when version < 0).
    static void writeHex(const std::string& name, int version) {
        std::vector<std::string> store;
        THex hex(store);
        // The first record puts eight bytes at address 0, so every file has data away from the
        // version address.
        std::string text = hex.MakeRecord(0x0000, 0, "0102030405060708") + "\r\n";
        if (version >= 0) {
            char data[9];
            // The masked byte is printed as two upper-case hex digits. For version 0x12 the record
            // data is "AA12BB", starting at 0x00FF, so 0x12 lands at 0x0100.
            std::snprintf(data, sizeof data, "%02X", static_cast<unsigned>(version & 0xFF));
            text += hex.MakeRecord(0x00FF, 0, std::string("AA") + data + "BB") + "\r\n";
        }
        // Every file ends with the Intel HEX end-of-file record.
        writeFile("Files/" + name, text + ":00000001FF\r\n");
    }

    // Loads and returns the stopping error's text, or "" when loading finished.
    std::string load() {
        try {
            LoadCatalogue(state, hooks);
            return {};
        } catch (const CatalogueError& e) {
            return e.what();
        }
    }

    // at() throws if fewer devices were taken, so a wrong count fails loudly instead of reading
    // past the list.
    const TDeviceDescriptor& device(int i) const { return state.catalogue.devices.at(static_cast<std::size_t>(i)); }

    fs::path dir_, old_;
    RecordingUi ui;
    RecordingSink sink;
    int passwordChecks = 0;
    // The password hook counts its calls and then runs the real check. Tests can therefore tell
    // whether and when the loader reached it.
    CatalogueHooks hooks{ui, &sink, [this](CatalogueState& s) {
                             ++passwordChecks;
                             CheckServicePassword(s, ui);
                         }};
    CatalogueState state;
};

// The addresses are hex text without a prefix; the expected values are 0x7F00 and 0x0100.
const std::string kAddresses = "<addresses><table>7F00</table><version>0100</version></addresses>\n";

TEST_F(CatalogueLoadTest, LoadsAWholeCatalogue) {
    for (const char* f : {"base.hex", "a.hex", "b.hex", "c.hex"}) writeHex(f, 0x12);
    // The comment, <CRC>, the empty <password> and the unknown element are all accepted. None of
    // them appears in the expected checksum texts.
    writeCatalogue(Catalogue("<!-- catalogue -->\n<page0>base.hex</page0>\n" + kAddresses +
                             "<port><baud>19200</baud><parity>even</parity><stopbit>2</stopbit></port>\n" +
                             Device("Alpha", "17", {"a.hex"}, "1") + Device("Beta", "0x20", {"b.hex", "c.hex"}, "2") +
                             "<CRC>0123ABCD</CRC><password></password><unknown>x</unknown>\n"));
    ASSERT_EQ(load(), "");

    EXPECT_TRUE(ui.messages.empty()) << ::testing::PrintToString(ui.texts());
    EXPECT_TRUE(state.loaded);
    EXPECT_EQ(state.workingDirectory, fs::current_path().string());
    // File names are stored with a "Files\" prefix in backslash form.
    EXPECT_EQ(state.catalogue.baseImageFile, "Files\\base.hex");
    EXPECT_EQ(state.catalogue.tableAddress, 0x7F00);
    EXPECT_EQ(state.catalogue.versionAddress, 0x0100);
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"baud 19200", "parity even", "stop 2"}));
    EXPECT_EQ(state.link.baud, 19200);
    EXPECT_EQ(state.link.parity, Parity::Even);
    EXPECT_EQ(state.link.stopBits, 2);
    EXPECT_EQ(state.storedChecksum, "0123ABCD");
    // Feeds every read text in document order: base file, addresses, port values, then each
    // device's fields. The CRC, password and unknown element are left out.
    EXPECT_EQ(state.checksum, Fed({"base.hex", "7F00", "0100", "19200", "even", "2", "Alpha", "17", "a.hex", "1",
                                   "Beta", "0x20", "b.hex", "c.hex", "2"}));

    ASSERT_EQ(state.catalogue.count, 2);
    EXPECT_EQ(device(0).name, "Alpha");
    // A device code is read as decimal ("17") or as hex with a 0x prefix ("0x20").
    EXPECT_EQ(device(0).code, 17);
    EXPECT_EQ(device(0).fileCount, 1);
    EXPECT_EQ(device(0).files[0], "Files\\a.hex");
    EXPECT_EQ(device(0).imageIndex, 1);
    EXPECT_EQ(device(1).code, 0x20);
    EXPECT_EQ(device(1).fileCount, 2);
    EXPECT_EQ(device(1).files[1], "Files\\c.hex");
    EXPECT_EQ(device(0).version, 0x12);
    EXPECT_EQ(device(1).version, 0x12);
    EXPECT_TRUE(state.versionsConsistent);

    EXPECT_TRUE(state.tree.hasRoot);
    EXPECT_EQ(state.tree.rootCaption, "Veltro Serra Devices");
    EXPECT_TRUE(state.tree.expanded);
    ASSERT_EQ(state.tree.devices.size(), 2u);
    EXPECT_EQ(state.tree.devices[1].caption, "Beta");
    EXPECT_EQ(state.tree.devices[1].icon, 2);
    // The tree entry points at the record inside the catalogue, so it must not be moved after the
    // tree is built.
    EXPECT_EQ(state.tree.devices[1].device, &device(1));  // a reference to the record, not a copy
    EXPECT_EQ(passwordChecks, 1);
    EXPECT_FALSE(state.serviceMode);
}

TEST_F(CatalogueLoadTest, NoDevicesGivesTheRootAloneAndConsistentVersions) {
    writeCatalogue(Catalogue(""));
    ASSERT_EQ(load(), "");
    EXPECT_TRUE(state.tree.hasRoot);
    EXPECT_TRUE(state.tree.devices.empty());
    EXPECT_TRUE(state.versionsConsistent);
    // Nothing was fed, so the checksum keeps its start value 0.
    EXPECT_EQ(state.checksum, 0u);
    EXPECT_TRUE(ui.messages.empty());
}

TEST_F(CatalogueLoadTest, OnlyTextAbcGivesTheWorkedChecksum) {
    writeCatalogue(Catalogue("<page0>abc</page0>"));
    ASSERT_EQ(load(), "");
    EXPECT_EQ(ChecksumText(state.checksum), "E23FA049");
    // A missing base image is reported with an error but is still stored, and loading carries on.
    EXPECT_EQ(state.catalogue.baseImageFile, "Files\\abc");  // kept although missing
    EXPECT_EQ(ui.messages, (std::vector<RecordedMessage>{Error("Device file Files\\abc error ! (missing)")}));
}

TEST_F(CatalogueLoadTest, DeviceChildrenAreReadTheSameInAnyOrder) {
    writeHex("a.hex", 1);
    writeCatalogue(Catalogue("<device><image>3</image><file>a.hex</file><code>9</code><name>N</name></device>"));
    ASSERT_EQ(load(), "");
    const std::uint32_t reordered = state.checksum;
    ASSERT_EQ(state.catalogue.count, 1);
    EXPECT_EQ(device(0).name, "N");
    EXPECT_EQ(device(0).code, 9);
    EXPECT_EQ(device(0).imageIndex, 3);

    writeCatalogue(Catalogue(Device("N", "9", {"a.hex"}, "3")));
    ASSERT_EQ(load(), "");
    // The children appear in reverse order, yet the checksum matches the plain layout. Device
    // fields are therefore fed in a fixed order (name, code, files, image), not in document order.
    EXPECT_EQ(state.checksum, reordered);
    EXPECT_EQ(state.checksum, Fed({"N", "9", "a.hex", "3"}));
}

TEST_F(CatalogueLoadTest, TheFileRunEndsAtTheFirstOtherNode) {
    for (const char* f : {"a.hex", "b.hex", "c.hex"}) writeHex(f, 1);
    // Any element, comment, processing instruction or text between two files ends the run, and
    // later files are neither counted nor fed. Whitespace alone does not end it.
    struct Case {
        const char* children;  // between <name>/<code> and <image>
        int fileCount;
        std::uint32_t checksum;
    } cases[] = {
        {"<file>a.hex</file><file>b.hex</file><file>c.hex</file>", 3, Fed({"N", "1", "a.hex", "b.hex", "c.hex", "2"})},
        {"<file>a.hex</file>\n   <file>b.hex</file>", 2, Fed({"N", "1", "a.hex", "b.hex", "2"})},
        {"<file>a.hex</file><extra/><file>b.hex</file>", 1, Fed({"N", "1", "a.hex", "2"})},
        {"<file>a.hex</file><!-- cut --><file>b.hex</file>", 1, Fed({"N", "1", "a.hex", "2"})},
        {"<file>a.hex</file><?pi x?><file>b.hex</file>", 1, Fed({"N", "1", "a.hex", "2"})},
        {"<file>a.hex</file>text<file>b.hex</file>", 1, Fed({"N", "1", "a.hex", "2"})},
    };
    for (const auto& c : cases) {
        writeCatalogue(
            Catalogue(std::string("<device><name>N</name>") + c.children + "<code>1</code><image>2</image></device>"));
        ASSERT_EQ(load(), "") << c.children;
        ASSERT_EQ(state.catalogue.count, 1) << c.children;
        EXPECT_EQ(device(0).fileCount, c.fileCount) << c.children;
        EXPECT_EQ(state.checksum, c.checksum) << c.children;
    }
    // A file after a code element: the code is read wherever it stands, the run is cut.
    writeCatalogue(
        Catalogue("<device><name>N</name><file>a.hex</file><code>1</code><file>b.hex</file><image>2</image></device>"));
    ASSERT_EQ(load(), "");
    EXPECT_EQ(device(0).fileCount, 1);
    EXPECT_EQ(state.checksum, Fed({"N", "1", "a.hex", "2"}));
}

TEST_F(CatalogueLoadTest, DroppedDevicesStillFeedTheChecksum) {
    writeHex("a.hex", 1);
    writeHex("b.hex", 1);
    struct Case {
        std::string device;
        std::string message;
        std::uint32_t fed;
    } cases[] = {
        {"<device><name>X</name><code>5</code><file>a.hex</file><file>b.hex</file></device>", "<device> tag error !",
         Fed({"X", "5", "a.hex", "b.hex"})},
        {"<device><code>5</code><file>a.hex</file><image>1</image></device>", "<device> tag error !",
         Fed({"5", "a.hex", "1"})},
        {"<device><name>X</name><file>a.hex</file><image>1</image></device>", "<device> tag error !",
         Fed({"X", "a.hex", "1"})},
        {"<device><name>X</name><code>5</code><image>1</image></device>", "<device> tag error !", Fed({"X", "5", "1"})},
        {Device("X", "5", {"a.hex", "nope.hex", "gone.hex"}, "1"), "Device file Files\\nope.hex error ! (missing)",
         Fed({"X", "5", "a.hex", "nope.hex", "gone.hex", "1"})},
    };
    for (const auto& c : cases) {
        ui.messages.clear();
        // The next device starts with an empty file list.
        writeCatalogue(Catalogue(c.device + Device("Next", "6", {"b.hex"}, "2")));
        ASSERT_EQ(load(), "") << c.device;
        EXPECT_EQ(ui.messages, (std::vector<RecordedMessage>{Error(c.message)})) << c.device;
        ASSERT_EQ(state.catalogue.count, 1) << c.device;
        EXPECT_EQ(device(0).name, "Next");
        EXPECT_EQ(device(0).fileCount, 1);
        EXPECT_EQ(device(0).files[0], "Files\\b.hex");
        // The expected checksum is the sum of the two Fed results for the dropped device's texts
        // and the next device's texts.
        EXPECT_EQ(state.checksum, c.fed + Fed({"Next", "6", "b.hex", "2"})) << c.device;
    }
}

TEST_F(CatalogueLoadTest, EmptyNameIsAName) {
    writeHex("a.hex", 1);
    writeCatalogue(Catalogue(Device("", "1", {"a.hex"}, "1")));
    ASSERT_EQ(load(), "");
    ASSERT_EQ(state.catalogue.count, 1);
    EXPECT_EQ(device(0).name, "");
}

TEST_F(CatalogueLoadTest, VersionsOfFilesAndDevices) {
    writeHex("v12.hex", 0x12);
    writeHex("v12b.hex", 0x12);
    writeHex("v13.hex", 0x13);
    writeHex("none.hex", -1);
    writeCatalogue(Catalogue(kAddresses + Device("Mixed", "1", {"v12.hex", "v13.hex", "v12b.hex"}, "1") +
                             Device("Plain", "2", {"v12.hex"}, "1") + Device("Other", "3", {"v12b.hex"}, "1") +
                             Device("Bare", "4", {"none.hex"}, "1")));
    ASSERT_EQ(load(), "");
    // The files disagree (0x12, 0x13, 0x12). Once the device's version is -1, a later matching
    // file does not restore it.
    EXPECT_EQ(device(0).version, -1);  // once -1 it stays -1
    EXPECT_EQ(device(1).version, 0x12);
    EXPECT_EQ(device(2).version, 0x12);
    // None of the file's records covers 0x0100, so the version reads 0, which also differs from
    // the others.
    EXPECT_EQ(device(3).version, 0);  // no record covers the address
    EXPECT_FALSE(state.versionsConsistent);
    // One message covers all disagreements; it is not repeated per device.
    EXPECT_EQ(ui.messages, (std::vector<RecordedMessage>{Error("Device files have different versions !")}));
}

// Only the exact lower-case words set a parity. Other texts leave the parity unset and make no
// sink call, but every text is still fed.
TEST_F(CatalogueLoadTest, ParityTextsAreExactButAlwaysFed) {
    struct Case {
        const char* text;
        std::optional<Parity> parity;
    } cases[] = {
        {"even", Parity::Even}, {"odd", Parity::Odd},   {"none", Parity::None}, {"Even", std::nullopt},
        {"NONE", std::nullopt}, {"mark", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& c : cases) {
        sink.calls.clear();
        writeCatalogue(Catalogue(std::string("<port><parity>") + c.text + "</parity></port>"));
        ASSERT_EQ(load(), "") << c.text;
        EXPECT_EQ(state.link.parity, c.parity) << c.text;
        EXPECT_EQ(sink.calls.size(), c.parity ? 1u : 0u) << c.text;
        EXPECT_EQ(state.checksum, Fed({c.text})) << c.text;
    }
}

TEST_F(CatalogueLoadTest, TheLastPortWinsAndBothAreFed) {
    writeCatalogue(
        Catalogue("<port><baud>9600</baud><stopbit>1</stopbit></port>"
                  "<port><stopbit>2</stopbit><parity>odd</parity><baud>19200</baud></port>"));
    ASSERT_EQ(load(), "");
    // Each port's settings reach the sink in a fixed order (baud, parity, stop) whatever their
    // document order, and the second port overrides the first.
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"baud 9600", "stop 1", "baud 19200", "parity odd", "stop 2"}));
    EXPECT_EQ(state.link.baud, 19200);
    EXPECT_EQ(state.link.stopBits, 2);
    // The second port's values are fed in that same fixed order, not in the order they are
    // written.
    EXPECT_EQ(state.checksum, Fed({"9600", "1", "19200", "odd", "2"}));
}

TEST_F(CatalogueLoadTest, BadNumbersAndTextsStopLoadingWhereTheyStand) {
    writeHex("a.hex", 1);
    struct Case {
        std::string element;
        std::string error;  // expected inside the message
    } cases[] = {
        {"<addresses><table>0x12</table></addresses>", "line 4: <table> holds \"0x12\", which is not a valid integer"},
        {"<addresses><version>10000 0000</version></addresses>", "line 4: <version> holds \"10000 0000\""},
        {"<addresses><version>100000000</version></addresses>", "which is out of range"},
        {Device("D", "", {"a.hex"}, "1"), "line 4: <code> holds \"\", which is not a valid integer"},
        {Device("D", "12a", {"a.hex"}, "1"), "<code> holds \"12a\""},
        {Device("D", "1", {"a.hex"}, ""), "<image> holds \"\""},
        {Device("D", "99999999999", {"a.hex"}, "1"), "<code> holds \"99999999999\", which is out of range"},
        {"<port><baud>fast</baud></port>", "<baud> holds \"fast\""},
        {"<port><stopbit>65536</stopbit></port>", "<stopbit> holds \"65536\", which is out of range"},
        {"<page0><b>x</b></page0>", "line 4: Element does not contain a single text node (<page0>)"},
        {"<page0><![CDATA[base.hex]]></page0>", "Element does not contain a single text node"},
        {"<page0>base<!-- c -->.hex</page0>", "Element does not contain a single text node"},
        {"<page0><!-- only a comment --></page0>", "Element does not contain a single text node"},
        {Device("<i>D</i>", "1", {"a.hex"}, "1"), "Element does not contain a single text node (<name>)"},
        {"<password>a<x/></password>", "Element does not contain a single text node (<password>)"},
    };
    for (const auto& c : cases) {
        // The counter is reset for each case, because the password hook must not run when loading
        // stops early.
        passwordChecks = 0;
        // A device before the faulty element stays; nothing after it is read.
        writeCatalogue(
            Catalogue(Device("Before", "1", {"a.hex"}, "1") + c.element + "\n" + "<port><baud>1200</baud></port>"));
        std::string error = load();
        // Errors name the catalogue in the backslash form Device\devices.xml.
        EXPECT_NE(error.find("Device\\devices.xml"), std::string::npos) << error;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_FALSE(state.loaded);
        EXPECT_EQ(state.catalogue.count, 1) << c.element;
        EXPECT_NE(state.link.baud, 1200) << c.element;
        EXPECT_FALSE(state.tree.expanded);
        EXPECT_EQ(passwordChecks, 0);
        // A stopped load leaves loaded, expanded and versionsConsistent all false, and taken
        // devices stay in the catalogue.
        EXPECT_FALSE(state.versionsConsistent);
    }
}

TEST_F(CatalogueLoadTest, MissingOrMalformedCatalogueStopsBeforeAnything) {
    struct Case {
        std::optional<std::string> content;  // nullopt: no file at all
        std::string error;
    } cases[] = {
        {std::nullopt, "No catalogue in the working folder "},
        {"", "Device\\devices.xml line 1: not well-formed XML"},
        {"<Veltro>\n<page0>a</page0>\n<device>\n</Veltro>\n", "Device\\devices.xml line 4: not well-formed XML"},
        {"<Veltro/>\n<Veltro/>\n", "Device\\devices.xml line 2: not well-formed XML: a second document element"},
        {"<Catalogue>\n</Catalogue>\n",
         "Device\\devices.xml line 1: the document element is <Catalogue>, not <Veltro>"},
        {"<Veltro>\n<page0>caf\xE9</page0>\n</Veltro>\n", "Device\\devices.xml line 2: byte 0xE9 is not valid UTF-8"},
        {"<?xml version=\"1.0\" encoding=\"klingon\"?><Veltro/>", "encoding \"klingon\" is not supported"},
    };
    for (const auto& c : cases) {
        passwordChecks = 0;
        if (c.content)
            writeCatalogue(*c.content);
        else
            fs::remove("Device/devices.xml");
        std::string error = load();
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_FALSE(state.loaded);
        EXPECT_FALSE(state.tree.hasRoot);
        EXPECT_EQ(state.catalogue.count, 0);
        EXPECT_FALSE(state.versionsConsistent);
        EXPECT_EQ(passwordChecks, 0);
    }
    // A folder where the catalogue should be is no catalogue either.
    fs::remove("Device/devices.xml");
    // A folder under the catalogue's name is refused with the system's reason text.
    fs::create_directories("Device/devices.xml");
    EXPECT_NE(load().find("Cannot open the catalogue Device\\devices.xml: Is a directory"), std::string::npos);
}

TEST_F(CatalogueLoadTest, EncodingsAreDecodedBeforeTheCodePage) {
    writeHex("a.hex", 1);
    const std::string body =
        "<Veltro><device><name>Caf\u00e9 \u20ac</name><code>1</code><file>a.hex</file>"
        "<image>1</image></device><page0>\u00c9</page0></Veltro>";
    // Names and file names are held in Windows-1252, so the checksum is fed the code-page bytes,
    // not the UTF-8 ones.
    const std::uint32_t expected = Fed({"Caf\xE9 \x80", "1", "a.hex", "1", "\xC9"});

    auto windows1252 = [&] { return "<?xml version=\"1.0\" encoding=\"windows-1252\"?>" + Utf8ToCp1252(body); };
    // Turns the UTF-8 body into UTF-16LE with a byte-order mark. Only one- to three-byte sequences
    // are handled, which covers every character in this body.
    auto utf16le = [&] {
        // Plain ASCII-plus-BMP widening is enough for this text.
        std::string out = "\xFF\xFE";
        std::u32string wide;
        for (std::size_t i = 0; i < body.size();) {
            unsigned char c = static_cast<unsigned char>(body[i]);
            char32_t cp;
            // A lead byte below 0x80 starts a one-byte sequence, one below 0xE0 a two-byte
            // sequence, and any other a three-byte sequence. Its leading marker bits are masked
            // off before the continuation bytes are added six bits at a time.
            int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : 3;
            cp = n == 1 ? c : n == 2 ? (c & 0x1F) : (c & 0x0F);
            for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(body[i + k]) & 0x3F);
            i += n;
            // The low byte goes first, as UTF-16LE requires.
            out += static_cast<char>(cp & 0xFF);
            out += static_cast<char>(cp >> 8);
        }
        return out;
    };
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"utf-8", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + body},
        {"utf-8 bom", "\xEF\xBB\xBF" + body},
        {"windows-1252", windows1252()},
        {"utf-16le bom", utf16le()},
    };
    for (const auto& c : cases) {
        ui.messages.clear();
        writeCatalogue(c.bytes);
        ASSERT_EQ(load(), "") << c.name;
        ASSERT_EQ(state.catalogue.count, 1) << c.name;
        EXPECT_EQ(device(0).name, "Caf\xE9 \x80") << c.name;                     // held in Windows-1252
        EXPECT_EQ(state.tree.devices[0].caption, "Caf\u00e9 \u20ac") << c.name;  // shown in UTF-8
        EXPECT_EQ(state.checksum, expected) << c.name;
        // The missing base file is named in UTF-8 in the message, although it is stored in the
        // code page.
        EXPECT_EQ(ui.messages, (std::vector<RecordedMessage>{Error("Device file Files\\\u00c9 error ! (missing)")})) << c.name;
    }
    // ISO-8859-1 has no euro sign: byte 0x80 is a control character there, '?' in the code page.
    writeCatalogue("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><Veltro><page0>\xE9\x80</page0></Veltro>");
    ASSERT_EQ(load(), "");
    // The unmappable character is fed as '?' and loading goes on without an error.
    EXPECT_EQ(state.checksum, Fed({"\xE9?"}));
}

TEST_F(CatalogueLoadTest, LocalNamesAndLetterCaseOfFiles) {
    writeHex("DEV.Hex", 7);
    // The folder and file differ in letter case from the catalogue's names, yet both are found.
    // The lookup ignores case, while the stored names keep the catalogue's spelling.
    fs::rename("Files", "files");
    // Elements are matched by local name, so a namespace prefix on every element is accepted.
    writeCatalogue(
        "<v:Veltro xmlns:v=\"urn:x\"><v:device><v:name>N</v:name><v:code>1</v:code>"
        "<v:file>dev.hex</v:file><v:image>1</v:image></v:device><v:page0>Dev.HEX</v:page0></v:Veltro>");
    ASSERT_EQ(load(), "");
    EXPECT_TRUE(ui.messages.empty()) << ::testing::PrintToString(ui.texts());
    ASSERT_EQ(state.catalogue.count, 1);
    EXPECT_EQ(device(0).files[0], "Files\\dev.hex");  // records and messages keep the catalogue's form
    EXPECT_EQ(state.catalogue.baseImageFile, "Files\\Dev.HEX");
}

TEST_F(CatalogueLoadTest, DevicesAndFilesBeyondTheLimitsAreRefused) {
    writeHex("a.hex", 1);
    std::string devices;
    // Builds kMaxDevices + 1 devices after an eight-file device. The 36th device exceeds the limit
    // of 35.
    for (int i = 1; i <= kMaxDevices + 1; ++i) devices += Device("D" + std::to_string(i), "1", {"a.hex"}, "1");
    std::string eight = "<device><name>Eight</name><code>1</code>";
    for (int i = 0; i < 8; ++i) eight += "<file>a.hex</file>";
    eight += "<image>1</image></device>";
    writeCatalogue(Catalogue(eight + devices + "<port><baud>4800</baud></port>"));
    ASSERT_EQ(load(), "");
    // A device with more than seven files is refused without using up a place, so D1 to D35 are
    // taken and only D36 is refused.
    EXPECT_EQ(ui.messages, (std::vector<RecordedMessage>{
                               Error("Device Eight has more than 7 files and is not taken !"),
                               Error("Device D36 is not taken: the catalogue holds at most 35 devices !")}));
    EXPECT_EQ(state.catalogue.count, kMaxDevices);
    EXPECT_EQ(state.tree.devices.size(), static_cast<std::size_t>(kMaxDevices));
    EXPECT_EQ(device(kMaxDevices - 1).name, "D35");
    // The port after the refused devices still applies, so exceeding a limit does not stop
    // loading.
    EXPECT_EQ(state.link.baud, 4800);  // loading went on
    std::vector<std::string> fed{"Eight", "1"};
    fed.insert(fed.end(), 8, "a.hex");
    fed.push_back("1");
    // Refused devices still feed all their texts to the checksum.
    for (int i = 1; i <= kMaxDevices + 1; ++i) fed.insert(fed.end(), {"D" + std::to_string(i), "1", "a.hex", "1"});
    fed.push_back("4800");
    EXPECT_EQ(state.checksum, Fed(fed));
}

// However many devices stand past the 35th, one message tells them, and their files are
// not looked at; every device keeps its place in the list, taken or not.
TEST_F(CatalogueLoadTest, DevicesPastAFullCatalogueAreToldOnceWithTheirCount) {
    writeHex("a.hex", 1);
    // The first device names a missing file, so it is dropped but still holds position 1 in the
    // list.
    std::string devices = Device("Lost", "1", {"lost.hex"}, "1");
    for (int i = 1; i <= kMaxDevices + 1000; ++i) {
        // Past the 35th, files that do not exist: they must not be looked at.
        devices += Device("D" + std::to_string(i), "1", {i <= kMaxDevices ? "a.hex" : "gone.hex"}, "1");
    }
    writeCatalogue(Catalogue(devices + "<port><baud>4800</baud></port>"));
    ASSERT_EQ(load(), "");
    EXPECT_EQ(ui.messages, (std::vector<RecordedMessage>{
                               Error("Device file Files\\lost.hex error ! (missing)"),
                               Error("1000 devices, from D36 (position 37) on, are not taken: the catalogue holds "
                                     "at most 35 devices !")}));
    EXPECT_EQ(state.catalogue.count, kMaxDevices);
    EXPECT_EQ(state.link.baud, 4800);
    // Every device is listed: one dropped, 35 taken and 1000 refused, which makes 1036.
    ASSERT_EQ(state.listed.size(), static_cast<std::size_t>(kMaxDevices + 1001));
    EXPECT_EQ(state.listed[0].name, "Lost");
    EXPECT_EQ(state.listed[0].device, nullptr);
    EXPECT_EQ(DropReason(state.listed[0]), "Device file Files\\lost.hex error ! (missing)");
    // Listed entries of taken devices point at the catalogue's records; the dropped one has no
    // record.
    EXPECT_EQ(state.listed[1].device, &device(0));
    EXPECT_EQ(state.listed[35].device, &device(34));
    EXPECT_EQ(state.listed[36].drop, DeviceDrop::CatalogueFull);
    EXPECT_EQ(DropReason(state.listed[36]), "the catalogue holds at most 35 devices");
}

TEST_F(CatalogueLoadTest, AFileThatCannotBeReadSaysWhy) {
    writeHex("a.hex", 1);
    fs::create_directory("Files/folder.hex");
    ::mkfifo("Files/pipe.hex", 0600);
    // A symlink whose target does not exist is reported as missing.
    fs::create_symlink("nowhere.hex", "Files/dangling.hex");
    writeCatalogue(Catalogue("<page0>folder.hex</page0>" + Device("F", "1", {"a.hex", "pipe.hex"}, "1") +
                             Device("G", "2", {"dangling.hex"}, "1") + Device("A", "3", {"a.hex"}, "1")));
    ASSERT_EQ(load(), "");
    EXPECT_EQ(ui.texts(), (std::vector<std::string>{"Device file Files\\folder.hex error ! (a folder)",
                                                    "Device file Files\\pipe.hex error ! (not a regular file)",
                                                    "Device file Files\\dangling.hex error ! (missing)"}));
    // F fails on its pipe and G on its dangling link, so only A is taken. The base-file error does
    // not drop any device.
    EXPECT_EQ(state.catalogue.count, 1);
}

TEST_F(CatalogueLoadTest, ACatalogueThatIsNoFileOrHasNoMarkForItsWideEncodingIsNamedSo) {
    fs::remove("Device/devices.xml");
    ::mkfifo("Device/devices.xml", 0600);
    EXPECT_NE(load().find("Cannot open the catalogue Device\\devices.xml: not a regular file"), std::string::npos);
    fs::remove("Device/devices.xml");

    std::string utf16le, utf16be;
    // Widens each ASCII character with a zero byte, either after it (UTF-16LE) or before it
    // (UTF-16BE), and adds no byte-order mark.
    for (char c : std::string("<Veltro><page0>a</page0></Veltro>")) {
        utf16le += std::string{c, '\0'};
        utf16be += std::string{'\0', c};
    }
    const struct {
        std::string bytes;
        std::string error;
    } cases[] = {
        {utf16le, "Device\\devices.xml: the document looks like UTF-16LE (a zero byte beside each ASCII character) "
                  "but has no byte-order mark or XML declaration to say so"},
        {utf16be, "the document looks like UTF-16BE"},
        {std::string("<Veltro>\n<page0>a\0</page0></Veltro>", 35), "Device\\devices.xml line 2: byte 0x00"},
    };
    for (const auto& c : cases) {
        writeCatalogue(c.bytes);
        const std::string error = load();
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

TEST_F(CatalogueLoadTest, ServicePassword) {
    struct Case {
        std::string element;
        bool serviceMode;
        std::vector<RecordedMessage> messages;
    } cases[] = {
        {"<password>QM-RHOW-TKLN-ZPV</password>", true, {{MessageKind::Information, "Password Correct!"}}},
        {"<password>qm-rhow-tkln-zpv</password>", false, {Error("Wrong Password !")}},
        {"<password>QM-RHOW-TKLN-ZPV </password>", false, {Error("Wrong Password !")}},
        {"<password></password>", false, {}},
        {"", false, {}},
    };
    for (const auto& c : cases) {
        ui.messages.clear();
        // State is replaced for each case, so service mode from an earlier case cannot carry over.
        state = CatalogueState{};
        writeCatalogue(Catalogue(c.element));
        ASSERT_EQ(load(), "") << c.element;
        EXPECT_EQ(state.serviceMode, c.serviceMode) << c.element;
        EXPECT_EQ(ui.messages, c.messages) << c.element;
    }
}

TEST_F(CatalogueLoadTest, WithoutAHookThePasswordIsReadButNotJudged) {
    writeCatalogue(Catalogue("<password>QM-RHOW-TKLN-ZPV</password>"));
    // Without a hook the password is stored but never judged, so no message appears and the mode
    // stays off.
    hooks.checkServicePassword = nullptr;
    ASSERT_EQ(load(), "");
    EXPECT_EQ(state.password, "QM-RHOW-TKLN-ZPV");
    EXPECT_FALSE(state.serviceMode);
    EXPECT_TRUE(ui.messages.empty()) << ::testing::PrintToString(ui.texts());
}

TEST_F(CatalogueLoadTest, ThePasswordIsJudgedAfterTheLastElementAndBeforeTheVersions) {
    writeHex("a.hex", 0x42);
    writeHex("b.hex", 0x43);
    writeCatalogue(Catalogue("<password>pw</password>" + kAddresses + Device("A", "1", {"a.hex"}, "1") +
                             Device("B", "2", {"b.hex"}, "1") + "<CRC>X</CRC>"));
    std::vector<std::string> seen;
    // The hook records the state it sees, then shows an error so its place among the messages can
    // be checked.
    hooks.checkServicePassword = [&](CatalogueState& s) {
        seen.push_back(s.password + " " + s.storedChecksum + " " + std::to_string(s.catalogue.count) + " " +
                       std::to_string(s.catalogue.devices[0].version) + " " + (s.tree.expanded ? "expanded" : ""));
        ui.showError("hook");
    };
    ASSERT_EQ(load(), "");
    // The hook sees the password, the stored CRC, both devices and the expanded tree, but the
    // first device's version is still 0. It runs after the elements are read and before the
    // versions are computed.
    EXPECT_EQ(seen, (std::vector<std::string>{"pw X 2 0 expanded"}));
    // The hook's message comes before the versions message.
    EXPECT_EQ(ui.texts(), (std::vector<std::string>{"hook", "Device files have different versions !"}));
    // The version is filled in after the hook has run.
    EXPECT_EQ(device(0).version, 0x42);
}

TEST_F(CatalogueLoadTest, UnreadableDeviceFileStopsAtTheVersions) {
    // The second line is a malformed record, and the file is read up to it because no earlier
    // record covers the version address.
    writeFile("Files/bad.hex", ":0100000001FE\r\n:01 00\r\n:00000001FF\r\n");
    writeCatalogue(Catalogue(kAddresses + Device("A", "1", {"bad.hex"}, "1")));
    std::string error = load();
    // A HEX error names the file with forward slashes and its line, unlike the catalogue's
    // backslash paths.
    EXPECT_NE(error.find("Files/bad.hex line 2"), std::string::npos) << error;
    EXPECT_FALSE(state.loaded);
    EXPECT_FALSE(state.versionsConsistent);
    // The hook ran once before the version step failed, yet the load still counts as failed.
    EXPECT_EQ(passwordChecks, 1);
}

TEST_F(CatalogueLoadTest, HexErrorsInFilesOutsideTheLookupDoNotMatter) {
    // The scan stops at the covering record; junk after it is never parsed.
    writeFile("Files/a.hex", ":0201000007FFF7\r\njunk\r\n");
    writeCatalogue(Catalogue(kAddresses + Device("A", "1", {"a.hex"}, "1")));
    ASSERT_EQ(load(), "");
    // The version comes from the record that covers the version address.
    EXPECT_EQ(device(0).version, 7);
}

TEST_F(CatalogueLoadTest, FromBufferLoadsLikeTheFile) {
    writeHex("a.hex", 1);
    const std::string xml = Catalogue(Device("A", "1", {"a.hex"}, "1") + "<page0>zz</page0>");
    // The buffer is parsed like a file. Its name is used only in messages.
    LoadCatalogueFromBuffer(state, hooks, xml, "memory.xml");
    EXPECT_TRUE(state.loaded);
    EXPECT_EQ(state.catalogue.count, 1);
    EXPECT_EQ(state.checksum, Fed({"A", "1", "a.hex", "1", "zz"}));
    try {
        LoadCatalogueFromBuffer(state, hooks, "<Veltro>\n<", "memory.xml");
        FAIL();
    } catch (const CatalogueError& e) {
        EXPECT_NE(std::string(e.what()).find("memory.xml line 2"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace crvu
