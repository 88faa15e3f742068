#pragma once
// The image builder: turns the Configuration into the executable image, one Intel HEX
// text made of the base image, two address-table records of the chosen device files,
// and every chosen device file behind a record that carries its file number.
// Toolkit-free: messages go through UiServices; the image comes back as lines.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "catalogue/Catalogue.h"
#include "catalogue/FileAccess.h"
#include "catalogue/VeltroDevices.h"
#include "core/UiServices.h"
#include "hex/TextLines.h"

namespace crvu {

// The image could not be built: a file that cannot be read, a line of a file that is no
// Intel HEX record, a last line left out that is not the end-of-file record (the file
// named in what() in the catalogue's backslash form, the line quoted), or a configuration
// or address that no valid record can hold. Nothing is built then; the caller keeps the
// image text it had.
class ImageBuildError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Address of every file-number record.
inline constexpr std::int32_t kFileNumberAddress = 0x8000;
// Value of an address-table entry with no file behind it.
inline constexpr std::int32_t kFreeSlotValue = 0xFFFF;

struct BuiltImage {
    TextLines lines;                  // the ConfigurationImage, one record per line
    bool showOutputPage = false;      // service mode: bring the "Output file" page to the front
};

// The check before every build: the catalogue checksum (as 8 upper-case hex digits)
// must equal the stored text exactly and the device versions must agree, unless the
// service mode is on. On refusal shows "Device file CRC error !" and then
// "Device files have different versions !", each only when it applies, and returns false.
bool CatalogueAllowsBuild(const CatalogueState& state, UiServices& ui);

// Assembles the image from the catalogue's base image and table address and the
// configuration's devices, with no check of the catalogue. Reads the files through
// files. Every line taken from a file is checked as a record, and every last line left
// out as the end-of-file record (an empty last line passes both). Throws ImageBuildError.
TextLines AssembleConfigurationImage(const TVeltroDevices& catalogue,
                                     const Configuration& configuration,
                                     FileAccess& files = SystemFileAccess());

// The build behind saving and programming from the configuration: the check, then the
// assembly. std::nullopt when the check refused (its boxes shown). Throws ImageBuildError.
std::optional<BuiltImage> BuildConfigurationImage(const CatalogueState& state, UiServices& ui,
                                                  FileAccess& files = SystemFileAccess());

}  // namespace crvu
