/*
 * Checks how the port choice turns port probes and typed or listed text into COM port numbers.
 * ScanPorts asks an injected probe about each number and keeps the first port found and the names
 * in order. SelectablePortNames builds the list offered for reselection. MatchComName and
 * SelectedComNum parse a name back into its number.
 */
#include "link/PortChoice.h"

#include <gtest/gtest.h>

#include <set>

namespace crvu {
namespace {

// The set is captured by value, so the probe stays valid after the call returns.
PortProbe Ports(std::set<std::uint32_t> present) {
    return [present](std::uint32_t n) { return present.count(n) != 0; };
}

TEST(PortChoice, ScanTakesTheFirstPortAndListsThemAllInOrder) {
    PortScan scan = ScanPorts(Ports({5, 3, 50}));
    EXPECT_EQ(scan.firstPort, 3);
    EXPECT_EQ(scan.names, (std::vector<std::string>{"COM3", "COM5"}));  // 50 is never scanned

    // A probe that finds nothing shows that the scan asks exactly 50 numbers, the last of them 49.
    std::vector<std::uint32_t> probed;
    ScanPorts([&](std::uint32_t n) { probed.push_back(n); return false; });
    EXPECT_EQ(probed.size(), 50u);
    EXPECT_EQ(probed.back(), 49u);
}

TEST(PortChoice, NoPortLeavesNoneChosen) {
    PortScan scan = ScanPorts(Ports({}));
    EXPECT_EQ(scan.firstPort, 0);
    EXPECT_TRUE(scan.names.empty());
    EXPECT_TRUE(SelectablePortNames(Ports({})).empty());
}

// Unlike the scan, reselection leaves out 0 and takes in 50, even when the probe reports them
// present.
TEST(PortChoice, ReselectionOffersOneToFifty) {
    EXPECT_EQ(SelectablePortNames(Ports({0, 1, 49, 50, 51})),
              (std::vector<std::string>{"COM1", "COM49", "COM50"}));
}

TEST(PortChoice, TypedNamesMatchExactly) {
    struct Case {
        const char* text;
        std::optional<std::uint16_t> port;
    } cases[] = {
        {"COM3", 3},  {"COM7", 7},  {"COM0", 0},  {"COM49", 49},        {"COM50", std::nullopt},
        {"com3", std::nullopt},    {"COM03", std::nullopt},           {" COM3", std::nullopt},
        {"", std::nullopt},        {"COM", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(MatchComName(c.text), c.port) << c.text;
}

// Entries from the list accept 50, which MatchComName refuses.
TEST(PortChoice, SelectedEntryGivesItsNumber) {
    EXPECT_EQ(SelectedComNum("COM50"), 50);
    EXPECT_EQ(SelectedComNum("COM1"), 1);
    EXPECT_EQ(SelectedComNum(""), std::nullopt);  // OK on an empty list: no choice
    EXPECT_EQ(SelectedComNum("COMx"), std::nullopt);
    EXPECT_EQ(SelectedComNum("COM99999"), std::nullopt);
}

}  // namespace
}  // namespace crvu
