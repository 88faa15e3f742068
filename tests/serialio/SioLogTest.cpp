// The dispatch log and the trace: their rings, and the files they write, compared exactly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "serial/SioLog.h"

namespace {

using namespace sio;
namespace fs = std::filesystem;

using crvu::test::TempDir;

// Reads the whole file in binary mode, so the CRLF line ends are compared exactly as written. A
// file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Ends every line with CRLF, the last one too, so Lines({"a", ""}) is "a\r\n\r\n". An empty string
// becomes a blank line.
std::string Lines(std::initializer_list<std::string> lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\r\n";
    return text;
}

// Gives a fixed header so the written files can be compared byte for byte. tm_mon counts from 0
// and tm_year from 1900, so 2 and 124 come out as "03" and "24" in kHeader's "07/03/24".
TSioLogHeaderInfo FixedHeader() {
    TSioLogHeaderInfo info;
    info.compiler = "GCC 12.2.0";
    info.operatingSystem = "Linux 6.1 #1 SMP";
    info.localTime.tm_mday = 7;
    info.localTime.tm_mon = 2;     // March
    info.localTime.tm_year = 124;  // 2024
    info.localTime.tm_hour = 9;
    info.localTime.tm_min = 5;
    info.localTime.tm_sec = 3;
    return info;
}

// The header block that a dump writes with FixedHeader and device "COM3": the version, compiler,
// system and device lines, the date as dd/mm/yy and hh:mm:ss, then the column headings and rules.
// Every expected file below starts with it.
const std::string kHeader = Lines({
    "SIO v1.00",
    "Compiler : GCC 12.2.0",
    "Operating System : Linux 6.1 #1 SMP",
    "Device: COM3",
    "Date/time: 07/03/24, 09:05:03",
    "Time      Type      SubType       Data      OtherData",
    "--------  --------  ------------  --------  ---------",
});

// Formats one entry on its own, without a ring or a file, so the layout can be checked directly.
// The payload goes in as a span over the string's bytes, so embedded NULs are kept.
std::string Entry(TDispatchType type, TDispatchSubType sub, std::uint32_t time, std::uint32_t data,
                  const std::string& payload, bool inHex = false, bool allHex = false) {
    TDispatchRecord header;
    header.EntryType = type;
    header.EntrySubType = sub;
    header.EntryTime = time;
    header.EntryData = data;
    // The length is taken from the same string as the span, so the header and the bytes agree.
    header.PayloadLength = static_cast<std::uint32_t>(payload.size());
    return FormatDispatchEntry(
        header, {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}, inHex, allHex);
}

// Each TSioLog gets the fixed header and the device name before any test writes, so every written
// file starts with kHeader. Files go under dir.
class DispatchLogFile : public testing::Test {
protected:
    DispatchLogFile() {
        log.SetHeaderSource(FixedHeader);
        log.SetDeviceName("COM3");
    }
    // Passes the payload's pointer and length. The default empty payload logs an entry of length
    // 0.
    void Add(TDispatchType type, TDispatchSubType sub, std::uint32_t time, std::uint32_t data,
             const std::string& payload = {}) {
        log.AddDispatchEntry(type, sub, time, data, payload.data(),
                             static_cast<std::uint32_t>(payload.size()));
    }
    TSioLog log;
    TempDir dir;
};

TEST_F(DispatchLogFile, AnExchangeWrittenOut) {
    // A 50000-byte ring is far larger than these nine entries, so none of them is dropped.
    log.InitDispatchLogging(50000);
    Add(dtTriggerAlloc, dstDataTrigger, 0, 8, "OK");
    // A status-trigger payload byte is shown as a text: 3 as "(Output buffer free)" and, below, 5
    // as "(Output sent)".
    Add(dtTriggerAlloc, dstStatusTrigger, 1, 26, std::string(1, '\x03'));
    // The bytes 0x36 0 0 0 come out as "6[0][0][0]": a printable byte as itself, the others in
    // decimal inside brackets.
    Add(dtTriggerDataChange, dstTimerTrigger, 2, 9, std::string("\x36\0\0\0", 4));
    Add(dtDispatch, dstWriteCom, 1234, 4, "AT \r");
    Add(dtDispatch, dstReadCom, 1300, 3, "OK\r");
    // With no payload, the line ends right after the two spaces that follow the data column.
    Add(dtTrigger, dstData, 1301, 8);
    Add(dtTriggerDataChange, dstTimerTrigger, 1302, 9, "Deactivated");
    // The time is shown divided by 1000 with three decimals, and the whole part is padded to four
    // digits. So 12345678 needs five digits and shifts every later column one place right.
    Add(dtTriggerDispose, dstStatusTrigger, 12345678, 26, std::string(1, '\x05'));
    // dtUser leaves the subtype column blank.
    Add(dtUser, dstNone, 12345679, 0, "done");

    // A successful dump returns 0.
    ASSERT_EQ(log.DumpDispatchLog(dir / "SIO.LOG", false, false), 0);
    EXPECT_EQ(ReadFile(dir / "SIO.LOG"),
              kHeader + Lines({
                  "0000.000  TrigAllc  Data          00000008  OK",
                  "0000.001  TrigAllc  Status        0000001A  (Output buffer free)",
                  "0000.002  TrDatChg  Timer         00000009  6[0][0][0]",
                  "0001.234  Dispatch  WriteCom      00000004  AT [13]",
                  "0001.300  Dispatch  ReadCom       00000003  OK[13]",
                  "0001.301  Trigger   Data          00000008  ",
                  "0001.302  TrDatChg  Timer         00000009  Deactivated",
                  "12345.678  TrigDisp  Status        0000001A  (Output sent)",
                  "12345.679  User                    00000000  done",
              }));
    // The dump frees the ring and switches logging off.
    EXPECT_FALSE(log.DispatchLog().Exists());  // written out and freed
    EXPECT_FALSE(log.LoggingOn());
}

TEST(DispatchLogFormat, PayloadItems) {
    struct Case {
        TDispatchType type;
        std::string payload;
        bool inHex, allHex;
        std::string shown;
    };
    // By default a control byte is shown in decimal, e.g. "\r" as "[13]", 0x7F as "[127]" and 0xFF
    // as "[255]", while a space stays as it is. inHex shows such bytes in hex and also brackets
    // the space ("[20]"). allHex brackets every byte, except in dtUser payloads.
    const Case cases[] = {
        {dtDispatch, "AT \r", false, false, "AT [13]"},
        {dtDispatch, "AT \r", true, false, "AT[20][0D]"},
        {dtDispatch, "AT \r", false, true, "[41][54][20][0D]"},
        {dtUser, "AT \r", false, true, "AT \r"},  // all hex shows user text as it is
        {dtDispatch, std::string("~\x7f\x00\x09\x63\xff", 6), false, false, "~[127][0][9]c[255]"},
        {dtDispatch, std::string("~\x7f\x00\x09\x63\xff", 6), true, false, "~[7F][00][09]c[FF]"},
    };
    for (const Case& c : cases) {
        std::string line = Entry(c.type, dstWriteCom, 0, 0, c.payload, c.inHex, c.allHex);
        // 44 is the width of the fixed columns: time 8+2, type 8+2, subtype 12+2 and data 8+2.
        // What is left is the payload and CRLF.
        EXPECT_EQ(line.substr(44), c.shown + "\r\n") << c.shown;
    }
}

TEST(DispatchLogFormat, TimeColumn) {
    // 1234 is shown as "0001.234". The data column is eight hex digits.
    EXPECT_EQ(Entry(dtTrigger, dstAvail, 1234, 2, ""), "0001.234  Trigger   Avail         00000002  \r\n");
    EXPECT_EQ(Entry(dtTrigger, dstAvail, 0, 0, "").substr(0, 10), "0000.000  ");
    // eight digits: one character wider
    std::string wide = Entry(dtTrigger, dstAvail, 12345678, 0xABCDEF01, "");
    // The data is written in uppercase hex, eight digits, with no prefix.
    EXPECT_EQ(wide, "12345.678  Trigger   Avail         ABCDEF01  \r\n");
    // The five-digit time makes the fixed columns 45 wide, followed only by CRLF.
    EXPECT_EQ(wide.size(), 45u + 2u);
}

TEST(DispatchLogFormat, LongPayloadsContinueUnderTheFirstPayloadColumn) {
    // Continuation lines start with 44 blanks, so their items line up under the first payload
    // column.
    const std::string blanks(44, ' ');
    struct Case {
        std::string payload;
        std::vector<std::string> items;  // as shown on the first and any continuation line
    };
    // The first line holds at most 33 payload columns, 77 characters in all, and an item is never
    // split. "[13]" after 29 x ends at column 33 and fits; after 30 x it would need 34, so it
    // moves down. A 67-byte payload takes 33 + 33 + 1.
    const Case cases[] = {
        {std::string(40, 'x'), {std::string(33, 'x'), std::string(7, 'x')}},
        {std::string(33, 'x'), {std::string(33, 'x')}},
        {std::string(29, 'x') + "\r", {std::string(29, 'x') + "[13]"}},       // ends in column 78
        {std::string(30, 'x') + "\r", {std::string(30, 'x'), "[13]"}},        // would pass it
        {std::string(33, 'x') + std::string(34, 'y'), {std::string(33, 'x'), std::string(33, 'y'), "y"}},
    };
    for (const Case& c : cases) {
        std::string line = Entry(dtDispatch, dstReadCom, 1, 0, c.payload);
        // Only the first line carries the time, type, subtype and data columns.
        std::string expected = "0000.001  Dispatch  ReadCom       00000000  " + c.items[0] + "\r\n";
        for (std::size_t i = 1; i < c.items.size(); ++i) expected += blanks + c.items[i] + "\r\n";
        EXPECT_EQ(line, expected) << c.payload;
    }
}

TEST(DispatchLogFormat, TypeAndSubtypeTexts) {
    EXPECT_STREQ(DispatchTypeText(dtNone), "No event");
    EXPECT_STREQ(DispatchTypeText(dtTriggerHandlerDispose), "TrgHdDsp");
    EXPECT_STREQ(DispatchTypeText(dtScript), "Script");
    // A type number past the known ones gives an empty text, not a null pointer.
    EXPECT_STREQ(DispatchTypeText(21), "");
    EXPECT_STREQ(DispatchSubTypeText(dstNone), "");
    EXPECT_STREQ(DispatchSubTypeText(dstModemStatus), "Modem status");
    EXPECT_STREQ(DispatchSubTypeText(dstEventHandler), "Method");
    // A subtype can also be looked up by its plain number.
    EXPECT_STREQ(DispatchSubTypeText(29), "Sent Term");
    EXPECT_STREQ(DispatchSubTypeText(251), "");
    // an unknown status kind shows nothing; a modem-status payload names the lines set
    TDispatchRecord status;
    status.EntryType = dtTriggerAlloc;
    status.EntrySubType = dstStatusTrigger;
    const std::uint8_t kind = 9;
    EXPECT_EQ(FormatDispatchEntry(status, {&kind, 1}, false, false).substr(44), "\r\n");
    TDispatchRecord modem;
    modem.EntryType = dtDispatch;
    modem.EntrySubType = dstModemStatus;
    modem.EntryData = 0x31;  // DCTS, CTS, DSR
    // The payload byte still shows as "[9]". The names in parentheses come from the bits of
    // EntryData, not from the payload.
    EXPECT_EQ(FormatDispatchEntry(modem, {&kind, 1}, false, false).substr(44), "[9] (DCTS CTS DSR)\r\n");
}

TEST(DispatchLogRing, KeepsTheNewestWholeEntries) {
    // 37-byte entries do not divide the ring: headers and payloads split at its end
    TSioDispatchLog log;
    // Each entry takes a 16-byte header plus 21 payload bytes, 37 in all. 50000 / 37 = 1351
    // entries fit, with 13 bytes left over.
    log.Init(50000);
    const int kEntries = 3000;
    for (int i = 0; i < kEntries; ++i) {
        std::string payload(21, static_cast<char>('a' + i % 26));
        log.Add(dtDispatch, dstReadCom, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i),
                payload.data(), static_cast<std::uint32_t>(payload.size()));
        // After every add the used bytes stay within the capacity: old entries are dropped whole
        // to make room.
        ASSERT_LE(log.Capacity() - log.Free(), 50000u);
    }
    TDispatchRecord header;
    std::span<const std::uint8_t> payload;
    std::vector<std::uint32_t> kept;
    // PopLastDLEntry hands out entries oldest first, until the ring is empty: kept ends with the
    // newest, and each value is one more than the one before.
    while (log.PopLastDLEntry(header, payload)) {
        ASSERT_EQ(payload.size(), 21u);
        // The last byte carries the entry's letter, so a payload split at the ring's end must be
        // read back from the right place.
        EXPECT_EQ(payload[20], 'a' + header.EntryData % 26);
        kept.push_back(header.EntryData);
    }
    // 1351 whole entries are left.
    ASSERT_EQ(kept.size(), 50000u / 37u);
    EXPECT_EQ(kept.back(), static_cast<std::uint32_t>(kEntries - 1));
    for (std::size_t i = 1; i < kept.size(); ++i) EXPECT_EQ(kept[i], kept[i - 1] + 1);
    // Popping every entry gives the whole ring back.
    EXPECT_EQ(log.Free(), 50000u);
}

