// The protected-mode guest programs the build assembles into X86_PM_GUEST_DIR, and the text of
// the values they report, for a failure's message.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace guest_files {

// The first reports, for a failure's message.
inline std::string listed(const std::vector<uint32_t>& values) {
    std::string out;
    char word[16];
    for (size_t k = 0; k < values.size() && k < 64; ++k) {
        std::snprintf(word, sizeof word, "%X ", values[k]);
        out += word;
    }
    return out;
}

inline std::vector<uint8_t> read_guest(const std::string& name) {
    std::ifstream in(std::string(X86_PM_GUEST_DIR) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace guest_files
