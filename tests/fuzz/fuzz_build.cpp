// A catalogue, a base image and device files, all held in memory behind the file seam,
// loaded and built into an image as `crvuctl build` does. On every input:
//  - a device keeps its place in the list whether it was taken or not;
//  - no line of a built image is anything but a record (the table records included),
//    but for the empty last line that a file of the last device may bring (its files
//    are copied whole, that line too);
//  - a build succeeds exactly when every file it reads is well formed, and then nothing
//    of the inputs is lost: the image is the base image without its last line, the table,
//    and every file behind its file-number record, without its last line but for the
//    last device.
// Input: parts separated by a line "@@": the catalogue, then Files\base.hex, then
// Files\f0.hex, Files\f1.hex, ...
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/Catalogue.h"
#include "catalogue/FileAccess.h"
#include "hex/HexFileManager.h"
#include "hex/TextLines.h"
#include "image/ImageBuilder.h"

namespace {

class SilentUi : public crvu::UiServices {
public:
    void showError(const std::string&) override {}
    void showInformation(const std::string&) override {}
    bool askQuestion(const std::string&) override { return false; }
};

class MemoryFiles : public crvu::FileAccess {
public:
    std::map<std::string, std::string> files;  // "Files/x.hex" -> bytes

    std::string resolve(const std::string& backslashPath) override {
        std::string path = backslashPath;
        for (char& c : path) {
            if (c == '\\') c = '/';
        }
        return path;
    }
    std::string problem(const std::string& path) override { return files.count(path) ? "" : "missing"; }
    std::string readAll(const std::string& path) override { return find(path); }
    std::size_t appendLines(const std::string& path, crvu::TextLines& lines) override {
        return lines.appendText(find(path));
    }
    std::size_t sizeHint(const std::string& path) override {
        auto it = files.find(path);
        return it == files.end() ? 0 : it->second.size();
    }

private:
    const std::string& find(const std::string& path) {
        auto it = files.find(path);
        if (it == files.end()) throw crvu::FileReadError(path, "missing");
        return it->second;
    }
};

[[noreturn]] void Violated() { std::abort(); }

// The lines of a file may go into the image: records only, the last one left out being
// the end-of-file record; an empty last line passes both.
bool WellFormed(const crvu::TextLines& lines, bool dropsLast) {
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const bool last = k + 1 == lines.size();
        if (last && lines[k].empty()) return true;
        if (last && dropsLast) return crvu::IsEndOfFileRecord(lines[k]);
        if (!crvu::RecordFault(lines[k]).empty()) return false;
    }
    return true;
}

void CheckListed(const crvu::CatalogueState& state) {
    std::int32_t taken = 0;
    for (const crvu::ListedDevice& listed : state.listed) {
        if (listed.device) {
            if (listed.device != &state.catalogue.devices[static_cast<std::size_t>(taken)]) Violated();
            if (listed.drop != crvu::DeviceDrop::None) Violated();
            ++taken;
        } else {
            if (listed.drop == crvu::DeviceDrop::None || crvu::DropReason(listed).empty()) Violated();
            if ((listed.drop == crvu::DeviceDrop::CatalogueFull) != (taken == crvu::kMaxDevices)) Violated();
        }
    }
    if (taken != state.catalogue.count) Violated();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t at = input.find("\n@@\n", start);
        parts.push_back(input.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) break;
        start = at + 4;
    }
    MemoryFiles files;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const std::string name = i == 1 ? "Files/base.hex" : "Files/f" + std::to_string(i - 2) + ".hex";
        files.files[name] = std::string(parts[i]);
    }

    static SilentUi ui;
    auto state = std::make_unique<crvu::CatalogueState>();
    crvu::CatalogueHooks hooks{ui, nullptr, {}, nullptr, &files};
    try {
        crvu::LoadCatalogueFromBuffer(*state, hooks, parts[0]);
    } catch (const crvu::CatalogueError&) {
    }
    CheckListed(*state);
    if (!state->loaded) return 0;

    // The catalogue's devices in order, as long as they fit.
    crvu::TVeltroDevices& catalogue = state->catalogue;
    crvu::Configuration& configuration = state->configuration;
    for (std::int32_t i = 0; i < catalogue.count && configuration.count < crvu::kMaxDeviceFiles; ++i) {
        const crvu::TDeviceDescriptor& device = catalogue.devices[static_cast<std::size_t>(i)];
        if (configuration.usedSlots + device.fileCount > crvu::kMaxDeviceFiles) continue;
        configuration.devices[static_cast<std::size_t>(configuration.count++)] = &device;
        configuration.usedSlots += device.fileCount;
    }

    // What the image must be, worked out apart from the builder.
    // The second table record starts after the first, which takes whole devices until it
    // holds four entries or more.
    int entries = 0;
    for (std::int32_t i = 0; i < configuration.count && entries < 4; ++i)
        entries += configuration.devices[static_cast<std::size_t>(i)]->fileCount;
    const std::int64_t second = std::int64_t{catalogue.tableAddress} + 4 * std::max(entries, 4);
    bool buildable = catalogue.tableAddress >= 0 && second <= 0xFFFF;
    std::vector<std::string> expected;
    std::vector<bool> tableRecord;  // the two table records are checked apart
    auto take = [&](const std::string& catalogued, bool dropsLast) {
        auto it = files.files.find(files.resolve(catalogued));
        if (it == files.files.end()) return void(buildable = false);
        crvu::TextLines lines;
        lines.appendText(it->second);
        if (!WellFormed(lines, dropsLast)) return void(buildable = false);
        for (std::size_t k = 0; k < lines.size(); ++k) {
            if (!(dropsLast && k + 1 == lines.size())) expected.emplace_back(lines[k]);
        }
        tableRecord.resize(expected.size(), false);
    };
    take(catalogue.baseImageFile, true);
    expected.insert(expected.end(), {"", ""});
    tableRecord.resize(expected.size(), true);
    std::vector<std::string> store;
    crvu::THex hex(store);
    int fileNumber = 0;
    for (std::int32_t i = 0; i < configuration.count; ++i) {
        const crvu::TDeviceDescriptor& device = *configuration.devices[static_cast<std::size_t>(i)];
        if (device.code < 0 || std::int64_t{device.code} + device.fileCount - 1 > 0xFFFF) buildable = false;
        for (std::int32_t f = 0; f < device.fileCount; ++f) {
            char number[3];
            std::snprintf(number, sizeof number, "%02X", ++fileNumber);
            expected.push_back(hex.MakeRecord(crvu::kFileNumberAddress, 0, number));
            tableRecord.push_back(false);
            take(device.files[static_cast<std::size_t>(f)], i + 1 < configuration.count);
        }
    }

    crvu::TextLines image;
    try {
        image = crvu::AssembleConfigurationImage(catalogue, configuration, files);
    } catch (const crvu::ImageBuildError&) {
        if (buildable) Violated();  // a well-formed input was refused
        return 0;
    }
    if (!buildable) Violated();  // something not well formed went into an image
    if (image.size() != expected.size()) Violated();
    for (std::size_t k = 0; k < image.size(); ++k) {
        if (tableRecord[k]) {
            if (!crvu::IsRecord(image[k])) Violated();
            continue;
        }
        if (image[k] != expected[k]) Violated();
        // An empty line comes only from the last device, whose files are copied whole.
        if (!crvu::IsRecord(image[k]) && !image[k].empty()) Violated();
    }
    return 0;
}