TEST(DispatchLogRing, EntrySizesAtTheLimits) {
    TSioDispatchLog log;
    log.Init(100);
    std::string payload(84, 'p');
    // 16 header bytes + 1 payload byte = 17 used.
    log.Add(dtUser, dstNone, 0, 1, "a", 1);
    log.Add(dtUser, dstNone, 0, 2, payload.data(), 85);  // 16 + 85 > 100: dropped
    EXPECT_EQ(log.Free(), 100u - 17u);
    // 16 + 84 = 100 fills the ring exactly, so the first entry is dropped to make room.
    log.Add(dtUser, dstNone, 0, 3, payload.data(), 84);   // exactly the ring: alone in it
    EXPECT_EQ(log.Free(), 0u);
    TDispatchRecord header;
    std::span<const std::uint8_t> got;
    ASSERT_TRUE(log.PopLastDLEntry(header, got));
    EXPECT_EQ(header.EntryData, 3u);
    EXPECT_EQ(std::string(got.begin(), got.end()), payload);
    // Only the entry that fills the ring was left.
    EXPECT_FALSE(log.PopLastDLEntry(header, got));
}

TEST_F(DispatchLogFile, DumpBeginsWithTheOldestKeptEntry) {
    log.InitDispatchLogging(100);
    // Each entry is 16 + 20 = 36 bytes; two take 72 of the 100.
    Add(dtDispatch, dstReadCom, 1000, 1, std::string(20, '1'));
    Add(dtDispatch, dstReadCom, 2000, 2, std::string(20, '2'));
    Add(dtDispatch, dstReadCom, 3000, 3, std::string(20, '3'));  // 3 × 36 > 100: the first goes
    // The dump starts at the oldest entry still kept, wherever it lies in the ring.
    ASSERT_EQ(log.DumpDispatchLog(dir / "SIO.LOG", false, false), 0);
    EXPECT_EQ(ReadFile(dir / "SIO.LOG"),
              kHeader + Lines({
                  "0002.000  Dispatch  ReadCom       00000002  " + std::string(20, '2'),
                  "0003.000  Dispatch  ReadCom       00000003  " + std::string(20, '3'),
              }));
}

