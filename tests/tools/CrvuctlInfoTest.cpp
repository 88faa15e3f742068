// crvuctl info, end to end: the built program in temporary working directories.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "tools/CrvuctlRunner.h"

namespace {

namespace fs = std::filesystem;

// The outcome, with stdout read as a JSON object for --json.
struct Outcome : crvu::test::CrvuctlOutcome {
    QJsonObject json() const { return QJsonDocument::fromJson(QByteArray::fromStdString(out)).object(); }
};

class CrvuctlInfo : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX of the template in place, which is why the writable
        // data() of a local string is passed and dir_ is only set afterwards. A null return fails
        // the fixture before any folder is made.
        std::string tmpl = (fs::temp_directory_path() / "crvu-ctl-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        // The working folder gets the two subfolders the program reads from: Device for the
        // catalogue and Files for device files. A test then only has to write files into them.
        fs::create_directories(dir_ / "work" / "Device");
        fs::create_directories(dir_ / "work" / "Files");
    }
    // remove_all takes away the whole temporary tree, including any FIFOs the tests made.
    void TearDown() override { fs::remove_all(dir_); }

    fs::path work() const { return dir_ / "work"; }

    void write(const std::string& relative, const std::string& content) const {
        // The stream is binary and truncating. CRLF in content stays as written, and a loop that
        // rewrites the catalogue replaces it instead of appending to it.
        std::ofstream(work() / relative, std::ios::binary | std::ios::trunc) << content;
    }
    // A device file whose byte at 0x0100 is version.
    void writeHex(const std::string& name, int version) const {
        char line[64];
        // An Intel HEX data record of one byte at address 0x0100, followed by its checksum, the
        // two's complement of the byte sum. For version 1 the bytes 01, 01, 00, 00, 01 sum to 3,
        // so the checksum is 0x100 - 3 = 0xFD, giving :0101000001FD. The end-of-file record
        // follows it.
        std::snprintf(line, sizeof line, ":01010000%02X%02X\r\n", version, (0x100 - 0x02 - version) & 0xFF);
        write("Files/" + name, std::string(line) + ":00000001FF\r\n");
    }

    // The work folder becomes the program's current directory. dir_ is the scratch folder that
    // receives its stdout and stderr files, kept apart from work as the runner requires. Each run
    // overwrites the previous outputs.
    Outcome run(std::vector<std::string> arguments) const {
        return {crvu::test::RunCrvuctl(work(), dir_, std::move(arguments))};
    }

    fs::path dir_;
};

// Catalogue opening shared by several tests. Its version address, 0100, matches the byte writeHex
// places at 0x0100, so a device built from writeHex(name, 2) reports version 2. It spans three
// lines, which fixes the line numbers in later error messages.
const std::string kHead =
    "<?xml version=\"1.0\"?>\n<Veltro>\n<addresses><table>1000</table><version>0100</version></addresses>\n";

