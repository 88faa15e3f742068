/*
 * Tests TSioRing, a circular byte buffer, on three cases. The first counts used and free space
 * after writes wrap past the end of storage. The second tells a full ring from an empty one when
 * Head equals Tail. The third rotates wrapped contents to index 0 so they can be read as one
 * block. Each test allocates a small ring, moves Head and Tail with Append and Consume, then
 * checks the indices and the bytes read back.
 */
#include "serial/SioRing.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace sio {
namespace {

// Builds n consecutive byte values from first, e.g. Bytes(3, 1) gives 1, 2, 3, so each byte's
// position in the ring can be checked; values wrap modulo 256.
std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t first = 0) {
    std::vector<std::uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

TEST(Ring, CountsAcrossTheEnd) {
    TSioRing ring;
    ring.Allocate(16);
    const auto data = Bytes(12, 1);
    ring.Append(data.data(), 12);
    // Tail is now 10 and Head 12, leaving bytes 11 and 12 unread; the append below moves Head to
    // (12 + 9) mod 16 = 5, so Used is 2 + 9 = 11 and Room 16 - 11 = 5.
    ring.Consume(10);
    EXPECT_EQ(ring.Append(data.data(), 9), 9u);  // 5 up to the end, 4 from 0
    EXPECT_EQ(ring.Head, 5u);
    EXPECT_EQ(ring.Tail, 10u);
    EXPECT_EQ(ring.Used(), 11u);
    EXPECT_EQ(ring.Room(), 5u);

    std::vector<std::uint8_t> out(11);
    // Peek from offset 0 starts at Tail and crosses the wrap; At(2) is also relative to Tail, so
    // it sees the first byte of the second append.
    ring.Peek(0, out.data(), 11);
    const std::vector<std::uint8_t> expected = {11, 12, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(out, expected);
    EXPECT_EQ(ring.At(2), 1);
}

TEST(Ring, FullWhenExactlyFilledAndNoMoreAfter) {
    TSioRing ring;
    ring.Allocate(8);
    const auto data = Bytes(9);
    ring.Append(data.data(), 3);
    // Head and Tail both stand at 3 with the ring empty; filling all 8 slots brings Head back to
    // 3, so only the Full flag tells the two states apart.
    ring.Consume(3);
    EXPECT_EQ(ring.Append(data.data(), 8), 8u);
    EXPECT_TRUE(ring.Full);
    EXPECT_EQ(ring.Head, ring.Tail);
    EXPECT_EQ(ring.Used(), 8u);
    EXPECT_EQ(ring.Room(), 0u);
    // A full ring accepts nothing and returns 0 rather than overwriting unread bytes; one Consume
    // frees a slot and clears Full.
    EXPECT_EQ(ring.Append(data.data(), 1), 0u);
    ring.Consume(1);
    EXPECT_FALSE(ring.Full);
    EXPECT_EQ(ring.Used(), 7u);
}

TEST(Ring, MakeContiguousRotatesAWrappedRingInPlace) {
    // Head starts at 6, so the append puts two bytes at 6 and 7 and the rest from 0; fill 8 is the
    // full case where Head equals Tail.
    for (std::uint32_t fill : {5u, 8u}) {
        SCOPED_TRACE(fill);
        TSioRing ring;
        ring.Allocate(8);
        const auto data = Bytes(8, 100);
        ring.Append(data.data(), 6);
        ring.Consume(6);
        ring.Append(data.data(), fill);  // wraps after two bytes
        // Returns the unread count and moves those bytes to start at index 0 in their original
        // order, so Data() can be read as one block.
        ASSERT_EQ(ring.MakeContiguous(), fill);
        EXPECT_EQ(ring.Tail, 0u);
        EXPECT_EQ(std::vector<std::uint8_t>(ring.Data(), ring.Data() + fill),
                  std::vector<std::uint8_t>(data.begin(), data.begin() + fill));
        ring.ConsumeWritten(fill);
        EXPECT_EQ(ring.Used(), 0u);
        EXPECT_EQ(ring.Head, 0u);  // an emptied output ring starts again at 0
    }
}

}  // namespace
}  // namespace sio