TEST_F(DispatchLogFile, RecordingStates) {
    Add(dtUser, dstNone, 0, 0, "before init");  // no ring: nothing
    // Starting without a ring leaves logging off.
    log.StartDispatchLogging();
    EXPECT_FALSE(log.LoggingOn());

    // Init creates the ring and switches logging on.
    log.InitDispatchLogging(1000);
    EXPECT_TRUE(log.LoggingOn());
    Add(dtUser, dstNone, 0, 1, "one");
    log.StopDispatchLogging();
    // While logging is stopped, this entry is not stored.
    Add(dtUser, dstNone, 0, 2, "paused");
    log.StartDispatchLogging();
    Add(dtUser, dstNone, 0, 3, "three");
    // Only "one" (16 + 3) and "three" (16 + 5) were stored.
    EXPECT_EQ(log.DispatchLog().Free(), 1000u - 16u - 3u - 16u - 5u);

    log.StopDispatchLogging();
    log.InitDispatchLogging(50);  // an existing log is only emptied, its size and state kept
    EXPECT_EQ(log.DispatchLog().Capacity(), 1000u);
    EXPECT_EQ(log.DispatchLog().Free(), 1000u);
    EXPECT_FALSE(log.LoggingOn());

    // Abort frees the ring without writing anything.
    log.AbortDispatchLogging();
    EXPECT_FALSE(log.DispatchLog().Exists());
    // With no ring, the dump returns 0 and creates no file.
    EXPECT_EQ(log.DumpDispatchLog(dir / "SIO.LOG", false, false), 0);  // nothing: no file
    EXPECT_FALSE(fs::exists(dir / "SIO.LOG"));
}

