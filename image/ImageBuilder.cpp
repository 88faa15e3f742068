#include "image/ImageBuilder.h"

#include <cstdint>
#include <cstdio>
#include <sys/stat.h>
#include <vector>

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
// messages) and as the file system knows it.
struct SourceFile {
    const char* what;
    const std::string* catalogued;
    std::string resolved;
};

// Bytes the files will take, so that the image is allocated once: growing it file by
// file would copy it several times over.
std::size_t SizeHint(const std::vector<SourceFile>& files) {
    std::size_t total = 0;
    for (const SourceFile& f : files) {
        struct stat st {};
        if (::stat(f.resolved.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            total += static_cast<std::size_t>(st.st_size) + 2;  // + a line end that may be missing
    }
    return total;
}

// Appends the lines of a catalogue file; returns how many. A file that cannot be read
// is named as the catalogue writes it.
std::size_t AppendSourceFile(const SourceFile& file, TextLines& lines) {
    try {
        return lines.appendFile(file.resolved);
    } catch (const FileReadError& e) {
        throw ImageBuildError("Cannot read " + std::string(file.what) + " \"" + Display(*file.catalogued) +
                              "\": " + e.reason());
    }
}

}  // namespace

bool CatalogueAllowsBuild(const CatalogueState& state, UiServices& ui) {
    const bool checksumRight = ChecksumText(state.checksum) == state.storedChecksum;
    if (state.serviceMode || (checksumRight && state.versionsConsistent)) return true;
    if (!checksumRight) ui.showError("Device file CRC error !");
    if (!state.versionsConsistent) ui.showError("Device files have different versions !");
    return false;
}

TextLines AssembleConfigurationImage(const TVeltroDevices& catalogue, const Configuration& configuration) {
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

    std::vector<SourceFile> sources{{"base image file", &catalogue.baseImageFile, ResolvePath(catalogue.baseImageFile)}};
    for (int i = 0; i < configuration.count; ++i) {
        const TDeviceDescriptor& device = *configuration.devices[i];
        for (int f = 0; f < device.fileCount; ++f)
            sources.push_back({"device file", &device.files[f], ResolvePath(device.files[f])});
    }
    constexpr std::size_t kRecordBytes = 64;  // room for any table or file-number record
    TextLines lines;
    lines.reserve(SizeHint(sources) + kRecordBytes * sources.size() + 2 * kRecordBytes);

    // The base image's last line (its end-of-file record) goes, whatever it holds.
    if (AppendSourceFile(sources[0], lines) > 0) lines.pop_back();

    std::vector<std::string> unusedStore;
    THex hex(unusedStore);
    lines.push_back(hex.MakeRecord(catalogue.tableAddress, 0, first));
    lines.push_back(hex.MakeRecord(static_cast<std::int32_t>(secondAddress), 0, second));

    int fileNumber = 0;
    for (int i = 0; i < configuration.count; ++i) {
        const TDeviceDescriptor& device = *configuration.devices[i];
        const bool lastDevice = i == configuration.count - 1;
        for (int f = 0; f < device.fileCount; ++f) {
            ++fileNumber;
            lines.push_back(hex.MakeRecord(kFileNumberAddress, 0, Hex2(fileNumber)));
            // Only the last device's files keep their end-of-file records.
            std::size_t added = AppendSourceFile(sources[static_cast<std::size_t>(fileNumber)], lines);
            if (!lastDevice && added > 0) lines.pop_back();
        }
    }
    return lines;
}

std::optional<BuiltImage> BuildConfigurationImage(const CatalogueState& state, UiServices& ui) {
    if (!CatalogueAllowsBuild(state, ui)) return std::nullopt;
    BuiltImage image;
    image.lines = AssembleConfigurationImage(state.catalogue, state.configuration);
    image.showOutputPage = state.serviceMode;
    return image;
}

}  // namespace crvu
