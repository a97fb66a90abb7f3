#include "crc32.h"

#include <isa-l/crc.h>

uint8_t Reflect8(uint32_t value) {
    uint8_t result = 0;
    for (unsigned k = 0; k < 8; ++k) {
        if (value & (1u << k)) result = static_cast<uint8_t>(result | (1u << (7 - k)));
    }
    return result;
}

uint32_t Reflect32(uint32_t value) {
    uint32_t result = 0;
    for (unsigned k = 0; k < 32; ++k) {
        if (value & (1u << k)) result |= 1u << (31 - k);
    }
    return result;
}

void BuildCrcTable(uint32_t table[256], uint32_t polynomial) {
    for (uint32_t i = 0; i < 256; ++i) {
        // The reversed index fills the top byte; the MSB-first table is then mirrored.
        uint32_t x = static_cast<uint32_t>(Reflect8(i)) << 24;
        for (int bit = 0; bit < 8; ++bit) x = (x & 0x80000000u) ? (x << 1) ^ polynomial : x << 1;
        table[i] = Reflect32(x);
    }
}

uint32_t CrcTableStep(const uint32_t table[256], uint32_t running, const uint8_t* data, size_t len) {
    for (size_t i = 0; i < len; ++i) running = (running >> 8) ^ table[(running ^ data[i]) & 0xFFu];
    return running;
}

uint32_t CrcKernelStep(uint32_t running, const uint8_t* data, size_t len) {
    if (len == 0) return running;
    // ISA-L takes and returns the finished checksum (complemented on entry and
    // exit), so the running value crosses its boundary complemented.
    return ~crc32_gzip_refl(~running, data, len);
}