TEST_F(DispatchLogFile, AnEmptyLogWritesNoFileAndIsFreed) {
    log.InitDispatchLogging(1000);
    // An empty ring writes nothing but is still freed.
    EXPECT_EQ(log.DumpDispatchLog(dir / "SIO.LOG", false, false), 0);
    EXPECT_FALSE(fs::exists(dir / "SIO.LOG"));
    EXPECT_FALSE(log.DispatchLog().Exists());
}

TEST_F(DispatchLogFile, AFileThatCannotBeMadeKeepsTheEntries) {
    log.InitDispatchLogging(1000);
    Add(dtUser, dstNone, 5, 0, "kept");
    // A missing directory makes the dump return -ENOENT. Logging stops, but the ring keeps its
    // entries.
    EXPECT_EQ(log.DumpDispatchLog(dir / "missing/SIO.LOG", false, false), -ENOENT);
    EXPECT_FALSE(log.LoggingOn());
    EXPECT_TRUE(fs::is_empty(fs::path(dir / "")));  // no temporary file left behind

    // A second dump to a path that works writes the kept entry.
    ASSERT_EQ(log.DumpDispatchLog(dir / "SIO.LOG", false, false), 0);
    EXPECT_EQ(ReadFile(dir / "SIO.LOG"), kHeader + Lines({"0000.005  User                    00000000  kept"}));
}