TEST_F(CrvuctlInfo, TheDemoLoadsCleanly) {
    // SetUp's folders are removed first so that the work folder holds the demo tree and nothing
    // else.
    fs::remove_all(work());
    fs::copy(CRVU_SOURCE_DIR "/examples/demo", work(), fs::copy_options::recursive);
    Outcome text = run({"info"});
    EXPECT_EQ(text.exitCode, 0);
    EXPECT_EQ(text.err, "");
    EXPECT_NE(text.out.find("Versions consistent: yes"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("Checksum matches:    yes"), std::string::npos) << text.out;

    Outcome json = run({"info", "--json"});
    EXPECT_EQ(json.exitCode, 0);
    QJsonObject o = json.json();
    EXPECT_TRUE(o["loaded"].toBool());
    EXPECT_EQ(o["devices"].toArray().size(), 8);
    EXPECT_TRUE(o["checksumMatches"].toBool());
    EXPECT_TRUE(o["versionsConsistent"].toBool());
    EXPECT_FALSE(o["serviceMode"].toBool());
    // Outside service mode the computed checksum is left out of the JSON, while checksumMatches is
    // still given.
    EXPECT_FALSE(o.contains("checksum"));
    // Paths in the report are given with backslash separators.
    EXPECT_EQ(o["baseImage"].toString(), "Files\\base.hex");
    EXPECT_EQ(o["messages"].toArray().size(), 0);
}

TEST_F(CrvuctlInfo, MessagesGoToStandardErrorInOrder) {
    writeHex("a.hex", 1);
    writeHex("b.hex", 2);
    write("Device/devices.xml", kHead +
                                    "<page0>nobase.hex</page0>\n"
                                    "<device><name>A</name><code>1</code><file>a.hex</file><image>1</image></device>\n"
                                    "<device><name>X</name><code>2</code><file>a.hex</file></device>\n"
                                    "<device><name>B</name><code>3</code><file>b.hex</file><image>2</image></device>\n"
                                    "<password>guess</password>\n</Veltro>\n");
    // The order follows the catalogue. First comes the missing page0 base file, then X, the only
    // device without an image tag, then the wrong password. The version check comes last, since
    // a.hex holds 1 and b.hex holds 2.
    const std::string expected =
        "error: Device file Files\\nobase.hex error ! (missing)\n"
        "error: <device> tag error !\n"
        "error: Wrong Password !\n"
        "error: Device files have different versions !\n";
    Outcome text = run({"info"});
    // These faults are reported but do not stop loading, so the exit code stays 0.
    EXPECT_EQ(text.exitCode, 0);
    EXPECT_EQ(text.err, expected);

    Outcome json = run({"info", "--json"});
    EXPECT_EQ(json.exitCode, 0);
    // With --json the same lines still go to stderr. The messages array repeats them as kind and
    // text pairs, with the text lacking the "error: " prefix.
    EXPECT_EQ(json.err, expected);
    QJsonArray messages = json.json()["messages"].toArray();
    ASSERT_EQ(messages.size(), 4);
    EXPECT_EQ(messages[1].toObject()["kind"].toString(), "error");
    EXPECT_EQ(messages[1].toObject()["text"].toString(), "<device> tag error !");
    EXPECT_FALSE(json.json()["versionsConsistent"].toBool());
    QJsonArray devices = json.json()["devices"].toArray();
    // X is dropped, so only A and B remain, with B second.
    ASSERT_EQ(devices.size(), 2);
    EXPECT_EQ(devices[1].toObject()["version"].toInt(), 2);
}

// Every device keeps the position the catalogue gives it; those not taken show why,
// and the ones past a full catalogue are one line and one message.
TEST_F(CrvuctlInfo, DroppedDevicesAreShownAsSuch) {
    writeHex("a.hex", 1);
    ::mkfifo((work() / "Files/pipe.hex").c_str(), 0600);
    std::string xml = kHead + "<device><name>P</name><code>1</code><file>pipe.hex</file><image>1</image></device>\n";
    // P plus D1 to D37 make 38 entries. P at position 1 is refused, D1 to D35 fill the 35 places
    // at positions 2 to 36, and D36 and D37 at positions 37 and 38 are the 2 not taken.
    for (int i = 1; i <= 37; ++i)
        xml += "<device><name>D" + std::to_string(i) + "</name><code>2</code><file>a.hex</file><image>1</image></device>\n";
    write("Device/devices.xml", xml + "</Veltro>\n");
    const std::string messages =
        "error: Device file Files\\pipe.hex error ! (not a regular file)\n"
        "error: 2 devices, from D36 (position 37) on, are not taken: the catalogue holds at most 35 devices !\n";
    Outcome text = run({"info"});
    EXPECT_EQ(text.exitCode, 0);
    EXPECT_EQ(text.err, messages);
    // Text mode accounts for every position: the refused P with its reason, the taken devices as
    // rows, and the overflow as one range line, 37-38.
    EXPECT_NE(text.out.find("Devices:             35 of 38 listed\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("   1  P     not taken: Device file Files\\pipe.hex error ! (not a regular file)\n"),
              std::string::npos) << text.out;
    EXPECT_NE(text.out.find("   2  D1    2       1     0.1      Files/a.hex\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("37-38  2 devices not taken: the catalogue holds at most 35 devices\n"), std::string::npos)
        << text.out;

    Outcome json = run({"info", "--json"});
    EXPECT_EQ(json.err, messages);
    QJsonObject o = json.json();
    EXPECT_EQ(o["devices"].toArray().size(), 35);
    // In JSON the taken devices keep their catalogue positions, so the first entry is D1 at 2. P
    // goes to dropped, and the overflow goes to notTaken with its first position and count.
    EXPECT_EQ(o["devices"].toArray()[0].toObject()["position"].toInt(), 2);
    QJsonArray dropped = o["dropped"].toArray();
    ASSERT_EQ(dropped.size(), 1);
    EXPECT_EQ(dropped[0].toObject()["position"].toInt(), 1);
    EXPECT_EQ(dropped[0].toObject()["reason"].toString(), "Device file Files\\pipe.hex error ! (not a regular file)");
    EXPECT_EQ(o["notTaken"].toObject()["from"].toInt(), 37);
    EXPECT_EQ(o["notTaken"].toObject()["count"].toInt(), 2);
}

TEST_F(CrvuctlInfo, ACatalogueThatIsAPipeIsNotARegularFile) {
    ::mkfifo((work() / "Device/devices.xml").c_str(), 0600);
    Outcome text = run({"info"});
    EXPECT_EQ(text.exitCode, 1);
    EXPECT_EQ(text.err, "error: Cannot open the catalogue Device\\devices.xml: not a regular file\n");
}

TEST_F(CrvuctlInfo, ServiceModeShowsTheComputedChecksum) {
    // The only fed text is "abc": the worked checksum.
    write("Device/devices.xml",
          "<Veltro><page0>abc</page0><CRC>E23FA049</CRC><password>QM-RHOW-TKLN-ZPV</password></Veltro>");
    Outcome text = run({"info"});
    EXPECT_EQ(text.exitCode, 0);
    // page0 names a file that is absent from Files, which gives the first message. The accepted
    // password gives the info message and turns service mode on.
    EXPECT_EQ(text.err, "error: Device file Files\\abc error ! (missing)\ninfo: Password Correct!\n");
    EXPECT_NE(text.out.find("Service mode:        on\n"), std::string::npos) << text.out;
    // In service mode the computed checksum is printed. It equals the CRC tag, so checksumMatches
    // is true in JSON.
    EXPECT_NE(text.out.find("Checksum:            E23FA049\n"), std::string::npos) << text.out;

    QJsonObject o = run({"info", "--json"}).json();
    EXPECT_TRUE(o["serviceMode"].toBool());
    EXPECT_TRUE(o["checksumMatches"].toBool());
    EXPECT_EQ(o["checksum"].toString(), "E23FA049");
    EXPECT_EQ(o["messages"].toArray()[1].toObject()["kind"].toString(), "info");
}

TEST_F(CrvuctlInfo, LinkSettingsAsThePortGetsThem) {
    struct Case {
        std::string port;
        int baud;
        const char* parity;
        int stopBits;
        const char* line;
    } cases[] = {
        {"", 19200, "none", 1, "Link:                19200 baud, parity none, 1 stop bit\n"},
        {"<port><baud>9600</baud><parity>even</parity><stopbit>2</stopbit></port>", 9600, "even", 2,
         "Link:                9600 baud, parity even, 2 stop bits\n"},
        {"<port><parity>Odd</parity></port>", 19200, "none", 1, "parity none"},  // letter case counts
        {"<port><parity>odd</parity></port>", 19200, "odd", 1, "parity odd"},
    };
    // Each case rewrites the catalogue with only its port element. With none, the link falls back
    // to 19200 baud, parity none and 1 stop bit. "Odd" also falls back to none, because only the
    // lower-case word is taken. Two stop bits take the plural, and the last two cases match a
    // substring only.
    for (const auto& c : cases) {
        write("Device/devices.xml", "<Veltro>" + c.port + "</Veltro>");
        Outcome text = run({"info"});
        EXPECT_NE(text.out.find(c.line), std::string::npos) << text.out;
        QJsonObject link = run({"info", "--json"}).json()["link"].toObject();
        EXPECT_EQ(link["baud"].toInt(), c.baud) << c.port;
        EXPECT_EQ(link["parity"].toString(), c.parity) << c.port;
        EXPECT_EQ(link["stopBits"].toInt(), c.stopBits) << c.port;
    }
}

TEST_F(CrvuctlInfo, StoppedLoadingExitsOneAndSaysWhy) {
    writeHex("a.hex", 1);
    struct Case {
        std::optional<std::string> catalogue;
        std::string lastError;
        int devicesRead;
    } cases[] = {
        {std::nullopt,
         "error: No catalogue in the working folder " + fs::canonical(work()).string() +
             ": it must hold Device/devices.xml and the device files under Files/. Start the tool in that "
             "folder, or name it (crvu FOLDER, crvuctl -C FOLDER).\n",
         0},
        {kHead + "<device><name>A</name><code>1</code><file>a.hex</file><image>1</image></device>\n"
                 "<device><name>B</name><code>x1</code><file>a.hex</file><image>1</image></device>\n</Veltro>",
         "error: Device\\devices.xml line 5: <code> holds \"x1\", which is not a valid integer\n", 1},
        {"<Veltro>\n<page0>\n</Veltro>",
         "error: Device\\devices.xml line 3: not well-formed XML: Start-end tags mismatch\n", 0},
    };
    // The cases run in order on one work folder: the first removes the catalogue, and the next two
    // write it again.
    for (const auto& c : cases) {
        if (c.catalogue)
            write("Device/devices.xml", *c.catalogue);
        else
            fs::remove(work() / "Device/devices.xml");
        Outcome text = run({"info"});
        EXPECT_EQ(text.exitCode, 1);
        EXPECT_EQ(text.err, c.lastError);
        EXPECT_NE(text.out.find("(loading stopped early)"), std::string::npos) << text.out;
        EXPECT_EQ(text.out.find("Base image:"), std::string::npos) << text.out;  // nothing read: no zeros

        Outcome json = run({"info", "--json"});
        EXPECT_EQ(json.exitCode, 1);
        QJsonObject o = json.json();
        EXPECT_FALSE(o["loaded"].toBool());
        EXPECT_FALSE(o["versionsConsistent"].toBool());
        QJsonArray messages = o["messages"].toArray();
        ASSERT_FALSE(messages.isEmpty());
        // The last JSON message, with the prefix and newline added back, equals the last stderr
        // line expected in text mode.
        EXPECT_EQ("error: " + messages.last().toObject()["text"].toString().toStdString() + "\n", c.lastError);
        // What was read before the fault stays in the report.
        EXPECT_EQ(o["devices"].toArray().size(), c.devicesRead);
    }
}

TEST_F(CrvuctlInfo, TextsComeOutAsUtf8) {
    // The file name is written in UTF-8, while the catalogue below declares windows-1252 and
    // spells the same name with byte E9. The device only loads if the program decodes the
    // catalogue before looking for the file.
    writeHex("caf\u00e9.hex", 1);
    write("Device/devices.xml",
          "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\n<Veltro>"
          "<device><name>Disjoncteur \xE9lectronique \x80</name><code>1</code>"
          "<file>caf\xE9.hex</file><image>1</image></device></Veltro>");
    Outcome text = run({"info"});
    EXPECT_EQ(text.exitCode, 0);
    EXPECT_EQ(text.err, "");
    // In windows-1252, E9 is é and 80 is the euro sign; both must come out as UTF-8, in text and
    // in JSON.
    EXPECT_NE(text.out.find("Disjoncteur \u00e9lectronique \u20ac"), std::string::npos) << text.out;
    QJsonObject device = run({"info", "--json"}).json()["devices"].toArray()[0].toObject();
    EXPECT_EQ(device["name"].toString(), QString::fromUtf8("Disjoncteur \u00e9lectronique \u20ac"));
    EXPECT_EQ(device["files"].toArray()[0].toString(), QString::fromUtf8("Files\\caf\u00e9.hex"));
}

TEST_F(CrvuctlInfo, UsageErrorsExitTwo) {
    write("Device/devices.xml", "<Veltro/>");
    // Five usage errors: no command, an unknown command, a misspelt option, an extra argument and
    // an unknown top-level option. Each exits 2, prints nothing on stdout and points to --help on
    // stderr.
    for (std::vector<std::string> args :
         {std::vector<std::string>{}, {"nonsense"}, {"info", "--jsn"}, {"info", "extra"}, {"--frob"}}) {
        Outcome r = run(args);
        EXPECT_EQ(r.exitCode, 2) << ::testing::PrintToString(args);
        EXPECT_EQ(r.out, "") << ::testing::PrintToString(args);
        EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
    }
    // Help is not an error: it exits 0 and prints on stdout, both for the command and for the tool
    // as a whole.
    Outcome help = run({"info", "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("Usage: crvuctl info [options]"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("--json"), std::string::npos);
    Outcome top = run({"--help"});
    EXPECT_EQ(top.exitCode, 0);
    EXPECT_NE(top.out.find("info"), std::string::npos);
}

}  // namespace
