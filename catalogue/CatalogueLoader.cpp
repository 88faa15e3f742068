/*
 * Loads the device catalogue into a CatalogueState. Both entry points reset the state first, then
 * a CatalogueDocument decodes and parses the bytes, and a Loader walks the root's children once,
 * in document order. The texts of page0, device, addresses and port children are fed into the
 * running checksum in that order, so reordering the reads changes the checksum; the CRC and
 * password texts are only stored. After the walk come the service password hook, the per-device
 * version read from the hex files, the cross-device comparison and finally the loaded flag. A bad
 * device is reported through the UI hook and skipped, while a wrong root, a malformed number or a
 * hex read error throws CatalogueError.
 */
#include <climits>
#include <system_error>
#include <unistd.h>

#include "catalogue/Catalogue.h"
#include "catalogue/CatalogueDocument.h"
#include "catalogue/FileAccess.h"
#include "catalogue/Numbers.h"
#include "hex/HexFileManager.h"

namespace crvu {
namespace {

using Doc = CatalogueDocument;

// Gives an empty string when getcwd fails, for example when the path does not fit in PATH_MAX.
std::string CurrentDirectory() {
    char buffer[PATH_MAX];
    return ::getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

// Everything that loading sets starts empty; the service mode, once on, stays on.
void ResetForLoading(CatalogueState& state) {
    state.catalogue = TVeltroDevices{};
    state.configuration = Configuration{};
    state.tree = DeviceTree{};
    state.checksum = 0;
    state.storedChecksum.clear();
    state.password.clear();
    state.versionsConsistent = false;
    state.link = LinkSettings{};
    state.loaded = false;
    state.workingDirectory = CurrentDirectory();
}

// The catalogue holds paths as Windows-1252, so they are converted before they reach the UI.
std::string MissingFileMessage(const std::string& path) { return "Device file " + Cp1252ToUtf8(path) + " error !"; }

// Holds references only, so the state, the hooks and the document must outlive it. It is built for
// one document and used through one run call.
class Loader {
public:
    Loader(CatalogueState& state, const CatalogueHooks& hooks, const Doc& doc)
        : state_(state), hooks_(hooks), doc_(doc) {}

    void run() {
        pugi::xml_node root = doc_.root();
        // Only the local name is compared, so a prefixed root such as x:Veltro is accepted, while
        // the message shows the full name.
        if (Doc::localName(root) != "Veltro") {
            // Nothing of such a document can be placed in the tree: refuse it whole.
            throw CatalogueError(doc_.where(root) + ": the document element is <" + std::string(root.name()) +
                                 ">, not <Veltro>");
        }
        state_.tree.hasRoot = true;
        state_.tree.rootCaption = kTreeRootCaption;
        // The checksum restarts at zero because each step folds in the previous value.
        state_.checksum = 0;

        // Non-element children and unknown elements are skipped. A repeated known element is
        // handled again: each device element adds a device, and a later CRC or password overwrites
        // the earlier one.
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
        state_.tree.expanded = true;

        // The hook is optional. It runs after the walk, so it sees the stored password, and before
        // any hex file is read.
        if (hooks_.checkServicePassword) hooks_.checkServicePassword(state_);
        readVersions();
        compareVersions();
        state_.loaded = true;
    }

private:
    // Each call folds one text into the running value, so the order of calls is part of the
    // result.
    void feed(const std::string& text) { state_.checksum = CatalogueChecksumStep(state_.checksum, text); }

    // Delegates to ParseNumber. On failure the message gives the place, the element, the text as
    // UTF-8 and ParseNumber's reason, plus a hint for the hex form.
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

    void readPage0(pugi::xml_node element) {
        const std::string text = doc_.text(element);
        state_.catalogue.baseImageFile = "Files\\" + text;
        // A missing base image is only reported: loading goes on and the text is still fed to the
        // checksum.
        if (!IsRegularFile(ResolvePath(state_.catalogue.baseImageFile))) {
            hooks_.ui.showError(MissingFileMessage(state_.catalogue.baseImageFile));
        }
        feed(text);
    }

    void readDevice(pugi::xml_node device) {
        // Counts which of name, code, file and image exist. Each one is looked up with
        // firstChildElement, so only the first of a repeated part is used, wherever it stands.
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
            // The code may be decimal or hex; the image index below accepts decimal only.
            code = static_cast<std::int32_t>(number(e, text, NumberForm::DecimalOrHex, kInt32Range));
            ++found;
            feed(text);
        }
        if (pugi::xml_node first = Doc::firstChildElement(device, "file")) {
            // With file a, file b, a comment and then file c, only a and b are taken and fed to
            // the checksum; c is never read.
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

        // Any missing part drops the device, but the texts of the parts already found have been
        // fed to the checksum all the same.
        if (found < 4) {
            hooks_.ui.showError("<device> tag error !");
            return;
        }
        // Too many files rejects the whole device; the list is never cut short.
        if (files.size() > static_cast<std::size_t>(kMaxDeviceFiles)) {
            hooks_.ui.showError("Device " + Cp1252ToUtf8(name) + " has more than " + std::to_string(kMaxDeviceFiles) +
                                " files and is not taken !");
            return;
        }
        for (const std::string& file : files) {
            // The first missing file ends the check, so only that one is reported.
            if (!IsRegularFile(ResolvePath(file))) {
                hooks_.ui.showError(MissingFileMessage(file));
                return;
            }
        }
        TVeltroDevices& catalogue = state_.catalogue;
        // Capacity is checked last, so only an otherwise valid device gets this message.
        if (catalogue.count >= kMaxDevices) {
            hooks_.ui.showError("Device " + Cp1252ToUtf8(name) + " is not taken: the catalogue holds at most " +
                                std::to_string(kMaxDevices) + " devices !");
            return;
        }

        TDeviceDescriptor& record = catalogue.devices[static_cast<std::size_t>(catalogue.count)];
        // Clears the slot so that no field, the version included, keeps an earlier value.
        record = TDeviceDescriptor{};
        record.name = name;
        record.code = code;
        record.fileCount = static_cast<std::int32_t>(files.size());
        std::copy(files.begin(), files.end(), record.files.begin());
        record.imageIndex = image;
        // The tree entry points into catalogue.devices, so it must not outlive the catalogue;
        // ResetForLoading clears both together.
        state_.tree.devices.push_back({Cp1252ToUtf8(name), image, &record});
        ++catalogue.count;
    }

    void readAddresses(pugi::xml_node addresses) {
        // Both addresses are hex without 0x; a missing element leaves the value set by the reset.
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
            // Matching is exact, so "Even" is not recognised. An unknown text leaves the parity
            // and the link unchanged, but it is still fed to the checksum.
            std::optional<Parity> parity;
            if (text == "even")
                parity = Parity::Even;
            else if (text == "odd")
                parity = Parity::Odd;
            else if (text == "none")
                parity = Parity::None;
            if (parity) {
                state_.link.parity = parity;
                if (hooks_.link) hooks_.link->setParity(*parity);
            }
            feed(text);
        }
        if (pugi::xml_node e = Doc::firstChildElement(port, "stopbit")) {
            const std::string text = doc_.text(e);
            // Parsed against the unsigned 16-bit range before it is narrowed.
            auto stopBits = static_cast<std::uint16_t>(number(e, text, NumberForm::Decimal, kUInt16Range));
            state_.link.stopBits = stopBits;
            if (hooks_.link) hooks_.link->setStopBits(stopBits);
            feed(text);
        }
    }

    // Uses the hex hook when one is given, otherwise a local THex with its own store. The version
    // is the byte at versionAddress in the first file, and any later file that differs sets it to
    // -1: bytes 12, 12, 13 give -1. files[0] always exists, because an accepted device's run
    // starts with its first file element.
    void readVersions() {
        std::vector<std::string> ownStore;
        THex ownHex(ownStore);
        THex& hex = hooks_.hex ? *hooks_.hex : ownHex;
        TVeltroDevices& catalogue = state_.catalogue;
        try {
            for (std::int32_t i = 0; i < catalogue.count; ++i) {
                TDeviceDescriptor& device = catalogue.devices[static_cast<std::size_t>(i)];
                device.version = hex.ReadByte(ResolvePath(device.files[0]), catalogue.versionAddress);
                for (std::int32_t j = 1; j < device.fileCount; ++j) {
                    if (hex.ReadByte(ResolvePath(device.files[static_cast<std::size_t>(j)]),
                                     catalogue.versionAddress) != device.version) {
                        device.version = -1;
                    }
                }
            }
        } catch (const HexError& e) {
            // Keeps the hex message. Devices after the failing one stay unread, and loaded stays
            // false.
            throw CatalogueError(e.what());
        }
    }

    // Every device is compared with device 0, and a -1 counts as different too. With zero or one
    // device the versions count as consistent. The break means the message is shown at most once.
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
};

void LoadDocument(CatalogueState& state, const CatalogueHooks& hooks, std::string_view bytes,
                  const std::string& documentName) {
    // The document lives only for this call, and the Loader keeps a reference to it.
    const Doc doc(bytes, documentName);
    Loader(state, hooks, doc).run();
}

}  // namespace

void LoadCatalogue(CatalogueState& state, const CatalogueHooks& hooks) {
    // The reset comes first, so a file that cannot be read leaves an empty state with loaded
    // false.
    ResetForLoading(state);
    std::string bytes;
    try {
        bytes = ReadRegularFile(ResolvePath(kCataloguePath));
    } catch (const std::system_error& e) {
        throw CatalogueError(std::string("Cannot open the catalogue ") + kCataloguePath + ": " + e.code().message());
    }
    LoadDocument(state, hooks, bytes, kCataloguePath);
}

void LoadCatalogueFromBuffer(CatalogueState& state, const CatalogueHooks& hooks, std::string_view document,
                             const std::string& documentName) {
    // The caller's name stands in messages where the catalogue path would.
    ResetForLoading(state);
    LoadDocument(state, hooks, document, documentName);
}

}  // namespace crvu