TEST_F(DispatchLogFile, AppendCreatesAMissingFileAndKeepsAnExistingOne) {
    log.InitDispatchLogging(1000);
    Add(dtUser, dstNone, 1, 0, "first");
    // Appending to a missing file creates it, header included.
    ASSERT_EQ(log.AppendDispatchLog(dir / "SIO.LOG", false, false), 0);
    const std::string first = kHeader + Lines({"0000.001  User                    00000000  first"});
    EXPECT_EQ(ReadFile(dir / "SIO.LOG"), first);

    // The earlier append freed the ring, so this creates a new one.
    log.InitDispatchLogging(1000);
    Add(dtUser, dstNone, 2, 0, "second");
    // An append writes a whole new header block after the file's existing text, then the new
    // entries.
    ASSERT_EQ(log.AppendDispatchLog(dir / "SIO.LOG", false, false), 0);
    EXPECT_EQ(ReadFile(dir / "SIO.LOG"),
              first + kHeader + Lines({"0000.002  User                    00000000  second"}));

    log.InitDispatchLogging(1000);
    Add(dtUser, dstNone, 3, 0, "third");
    ASSERT_EQ(log.DumpDispatchLog(dir / "SIO.LOG", false, false), 0);  // a dump replaces it
    EXPECT_EQ(ReadFile(dir / "SIO.LOG"), kHeader + Lines({"0000.003  User                    00000000  third"}));
}

TEST(LogHeader, SystemTexts) {
    TSioLogHeaderInfo info = SystemLogHeaderInfo();
    // The compiler is named as GCC or Clang with a dotted version, and the system as "Linux
    // major.minor" followed by more text.
    EXPECT_THAT(info.compiler, testing::MatchesRegex("(GCC|Clang) [0-9]+\\..*"));
    EXPECT_THAT(info.operatingSystem, testing::MatchesRegex("Linux [0-9]+\\.[0-9]+ .+"));
    // tm_year counts from 1900, so more than 100 means a year after 2000.
    EXPECT_GT(info.localTime.tm_year, 100);
}

class TraceFile : public testing::Test {
protected:
    // Logs the bytes one by one, each with the same kind letter.
    void Add(char kind, const std::string& bytes) {
        for (char c : bytes) log.AddTraceEntry(kind, static_cast<std::uint8_t>(c));
    }
    TSioLog log;
    TempDir dir;
};

TEST_F(TraceFile, HeadingsForEachRunOfAKind) {
    // InitTracing returns 0 and switches tracing on.
    ASSERT_EQ(log.InitTracing(100), 0);
    EXPECT_TRUE(log.TracingOn());
    Add('R', "OK\r");
    Add('T', "D 12\r");
    // Kind 'X' gets the heading "Special-X: ".
    Add('X', "!");
    Add('R', "O");
    ASSERT_EQ(log.DumpTrace(dir / "SIO.TRC", false, false), 0);
    // Each run of one kind gets its heading line, then its bytes. A blank line comes before the
    // next heading, and the last run ends without one.
    EXPECT_EQ(ReadFile(dir / "SIO.TRC"), Lines({
                                             "Receive: ",
                                             "OK[13]",
                                             "",
                                             "Transmit: ",
                                             "D 12[13]",
                                             "",
                                             "Special-X: ",
                                             "!",
                                             "",
                                             "Receive: ",
                                             "O",
                                         }));
    // The dump frees the trace and switches tracing off.
    EXPECT_FALSE(log.Trace().Exists());
    EXPECT_FALSE(log.TracingOn());
}

