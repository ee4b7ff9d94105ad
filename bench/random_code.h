// The benchmarks' input: a fixed stream of pseudo-random bytes, the same on every machine and
// in every run (splitmix64, seeded), so that listings and counts can be compared over time.
#pragma once

#include <cstdint>
#include <vector>

namespace bench {

inline constexpr uint32_t kRandomCodeSize = 0x100000;  // what x86vm lists at most: 1 MiB
inline constexpr uint64_t kRandomCodeSeed = 0x5EED0086;

inline std::vector<uint8_t> random_code(uint32_t size = kRandomCodeSize,
                                        uint64_t seed = kRandomCodeSeed) {
    std::vector<uint8_t> bytes(size);
    uint64_t state = seed;
    for (uint32_t i = 0; i < size; i += 8) {
        state += 0x9E3779B97F4A7C15ull;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        for (uint32_t k = 0; k < 8 && i + k < size; ++k) bytes[i + k] = static_cast<uint8_t>(z >> (8 * k));
    }
    return bytes;
}

}  // namespace bench
