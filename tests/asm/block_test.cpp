// The block fill and copy helpers.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "block.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(BlockFill, BytesTakeTheLowByteOfTheValue) {
    Bytes buffer(10, 0x11);
    _memsetb(buffer.data() + 1, 0x1AB, 6);  // one 32-bit unit and two bytes, unaligned
    EXPECT_EQ(buffer, (Bytes{0x11, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0x11, 0x11, 0x11}));
}

TEST(BlockFill, WordsTakeTheLowHalfOfTheValue) {
    Bytes buffer(9, 0x11);
    _memsetw(buffer.data() + 1, 0x12345, 3);
    EXPECT_EQ(buffer, (Bytes{0x11, 0x45, 0x23, 0x45, 0x23, 0x45, 0x23, 0x11, 0x11}));
}

TEST(BlockFill, DwordsAndEmptyCounts) {
    Bytes buffer(10, 0x11);
    _memsetd(buffer.data() + 1, 0xA1B2C3D4, 2);
    EXPECT_EQ(buffer, (Bytes{0x11, 0xD4, 0xC3, 0xB2, 0xA1, 0xD4, 0xC3, 0xB2, 0xA1, 0x11}));
    const Bytes before = buffer;
    _memsetb(buffer.data(), 0, 0);
    _memsetw(buffer.data(), 0, 0);
    _memsetd(buffer.data(), 0, 0);
    EXPECT_EQ(buffer, before);
}

TEST(BlockCopy, CountsAreUnitsAndTheSourceComesFirst) {
    const Bytes source = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    struct Case {
        void (*copy)(const void*, void*, uint32_t);
        uint32_t count;
        size_t bytes;
    };
    const Case cases[] = {
        {_memcpyb, 0, 0}, {_memcpyb, 7, 7}, {_memcpyb, 4, 4},
        {_memcpyw, 3, 6}, {_memcpyw, 0, 0}, {_memcpyd, 2, 8},
    };
    for (const Case& c : cases) {
        Bytes destination(11, 0xEE);
        c.copy(source.data(), destination.data() + 1, c.count);
        for (size_t i = 0; i < destination.size(); ++i) {
            const uint8_t expected = i >= 1 && i <= c.bytes ? source[i - 1] : 0xEE;
            ASSERT_EQ(destination[i], expected) << "count " << c.count << ", byte " << i;
        }
    }
}

// Overlapping blocks are not treated specially: a forward copy in 32-bit units, each unit read
// whole before it is written, then the remainder.
TEST(BlockCopy, OverlapIsAForwardCopyInThirtyTwoBitUnits) {
    Bytes buffer = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    _memcpyb(buffer.data(), buffer.data() + 2, 9);
    // Unit 0 (1 2 3 4) lands on 2..5; unit 1 then reads 4..7 (3 4 7 8) onto 6..9; the last byte
    // copies 8 (now 7) onto 10. A byte-by-byte copy would repeat 1 2 instead.
    EXPECT_EQ(buffer, (Bytes{1, 2, 1, 2, 3, 4, 3, 4, 7, 8, 7, 12, 13, 14, 15, 16}));
}

}  // namespace
