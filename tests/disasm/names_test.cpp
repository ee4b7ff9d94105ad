// utoa and the name-table lookups the listing depends on.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "names.h"
#include "text.h"

namespace {

// Pins utoa's text for each radix and its result for an unusable one, then checks the register and
// address tables by index arithmetic. The tests share no state, so their order does not matter.
TEST(Utoa, WritesEachRadixAsDocumented) {
    struct Case {
        uint32_t value;
        int radix;
        const char* text;
    };
    const Case cases[] = {
        {0, 16, "0h"},          {254, 16, "feh"},        {0x1234, 16, "1234h"},
        {0xFFFFFFFF, 16, "ffffffffh"}, {0x10, 16, "10h"}, {0xA0000000, 16, "a0000000h"},
        {0, 10, "0"},           {8, 10, "8"},            {2147483647, 10, "2147483647"},
        {0x80000000, 10, "-2147483648"}, {0xFFFFFFFF, 10, "-1"},
        {5, 2, "101"},          {0xFFFFFFFF, 36, "1z141z3"}, {255, 8, "377"},
    };
    for (const Case& c : cases) {
        char buffer[40];
        // With no zero bytes left in the buffer, the comparison below depends on utoa writing its
        // own terminator.
        std::memset(buffer, 'x', sizeof buffer);
        SCOPED_TRACE(c.text);
        EXPECT_EQ(utoa(c.value, buffer, c.radix), buffer);
        EXPECT_STREQ(buffer, c.text);
    }
}

TEST(Utoa, UnusableRadixWritesAnEmptyText) {
    char buffer[8] = "junk";
    EXPECT_STREQ(utoa(42, buffer, 0), "");
    EXPECT_STREQ(utoa(42, buffer, 1), "");
    EXPECT_STREQ(utoa(42, buffer, 37), "");
}

TEST(NameTables, RegisterLookupByClassNumberAndSize) {
    auto lookup = [](unsigned cls, unsigned number, unsigned size) {
        // Three sizes per register: number 4 at size 2 is entry 4 * 3 + 2 = 14, "esp".
        return std::string(regnamestab[cls][number * 3 + size]);
    };
    EXPECT_EQ(lookup(0, 4, 0), "ah");
    EXPECT_EQ(lookup(0, 4, 1), "sp");
    EXPECT_EQ(lookup(0, 4, 2), "esp");
    EXPECT_EQ(lookup(0, 7, 0), "bh");
    for (unsigned size = 0; size < 3; ++size) {
        EXPECT_EQ(lookup(1, 2, size), "ss");
        EXPECT_EQ(lookup(1, 5, size), "gs");
        EXPECT_EQ(lookup(1, 6, size), "");
        EXPECT_EQ(lookup(2, 7, size), "st(7)");
        EXPECT_EQ(lookup(3, 4, size), "cr4");
        EXPECT_EQ(lookup(4, 6, size), "dr6");
    }
    // Null classes must be tested before indexing; lookup would dereference them.
    for (unsigned cls = 5; cls < 8; ++cls) EXPECT_EQ(regnamestab[cls], nullptr);
}

TEST(NameTables, AddressMarkersAreDistinctFromEveryText) {
    EXPECT_NE(AD_DIRECT, AD_SIB);
    // Rows are r/m, columns 16-bit then 32-bit addressing. Comparing const char* here compares
    // pointers, so markers are recognised by identity.
    EXPECT_EQ(adnames[6 * 2 + 0], AD_DIRECT);
    EXPECT_EQ(adnames[5 * 2 + 1], AD_DIRECT);
    EXPECT_EQ(adnames[4 * 2 + 1], AD_SIB);
    for (const char* entry : adnames) {
        ASSERT_NE(entry, nullptr);
        if (entry != AD_DIRECT && entry != AD_SIB) {
            EXPECT_GT(std::strlen(entry), 1u);
        }
    }
    EXPECT_EQ(valtype[0], 16);
}

}  // namespace
