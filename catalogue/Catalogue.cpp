/*
 * Reads the devices.xml catalogue into a CatalogueState: a CatalogueDocument decodes and parses
 * the bytes, then a Loader walks the root's children in document order. The Loader fills the
 * device records, the tree, the listed entries, the address and line settings, and folds each read
 * text into a running checksum. After the walk it calls the password hook, reads a version byte
 * from every file of every taken device, and compares the versions. ResetForLoading runs before
 * each load, so a load that throws leaves only what it read before the fault, with loaded still
 * false.
 */
#include "catalogue/Catalogue.h"

#include <filesystem>

#include <cerrno>

#include <climits>
#include <unistd.h>

#include "catalogue/CatalogueDocument.h"
#include "catalogue/FileAccess.h"
#include "catalogue/Numbers.h"
#include "catalogue/TextCodec.h"
#include "hex/HexFileManager.h"
#include "hex/TextLines.h"

namespace crvu {
namespace {

using Doc = CatalogueDocument;

// Returns "" when getcwd fails, for example when the path does not fit in PATH_MAX bytes.
std::string CurrentDirectory() {
    char buffer[PATH_MAX];
    return ::getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

// Everything that loading sets starts empty; the service mode, once on, stays on.
void ResetForLoading(CatalogueState& state) {
    state.catalogue = TVeltroDevices{};
    state.configuration = Configuration{};
    state.tree = DeviceTree{};
    state.listed.clear();
    state.checksum = 0;
    state.storedChecksum.clear();
    state.password.clear();
    state.versionsConsistent = false;
    state.link = LinkSettings{};
    state.loaded = false;
    // Taken at each load, so it names the folder that this load read from.
    state.workingDirectory = CurrentDirectory();
}

// The message keeps its fixed text; the reason follows it, so that a user can tell a
// missing file from a folder or a device of that name.
std::string MissingFileMessage(const std::string& path, const std::string& reason) {
    return "Device file " + Cp1252ToUtf8(path) + " error ! (" + reason + ")";
}

// Shared by the summary message and DropReason, so both give the user the same words.
std::string FullCatalogueText() {
    return "the catalogue holds at most " + std::to_string(kMaxDevices) + " devices";
}

// Lives for one load only: its not-taken counters start at zero, and it holds references to the
// state, hooks and document, which must all outlive run().
class Loader {
public:
    Loader(CatalogueState& state, const CatalogueHooks& hooks, const Doc& doc)
        : state_(state), hooks_(hooks), doc_(doc), files_(hooks.files ? *hooks.files : SystemFileAccess()) {}

    // Order matters: the tree and the checksum are reset before the walk, versions are read only
    // after every device and <addresses> element has been seen, and loaded becomes true only if
    // nothing threw.
    void run() {
        pugi::xml_node root = doc_.root();
        if (Doc::localName(root) != "Veltro") {
            // Nothing of such a document can be placed in the tree: refuse it whole.
            throw CatalogueError(doc_.where(root) + ": the document element is <" + std::string(root.name()) +
                                 ">, not <Veltro>");
        }
        state_.tree.hasRoot = true;
        state_.tree.rootCaption = kTreeRootCaption;
        // Children that are not one of the six known elements are skipped without a message and
        // add nothing to the checksum.
        state_.checksum = 0;

        try {
            for (pugi::xml_node child : root.children()) {
                if (Doc::isElement(child, "page0")) {
                    readPage0(child);
                } else if (Doc::isElement(child, "device")) {
                    readDevice(child);
                } else if (Doc::isElement(child, "addresses")) {
                    readAddresses(child);
                } else if (Doc::isElement(child, "port")) {
                    readPort(child);
                } else if (Doc::isElement(child, "CRC")) {
                    state_.storedChecksum = doc_.text(child);
                } else if (Doc::isElement(child, "password")) {
                    state_.password = doc_.text(child);
                }
            }
        } catch (const CatalogueError&) {
            reportDevicesNotTaken();  // what was met before the fault is still told
            throw;
        }
        reportDevicesNotTaken();
        state_.tree.expanded = true;

        // Runs after the whole walk, so the password is judged whatever its position among the
        // root's children.
        if (hooks_.checkServicePassword) hooks_.checkServicePassword(state_);
        readVersions();
        compareVersions();
        state_.loaded = true;
    }

private:
    // The checksum depends on the order of the feeds. It takes the Windows-1252 text as written,
    // not the parsed number, and the CRC and password elements are never fed.
    void feed(const std::string& text) { state_.checksum = CatalogueChecksumStep(state_.checksum, text); }

    // Throws instead of returning a default. The message names the line, the element and its text,
    // for example a line, then <code> holds "12x", followed by ParseNumber's reason.
    std::int64_t number(pugi::xml_node element, const std::string& text, NumberForm form, NumberRange range) {
        std::string why;
        std::optional<std::int64_t> value = ParseNumber(text, form, range, why);
        if (!value) {
            std::string message = doc_.where(element) + ": <" + std::string(element.name()) + "> holds \"" +
                                  Cp1252ToUtf8(text) + "\", which " + why;
            if (form == NumberForm::Hex) message += " (hexadecimal digits without \"0x\" expected)";
            throw CatalogueError(message);
        }
        return *value;
    }

    // A missing base image is only reported and loading goes on. The name is fed to the checksum
    // even then.
    void readPage0(pugi::xml_node element) {
        const std::string text = doc_.text(element);
        state_.catalogue.baseImageFile = "Files\\" + text;
        const std::string problem = files_.problem(files_.resolve(state_.catalogue.baseImageFile));
        if (!problem.empty()) hooks_.ui.showError(MissingFileMessage(state_.catalogue.baseImageFile, problem));
        feed(text);
    }

    void readDevice(pugi::xml_node device) {
        int found = 0;
        std::string name;
        std::int32_t code = 0;
        std::int32_t image = 0;
        std::vector<std::string> files;

        if (pugi::xml_node e = Doc::firstChildElement(device, "name")) {
            name = doc_.text(e);
            ++found;
            feed(name);
        }
        if (pugi::xml_node e = Doc::firstChildElement(device, "code")) {
            const std::string text = doc_.text(e);
            code = static_cast<std::int32_t>(number(e, text, NumberForm::DecimalOrHex, kInt32Range));
            ++found;
            feed(text);
        }
        if (pugi::xml_node first = Doc::firstChildElement(device, "file")) {
            // The run counts once however many files it has, so found reaches 4 only when all four
            // kinds are present.
            ++found;
            // The run: the first file and every node right after it that is a file
            // too; anything else (an element, a comment, text) ends it.
            for (pugi::xml_node n = first; n && Doc::isElement(n, "file"); n = n.next_sibling()) {
                const std::string text = doc_.text(n);
                files.push_back("Files\\" + text);
                feed(text);
            }
        }
        if (pugi::xml_node e = Doc::firstChildElement(device, "image")) {
            const std::string text = doc_.text(e);
            image = static_cast<std::int32_t>(number(e, text, NumberForm::Decimal, kInt32Range));
            ++found;
            feed(text);
        }

        TVeltroDevices& catalogue = state_.catalogue;
        // The entry is added before any check, so every device that gets this far has exactly one
        // position, taken or dropped.
        ListedDevice& listed = state_.listed.emplace_back();
        listed.name = name;
        auto drop = [&](DeviceDrop why, const std::string& message) {
            listed.drop = why;
            listed.message = message;
            hooks_.ui.showError(message);
        };
        // A full catalogue takes nothing more, whatever the device holds: one message
        // for all of them at the end, and no file of theirs is looked at.
        if (catalogue.count >= kMaxDevices) {
            listed.drop = DeviceDrop::CatalogueFull;
            if (notTaken_++ == 0) {
                firstNotTaken_ = name;
                // One-based: the size after emplace_back is this device's position, for example 36
                // for the first device refused once 35 are taken.
                firstNotTakenPosition_ = state_.listed.size();
            }
            return;
        }
        // Example: name, code and two files but no <image> gives found 3, so the device is dropped
        // with the tag error.
        if (found < 4) return drop(DeviceDrop::TagError, "<device> tag error !");
        if (files.size() > static_cast<std::size_t>(kMaxDeviceFiles)) {
            return drop(DeviceDrop::TooManyFiles, "Device " + Cp1252ToUtf8(name) + " has more than " +
                                                      std::to_string(kMaxDeviceFiles) + " files and is not taken !");
        }
        // The first file with a problem drops the device. Later files are not looked at.
        for (const std::string& file : files) {
            const std::string problem = files_.problem(files_.resolve(file));
            if (!problem.empty()) return drop(DeviceDrop::FileProblem, MissingFileMessage(file, problem));
        }

        // Refers to a slot of the catalogue's own array. The tree node and the listed entry keep
        // this pointer, which stays valid only while the state is neither copied nor moved.
        TDeviceDescriptor& record = catalogue.devices[static_cast<std::size_t>(catalogue.count)];
        record = TDeviceDescriptor{};
        record.name = name;
        record.code = code;
        record.fileCount = static_cast<std::int32_t>(files.size());
        // The files.size() check above keeps this copy within the record's file slots.
        std::copy(files.begin(), files.end(), record.files.begin());
        record.imageIndex = image;
        state_.tree.devices.push_back({Cp1252ToUtf8(name), image, &record});
        listed.device = &record;
        ++catalogue.count;
    }

    // Gathers every refused device into one message. Zeroing the count makes a second call tell
    // nothing.
    void reportDevicesNotTaken() {
        if (notTaken_ == 0) return;
        const std::string first = Cp1252ToUtf8(firstNotTaken_);
        if (notTaken_ == 1) {
            hooks_.ui.showError("Device " + first + " is not taken: " + FullCatalogueText() + " !");
        } else {
            hooks_.ui.showError(std::to_string(notTaken_) + " devices, from " + first + " (position " +
                                std::to_string(firstNotTakenPosition_) + ") on, are not taken: " +
                                FullCatalogueText() + " !");
        }
        notTaken_ = 0;
    }

    // Both addresses are hexadecimal without a prefix. The version address is used only after the
    // walk, so <addresses> may come before or after the devices.
    void readAddresses(pugi::xml_node addresses) {
        if (pugi::xml_node e = Doc::firstChildElement(addresses, "table")) {
            const std::string text = doc_.text(e);
            state_.catalogue.tableAddress = static_cast<std::int32_t>(number(e, text, NumberForm::Hex, kInt32Range));
            feed(text);
        }
        if (pugi::xml_node e = Doc::firstChildElement(addresses, "version")) {
            const std::string text = doc_.text(e);
            state_.catalogue.versionAddress = static_cast<std::int32_t>(number(e, text, NumberForm::Hex, kInt32Range));
            feed(text);
        }
    }

    // Each value goes to the state and, when a sink is given, to the sink at once, in the order
    // the elements are read.
    void readPort(pugi::xml_node port) {
        if (pugi::xml_node e = Doc::firstChildElement(port, "baud")) {
            const std::string text = doc_.text(e);
            auto baud = static_cast<std::int32_t>(number(e, text, NumberForm::Decimal, kInt32Range));
            state_.link.baud = baud;
            if (hooks_.link) hooks_.link->setBaud(baud);
            feed(text);
        }
        if (pugi::xml_node e = Doc::firstChildElement(port, "parity")) {
            const std::string text = doc_.text(e);
            std::optional<Parity> parity;
            if (text == "even")
                parity = Parity::Even;
            else if (text == "odd")
                parity = Parity::Odd;
            else if (text == "none")
                parity = Parity::None;
            // Text other than the three known words leaves the parity untouched and is not
            // reported, but it is still fed to the checksum.
            if (parity) {
                state_.link.parity = parity;
                if (hooks_.link) hooks_.link->setParity(*parity);
            }
            feed(text);
        }
        if (pugi::xml_node e = Doc::firstChildElement(port, "stopbit")) {
            const std::string text = doc_.text(e);
            auto stopBits = static_cast<std::uint16_t>(number(e, text, NumberForm::Decimal, kUInt16Range));
            state_.link.stopBits = stopBits;
            if (hooks_.link) hooks_.link->setStopBits(stopBits);
            feed(text);
        }
    }

    // Loads the whole file's lines through the file access and asks the HEX manager for the byte
    // at the version address.
    std::int32_t readVersion(THex& hex, const std::string& file) {
        const std::string path = files_.resolve(file);
        TextLines lines;
        files_.appendLines(path, lines);
        return hex.ReadByteFromLines(path, lines.toVector(), state_.catalogue.versionAddress);
    }

    // The first file sets the device's version. Any later file that disagrees sets it to -1, for
    // example 3, 3, 4 gives -1. Read and HEX failures become CatalogueError, so loading stops with
    // loaded false.
    void readVersions() {
        std::vector<std::string> ownStore;
        THex ownHex(ownStore);
        THex& hex = hooks_.hex ? *hooks_.hex : ownHex;
        TVeltroDevices& catalogue = state_.catalogue;
        try {
            for (std::int32_t i = 0; i < catalogue.count; ++i) {
                TDeviceDescriptor& device = catalogue.devices[static_cast<std::size_t>(i)];
                device.version = readVersion(hex, device.files[0]);
                for (std::int32_t j = 1; j < device.fileCount; ++j) {
                    if (readVersion(hex, device.files[static_cast<std::size_t>(j)]) != device.version) {
                        device.version = -1;
                    }
                }
            }
        } catch (const HexError& e) {
            throw CatalogueError(e.what());
        } catch (const FileReadError& e) {
            throw CatalogueError(e.what());
        }
    }

    // Only the first mismatch is told. With zero or one device the versions count as consistent,
    // and -1 compares like any other version.
    void compareVersions() {
        const TVeltroDevices& catalogue = state_.catalogue;
        state_.versionsConsistent = true;
        for (std::int32_t i = 1; i < catalogue.count; ++i) {
            if (catalogue.devices[static_cast<std::size_t>(i)].version != catalogue.devices[0].version) {
                hooks_.ui.showError("Device files have different versions !");
                state_.versionsConsistent = false;
                break;
            }
        }
    }

    CatalogueState& state_;
    const CatalogueHooks& hooks_;
    const Doc& doc_;
    // Either the hook's access or the system one, chosen once when the Loader is built.
    FileAccess& files_;
    // Devices met after the catalogue was full, told once.
    std::size_t notTaken_ = 0;
    std::string firstNotTaken_;
    std::size_t firstNotTakenPosition_ = 0;
};

// The document is built first and may throw on decoding or parsing before anything is walked. It
// outlives run() because the Loader keeps a reference to it.
void LoadDocument(CatalogueState& state, const CatalogueHooks& hooks, std::string_view bytes,
                  const std::string& documentName) {
    const Doc doc(bytes, documentName);
    Loader(state, hooks, doc).run();
}

}  // namespace

// CatalogueFull entries store no message, so their reason is rebuilt here. The last return covers
// a drop value that matches no case.
std::string DropReason(const ListedDevice& listed) {
    switch (listed.drop) {
    case DeviceDrop::None: return {};
    case DeviceDrop::CatalogueFull: return FullCatalogueText();
    case DeviceDrop::TagError:
    case DeviceDrop::TooManyFiles:
    case DeviceDrop::FileProblem: return listed.message;
    }
    return {};
}

void LoadCatalogue(CatalogueState& state, const CatalogueHooks& hooks) {
    // Clears before the file is read, so even a missing catalogue leaves an emptied state behind.
    ResetForLoading(state);
    FileAccess& files = hooks.files ? *hooks.files : SystemFileAccess();
    std::string bytes;
    try {
        bytes = files.readAll(files.resolve(kCataloguePath));
    } catch (const FileReadError& e) {
        // ENOENT gets a message naming the folder. Any other read error keeps its own reason.
        if (e.errnum() == ENOENT) {
            // The usual first mistake: the tool started in another folder. Say which one.
            std::error_code ignored;
            const std::string folder = std::filesystem::current_path(ignored).string();
            throw CatalogueError("No catalogue in the working folder " + folder +
                                 ": it must hold Device/devices.xml and the device files under Files/. "
                                 "Start the tool in that folder, or name it (crvu FOLDER, crvuctl -C FOLDER).");
        }
        throw CatalogueError(std::string("Cannot open the catalogue ") + kCataloguePath + ": " + e.reason());
    }
    LoadDocument(state, hooks, bytes, kCataloguePath);
}

void LoadCatalogueFromBuffer(CatalogueState& state, const CatalogueHooks& hooks, std::string_view document,
                             const std::string& documentName) {
    ResetForLoading(state);
    LoadDocument(state, hooks, document, documentName);
}

}  // namespace crvu
