#pragma once
// Loading Device\devices.xml into the catalogue, its checksum and line settings.
// Toolkit-free: messages go through UiServices, line settings through LinkSettingsSink.
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/Checksum.h"
#include "catalogue/VeltroDevices.h"
#include "core/UiServices.h"

namespace crvu {

class FileAccess;
class THex;

enum class Parity { None, Odd, Even };

// Receives each line setting as soon as the catalogue gives it.
class LinkSettingsSink {
public:
    virtual ~LinkSettingsSink() = default;
    virtual void setBaud(std::int32_t baud) = 0;
    virtual void setParity(Parity parity) = 0;
    virtual void setStopBits(std::uint16_t stopBits) = 0;
};

struct LinkSettings {
    std::optional<std::int32_t> baud;
    std::optional<Parity> parity;
    std::optional<std::uint16_t> stopBits;
};

// The device tree: a root "Veltro Serra Devices" (icon 0) with one node per
// accepted device, each referring to its catalogue record.
struct DeviceTree {
    struct Node {
        std::string caption;                     // UTF-8, for display
        std::int32_t icon = 0;
        const TDeviceDescriptor* device = nullptr;
    };
    bool hasRoot = false;
    std::string rootCaption;                     // "Veltro Serra Devices" when hasRoot
    std::vector<Node> devices;
    bool expanded = false;
};

// Why a <device> element gave no catalogue record.
enum class DeviceDrop {
    None,           // taken: it has its record
    TagError,       // "<device> tag error !"
    TooManyFiles,   // more than 7 files in its run
    FileProblem,    // a file that cannot be read: "Device file ... error ! (why)"
    CatalogueFull,  // 35 devices were taken before it; nothing of it was checked
};

// A <device> element as the catalogue file lists it, taken or not. Positions on the
// command line count these, so that a dropped device never shifts the ones after it.
struct ListedDevice {
    std::string name;                          // Windows-1252; "" when it has none
    const TDeviceDescriptor* device = nullptr; // its record when taken
    DeviceDrop drop = DeviceDrop::None;
    std::string message;                       // the message it was dropped with (UTF-8), except CatalogueFull
};

// Why a listed device was not taken, in words for the user (UTF-8); "" when it was.
std::string DropReason(const ListedDevice& listed);

// What loading leaves in the main window. Device records are referred to by
// pointer from the tree and the Configuration: do not copy or move a loaded state.
struct CatalogueState {
    TVeltroDevices catalogue;
    Configuration configuration;
    DeviceTree tree;
    std::vector<ListedDevice> listed;            // every <device> element, in document order
    std::uint32_t checksum = 0;                  // CatalogueChecksum
    std::string storedChecksum;                  // text of CRC (Windows-1252)
    std::string password;                        // text of password (Windows-1252)
    bool versionsConsistent = false;
    std::string workingDirectory;
    LinkSettings link;
    bool serviceMode = false;                    // once on, loading again does not clear it
    bool loaded = false;                         // false when loading stopped early
};

// A failure that stops loading (missing or malformed catalogue, a bad number,
// an element without a single text node, a device file that cannot be read for
// its version). The message says which file, line or element, in UTF-8; the
// caller shows it as the application's error report.
class CatalogueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct CatalogueHooks {
    UiServices& ui;
    LinkSettingsSink* link = nullptr;                          // may be null
    // Called once after the last element, before the versions are read, to judge
    // state.password: the desktop tool and crvuctl pass image/ServiceMode's
    // CheckServicePassword. When empty the password is only read: nothing is judged
    // or shown, and the service mode stays as it was.
    std::function<void(CatalogueState&)> checkServicePassword;
    // The Intel HEX manager that reads the version bytes (its line store receives
    // each device file); when null, a private one is used.
    THex* hex = nullptr;
    // Where device files, the base image and the catalogue itself are read; when null,
    // the file system (relative to the working directory).
    FileAccess* files = nullptr;
};

// The path of the catalogue, relative to the working directory, as messages show it.
inline constexpr const char* kCataloguePath = "Device\\devices.xml";
// The root node's caption in the device tree.
inline constexpr const char* kTreeRootCaption = "Veltro Serra Devices";

// Loads Device\devices.xml from the current working directory into state.
// Messages that leave loading going are shown through hooks.ui; a failure that
// stops loading throws CatalogueError after setting what was read so far.
// Devices beyond the 35 that the catalogue holds are reported in one message with
// their count, and their files are not looked at.
void LoadCatalogue(CatalogueState& state, const CatalogueHooks& hooks);

// The same, from a document already in memory; documentName stands for the file
// in error messages. Device and base image files are read through hooks.files.
void LoadCatalogueFromBuffer(CatalogueState& state, const CatalogueHooks& hooks, std::string_view document,
                             const std::string& documentName = kCataloguePath);

}  // namespace crvu
