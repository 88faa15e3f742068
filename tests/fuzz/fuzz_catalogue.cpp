// Any bytes as Device\devices.xml: loading ends normally or with a CatalogueError,
// never with undefined behaviour, a crash or another exception.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "catalogue/Catalogue.h"

namespace {

class SilentUi : public crvu::UiServices {
public:
    void showError(const std::string&) override {}
    void showInformation(const std::string&) override {}
    bool askQuestion(const std::string&) override { return false; }
};

// Accepts and drops every link setting it is given, so that nothing but the loader's own behaviour
// is under test.
class CheckingSink : public crvu::LinkSettingsSink {
public:
    void setBaud(std::int32_t) override {}
    void setParity(crvu::Parity) override {}
    void setStopBits(std::uint16_t) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static SilentUi ui;
    static CheckingSink sink;
    // The state is static, so each input loads over whatever earlier inputs left behind, and the
    // checks below must hold after any run of loads, failed ones included.
    static auto state = std::make_unique<crvu::CatalogueState>();
    const crvu::CatalogueHooks hooks{ui, &sink, {}};
    try {
        crvu::LoadCatalogueFromBuffer(*state, hooks, std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const crvu::CatalogueError&) {
    }
    const crvu::TVeltroDevices& catalogue = state->catalogue;
    // Whether loading ended normally or with a CatalogueError, the count stays within
    // 0..kMaxDevices.
    if (catalogue.count < 0 || catalogue.count > crvu::kMaxDevices) std::abort();
    // The tree holds exactly one entry for each catalogued device.
    if (state->tree.devices.size() != static_cast<std::size_t>(catalogue.count)) std::abort();
    for (std::int32_t i = 0; i < catalogue.count; ++i) {
        const crvu::TDeviceDescriptor& device = catalogue.devices[static_cast<std::size_t>(i)];
        // Each kept device has between 1 and kMaxDeviceFiles files.
        if (device.fileCount < 1 || device.fileCount > crvu::kMaxDeviceFiles) std::abort();
        // Entry i points at device i itself, so the tree and the device table keep the same order.
        if (state->tree.devices[static_cast<std::size_t>(i)].device != &device) std::abort();
    }
    return 0;
}