TEST_F(TraceFile, LinesEndAtColumn78) {
    ASSERT_EQ(log.InitTracing(1000), 0);
    Add('T', std::string(80, 'a'));
    Add('R', std::string(20, '\x01'));  // 19 items of 4 columns fit, the 20th goes on
    // With the first flag set, control bytes appear in hex, 0x01 as "[01]", while the letters stay
    // as they are.
    ASSERT_EQ(log.DumpTrace(dir / "SIO.TRC", true, false), 0);
    // A line holds 78 characters: 80 'a' split as 78 + 2. Nineteen 4-column items take 76, and a
    // 20th would reach 80.
    EXPECT_EQ(ReadFile(dir / "SIO.TRC"), Lines({
                                             "Transmit: ",
                                             std::string(78, 'a'),
                                             "aa",
                                             "",
                                             "Receive: ",
                                             [] {
                                                 std::string s;
                                                 for (int i = 0; i < 19; ++i) s += "[01]";
                                                 return s;
                                             }(),
                                             "[01]",
                                         }));
}

TEST_F(TraceFile, AWrappedTraceStartsWithItsOldestEntry) {
    // A ring of only four bytes.
    ASSERT_EQ(log.InitTracing(4), 0);
    Add('T', "ab");
    Add('R', "cdef");  // the ring holds c d e f... and wraps over a b
    EXPECT_TRUE(log.Trace().TraceWrapped());
    // TraceIndex is where the next byte goes: six bytes into four slots leaves it at 6 mod 4 = 2.
    EXPECT_EQ(log.Trace().TraceIndex(), 2u);
    // The space overwrites c in slot 2, so in age order the ring holds d, e, f and the space.
    Add('T', " ");
    // The dump starts at the oldest byte, d. With both flags set, every byte is bracketed in hex,
    // printable ones too.
    ASSERT_EQ(log.DumpTrace(dir / "SIO.TRC", true, true), 0);
    EXPECT_EQ(ReadFile(dir / "SIO.TRC"), Lines({"Receive: ", "[64][65][66]", "", "Transmit: ", "[20]"}));
}

TEST_F(TraceFile, StatesAndLimits) {
    log.AddTraceEntry('T', 'x');  // no ring: nothing
    // With no trace, the dump returns 0 and writes no file.
    EXPECT_EQ(log.DumpTrace(dir / "SIO.TRC", false, false), 0);
    EXPECT_FALSE(fs::exists(dir / "SIO.TRC"));

    // Sizes of 0 or above 4000000 are refused with -1002 and create no ring; 4000000 itself is
    // accepted.
    EXPECT_EQ(log.InitTracing(4000001), -1002);
    EXPECT_EQ(log.InitTracing(0), -1002);
    EXPECT_FALSE(log.Trace().Exists());
    ASSERT_EQ(log.InitTracing(4000000), 0);

    log.StopTracing();
    log.AddTraceEntry('T', 'x');  // stored whenever the ring exists; the dispatcher checks the state
    // The byte was stored even though tracing was stopped.
    EXPECT_EQ(log.Trace().TraceIndex(), 1u);
    EXPECT_EQ(log.InitTracing(10), 0);  // an existing trace is emptied and switched on
    EXPECT_EQ(log.Trace().TraceIndex(), 0u);
    EXPECT_TRUE(log.TracingOn());

    EXPECT_EQ(log.DumpTrace(dir / "SIO.TRC", false, false), 0);  // empty: no file, freed
    EXPECT_FALSE(fs::exists(dir / "SIO.TRC"));
    EXPECT_FALSE(log.Trace().Exists());

    ASSERT_EQ(log.InitTracing(10), 0);
    log.AddTraceEntry('T', 'x');
    // A missing directory gives -ENOENT, as with the dispatch log.
    EXPECT_EQ(log.DumpTrace(dir / "no/SIO.TRC", false, false), -ENOENT);
    EXPECT_FALSE(log.Trace().Exists());  // a trace that cannot be written is freed
}

}  // namespace
