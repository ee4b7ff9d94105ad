// The disassembler on arbitrary bytes, in both modes. Besides the sanitizers' checks of every
// access, the two listings must agree: mode 1 is mode 0 with an "%08X:" offset in front of each
// line, the offsets rise and lie inside the buffer, and the scan ends at the length or at most
// 9 bytes (SIB, disp32, imm32) past it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>

#include "disasm.h"
#include "optab.h"

namespace {

struct StringSink final : ListingSink {
    void write(const char* text, size_t size) override { listing.append(text, size); }
    std::string listing;
};

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "disasm fuzz: %s\n", what);
    std::abort();
}

bool is_upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

uint32_t list(const uint8_t* data, uint32_t len, int mode, std::string& listing) {
    flags = 0;  // the precondition of a call; a trailing 0x66 of the last input leaves F_DP
    StringSink sink;
    const uint32_t end = Disasm(data, len, mode, sink);
    listing = std::move(sink.listing);
    return end;
}

// Mode 1 without its offsets, checking each offset on the way.
std::string strip_offsets(std::string_view with, uint32_t len) {
    std::string without;
    int64_t previous = -1;
    while (!with.empty()) {
        if (with.size() < 9 || with[8] != ':') fault("a mode 1 line without its offset");
        uint32_t offset = 0;
        for (int i = 0; i < 8; ++i) {
            if (!is_upper_hex(with[i])) fault("an offset that is not upper-case hexadecimal");
            offset = offset * 16 + static_cast<uint32_t>(with[i] <= '9' ? with[i] - '0' : with[i] - 'A' + 10);
        }
        if (offset >= len || int64_t{offset} <= previous) fault("offsets out of order or past the buffer");
        previous = offset;
        with.remove_prefix(9);
        const size_t eol = with.find('\n');
        const size_t take = eol == std::string_view::npos ? with.size() : eol + 1;
        without.append(with.substr(0, take));
        with.remove_prefix(take);
    }
    return without;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint32_t len = static_cast<uint32_t>(size);
    std::string plain, offsets;
    const uint32_t end0 = list(data, len, 0, plain);
    const uint32_t end1 = list(data, len, 1, offsets);

    if (end0 < len || end0 > uint64_t{len} + 9) fault("scan ended outside [len, len + 9]");
    if (end1 != end0) fault("the modes stopped at different positions");
    for (const char c : plain)
        if ((c < 0x20 || c > 0x7E) && c != '\n') fault("a character outside printable ASCII");
    if (strip_offsets(offsets, len) != plain) fault("mode 1 is not mode 0 with offsets");
    return 0;
}
