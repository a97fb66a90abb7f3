#pragma once
// Reproducible bytes for the checksum layer's tests.

#include <cstdint>
#include <vector>

// Reproducible pseudo-random bytes.
inline std::vector<uint8_t> RandomBytes(size_t count, uint32_t seed) {
    std::vector<uint8_t> bytes(count);
    uint32_t x = seed | 1u;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x >> 24);
    }
    return bytes;
}
