#include "image/ImageBuilder.h"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "catalogue/Checksum.h"
#include "catalogue/TextCodec.h"
#include "hex/HexFileManager.h"
#include "hex/TextLines.h"

namespace crvu {

namespace {

constexpr int kTableSlots = kMaxDeviceFiles;
constexpr int kFirstRecordEntries = 4;   // the first record always holds at least these
constexpr int kEntryBytes = 4;

std::string Hex2(int value) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned>(value) & 0xFFu);
    return buf;
}

// Entry k of the table: k and value as 16-bit little-endian words.
void AppendEntry(std::string& table, int k, std::int32_t value) {
    table += Hex2(k);
    table += "00";
    table += Hex2(value % 256);
    table += Hex2(value / 256);
}

// Where the table passes stand: device i, its file j, entry number k, and the bytes
// the first record holds beyond its first four entries.
struct TableCursor {
    int i = 0;
    int j = 0;
    int k = 0;
    int e = 0;
};

// One record's worth of entries. The pass ends at endAt entries, but only after a
// whole device or a free slot: a device's files are never split between records.
std::string TablePass(const Configuration& configuration, TableCursor& c, int endAt, bool countOffset) {
    std::string table;
    for (;;) {
        if (c.i < configuration.count) {
            const TDeviceDescriptor& device = *configuration.devices[c.i];
            for (; c.j < device.fileCount; ++c.j) {
                ++c.k;
                AppendEntry(table, c.k, device.code + c.j);
                if (countOffset && c.k > kFirstRecordEntries) c.e += kEntryBytes;
            }
            c.j = 0;
            ++c.i;
        } else {
            ++c.k;
            AppendEntry(table, c.k, kFreeSlotValue);
        }
        if (c.k >= endAt) return table;
    }
}

std::string Display(const std::string& cp1252) { return Cp1252ToUtf8(cp1252); }

// Refuses what no valid record can hold, before anything is read.
void CheckConfiguration(const Configuration& configuration) {
    if (configuration.count < 0 || configuration.count > kMaxDeviceFiles)
        throw ImageBuildError("The configuration holds " + std::to_string(configuration.count) +
                              " devices; the KV550/M takes at most " + std::to_string(kMaxDeviceFiles));
    int slots = 0;
    for (int i = 0; i < configuration.count; ++i) {
        const TDeviceDescriptor* device = configuration.devices[i];
        if (!device) throw ImageBuildError("Configuration entry " + std::to_string(i + 1) + " names no device");
        if (device->fileCount < 1 || device->fileCount > kMaxDeviceFiles)
            throw ImageBuildError("Device " + Display(device->name) + " has " +
                                  std::to_string(device->fileCount) + " files; a device has 1 to " +
                                  std::to_string(kMaxDeviceFiles));
        if (device->code < 0 || std::int64_t{device->code} + device->fileCount - 1 > 0xFFFF)
            throw ImageBuildError("Device " + Display(device->name) + " code " + std::to_string(device->code) +
                                  " does not fit in the address table");
        slots += device->fileCount;
    }
    if (slots > kTableSlots)
        throw ImageBuildError("The configuration uses " + std::to_string(slots) + " file slots; the KV550/M has " +
                              std::to_string(kTableSlots));
}

// A catalogue file to copy into the image: its path as the catalogue writes it (for
// messages) and as the file system knows it, and whether its last line is left out.
struct SourceFile {
    const char* what;  // "base image file", "device file"
    const std::string* catalogued;
    std::string resolved;
    bool dropsLastLine;
};

// "device file "Files\x.hex"", or "Device file ..." at the start of a message.
std::string Named(const SourceFile& file, bool capital = false) {
    std::string named = std::string(file.what) + " \"" + Display(*file.catalogued) + "\"";
    if (capital) named[0] = static_cast<char>(named[0] - 'a' + 'A');
    return named;
}

// Bytes the files will take, so that the image is allocated once: growing it file by
// file would copy it several times over.
std::size_t SizeHint(const std::vector<SourceFile>& files, FileAccess& access) {
    std::size_t total = 0;
    for (const SourceFile& f : files) total += access.sizeHint(f.resolved) + 2;  // + a line end that may be missing
    return total;
}

std::string RecordKind(std::string_view line) {
    const std::string fault = RecordFault(line);
    if (!fault.empty()) {
        std::string kind = "no Intel HEX record (" + fault + ")";
        if (line.find('\r') != std::string_view::npos) kind += "; its lines end in CR alone, which ends no line here";
        return kind;
    }
    const std::string type(line.substr(7, 2));
    return type == "00" ? "a data record" : "a record of type " + type;
}

