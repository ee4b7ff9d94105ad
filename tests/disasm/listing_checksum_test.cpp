// The listing of the seeded random 1 MiB, pinned by its length, line count and checksum: any
// change of speed work to a single character of the listing fails here. (Last changed on
// purpose when retn/retf under 0x66 took their word immediate: 18 places in the stream, each
// listed as before from the next instruction the two listings agree on.)
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "disasm.h"
#include "optab.h"
#include "random_code.h"

namespace {

struct StringSink final : ListingSink {
    std::string text;
    void write(const char* data, size_t size) override { text.append(data, size); }
};

uint64_t fnv1a64(const std::string& text) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001B3ull;
    }
    return h;
}

struct Listing {
    std::string text;
    uint32_t stop;
};

Listing list_random(int mode) {
    const std::vector<uint8_t> code = bench::random_code();
    StringSink sink;
    flags = 0;
    const uint32_t stop = Disasm(code.data(), static_cast<uint32_t>(code.size()), mode, sink);
    return {std::move(sink.text), stop};
}

size_t count_lines(const std::string& text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

}  // namespace

TEST(RandomListing, IsUnchangedWithOffsets) {
    const Listing listing = list_random(1);
    EXPECT_EQ(listing.stop, 1048578u);
    EXPECT_EQ(listing.text.size(), 10079272u);
    EXPECT_EQ(count_lines(listing.text), 490045u);
    EXPECT_EQ(fnv1a64(listing.text), 6961207343283445328ull);
}

TEST(RandomListing, IsUnchangedWithoutOffsets) {
    const Listing listing = list_random(0);
    EXPECT_EQ(listing.stop, 1048578u);
    EXPECT_EQ(listing.text.size(), 5668867u);
    EXPECT_EQ(fnv1a64(listing.text), 1790829346243211572ull);
}
