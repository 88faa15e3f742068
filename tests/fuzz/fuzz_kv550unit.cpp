// Any received bytes into the simulated unit: no undefined behaviour, and every image it
// hands over holds together with the length it was announced with.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tools/kv550sim/Kv550Unit.h"

namespace {

struct Checker : crvu::sim::UnitEvents {
    void Send(std::string_view bytes) override {
        if (bytes.empty()) std::abort();
    }
    void HangUp() override {}
    void ImageComplete(const crvu::sim::ReceivedImage& image) override {
        std::uint64_t length = 0;
        for (const auto& line : image.lines) length += line.size() + 2;
        if (length != image.receivedLength || length > image.announcedLength) std::abort();
        if (!image.shortOfLength && length != image.announcedLength) std::abort();
    }
    void Log(crvu::sim::LogLevel, std::string_view) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first bytes choose the faults, so that they meet the texts that follow.
    crvu::sim::UnitSettings settings;
    settings.reportLines = {"one", "", "three"};
    if (size >= 4) {
        settings.errFaults = {{static_cast<unsigned>(data[0] % 8), static_cast<unsigned>(data[1] % 4)}};
        settings.silentFaults = {{static_cast<unsigned>(data[1] % 8), static_cast<unsigned>(data[2] % 4)}};
        settings.hangUp = {static_cast<unsigned>(data[2] % 8), static_cast<unsigned>(data[3] % 2)};
        settings.noiseBytes = data[3] % 3;
        settings.rearmFaultsEachExchange = data[0] & 0x80;
        data += 4;
        size -= 4;
    }
    Checker checker;
    crvu::sim::Kv550Unit unit(settings, checker);
    unit.Receive(std::string_view(reinterpret_cast<const char*>(data), size));
    unit.Finish();
    return 0;
}