// Every line that goes into the image must be a record the unit takes; the last line
// that is left out must be the end-of-file record, or data would be lost without a word.
// An empty last line keeps the treatment it always had: left out, or copied.
void CheckLines(const SourceFile& file, const TextLines& lines, std::size_t first, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
        const std::string_view line = lines[first + k];
        const bool last = k + 1 == count;
        if (last && line.empty()) return;
        if (last && file.dropsLastLine) {
            if (IsEndOfFileRecord(line)) return;
            throw ImageBuildError(Named(file, true) + ": its last line (line " + std::to_string(k + 1) +
                                  "), which the image leaves out, must be the end-of-file record, but it is " +
                                  RecordKind(line) + ": " + QuoteLine(line));
        }
        if (!IsRecord(line)) {
            throw ImageBuildError(Named(file, true) + " line " + std::to_string(k + 1) + " is not an Intel HEX record (" +
                                  RecordFault(line) + "): " + QuoteLine(line));
        }
    }
}

// Appends the lines of a catalogue file, checked, without its last line when it is left
// out. A file that cannot be read is named as the catalogue writes it.
void AppendSourceFile(const SourceFile& file, TextLines& lines, FileAccess& access) {
    const std::size_t first = lines.size();
    std::size_t added;
    try {
        added = access.appendLines(file.resolved, lines);
    } catch (const FileReadError& e) {
        throw ImageBuildError("Cannot read " + Named(file) + ": " + e.reason());
    }
    CheckLines(file, lines, first, added);
    if (file.dropsLastLine && added > 0) lines.pop_back();
}

}  // namespace

bool CatalogueAllowsBuild(const CatalogueState& state, UiServices& ui) {
    const bool checksumRight = ChecksumText(state.checksum) == state.storedChecksum;
    if (state.serviceMode || (checksumRight && state.versionsConsistent)) return true;
    if (!checksumRight) ui.showError("Device file CRC error !");
    if (!state.versionsConsistent) ui.showError("Device files have different versions !");
    return false;
}

TextLines AssembleConfigurationImage(const TVeltroDevices& catalogue, const Configuration& configuration,
                                     FileAccess& files) {
    CheckConfiguration(configuration);

    TableCursor cursor;
    const std::string first = TablePass(configuration, cursor, kFirstRecordEntries, true);
    const std::string second = TablePass(configuration, cursor, kTableSlots, false);
    const std::int64_t secondAddress = std::int64_t{catalogue.tableAddress} + 16 + cursor.e;
    if (catalogue.tableAddress < 0 || secondAddress > 0xFFFF) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "Address table address %X does not fit in a 16-bit record address",
                      static_cast<unsigned>(catalogue.tableAddress));
        throw ImageBuildError(buf);
    }

    // The base image's last line (its end-of-file record) goes; so does that of every
    // file of every device but the last.
    std::vector<SourceFile> sources{
        {"base image file", &catalogue.baseImageFile, files.resolve(catalogue.baseImageFile), true}};
    for (int i = 0; i < configuration.count; ++i) {
        const TDeviceDescriptor& device = *configuration.devices[i];
        const bool lastDevice = i == configuration.count - 1;
        for (int f = 0; f < device.fileCount; ++f)
            sources.push_back({"device file", &device.files[f], files.resolve(device.files[f]), !lastDevice});
    }
    constexpr std::size_t kRecordBytes = 64;  // room for any table or file-number record
    TextLines lines;
    lines.reserve(SizeHint(sources, files) + kRecordBytes * sources.size() + 2 * kRecordBytes);

    AppendSourceFile(sources[0], lines, files);

    std::vector<std::string> unusedStore;
    THex hex(unusedStore);
    lines.push_back(hex.MakeRecord(catalogue.tableAddress, 0, first));
    lines.push_back(hex.MakeRecord(static_cast<std::int32_t>(secondAddress), 0, second));

    for (std::size_t n = 1; n < sources.size(); ++n) {
        lines.push_back(hex.MakeRecord(kFileNumberAddress, 0, Hex2(static_cast<int>(n))));
        AppendSourceFile(sources[n], lines, files);
    }
    return lines;
}

std::optional<BuiltImage> BuildConfigurationImage(const CatalogueState& state, UiServices& ui, FileAccess& files) {
    if (!CatalogueAllowsBuild(state, ui)) return std::nullopt;
    BuiltImage image;
    image.lines = AssembleConfigurationImage(state.catalogue, state.configuration, files);
    image.showOutputPage = state.serviceMode;
    return image;
}

}  // namespace crvu
