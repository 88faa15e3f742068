#pragma once
// A UnitExchange on a FakeLine, with the clock injected and the message boxes recorded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeLine.h"
#include "link/UnitExchange.h"
#include "serial/SioMisc.h"
#include "support/RecordingUi.h"

namespace crvu::test {

class ExchangeFixture : public ::testing::Test {
protected:
    ExchangeFixture() { line.exchange = &exchange; }

    // An image of n lines, each different: ":LINE0001", ":LINE0002", ...
    static TextLines Image(std::size_t n) {
        TextLines image;
        for (std::size_t i = 1; i <= n; ++i) {
            std::string s = std::to_string(i);
            image.push_back(":LINE" + std::string(4 - std::min<std::size_t>(4, s.size()), '0') + s);
        }
        return image;
    }

    // Counts calls of one kind ("put", "arm", "dump", ...).
    int count(const std::string& kind) const {
        int n = 0;
        for (const auto& c : line.calls) n += c.rfind(kind, 0) == 0;
        return n;
    }

    sio::TSioManualClock clock{1000};
    sio::TSioClockOverride clockOverride{clock};
    FakeLine line{clock};
    RecordingUi ui;
    RecordingListener view;
    UnitExchange exchange{line, ui, view};
};

}  // namespace crvu::test
