#include "crc32.h"

#include <isa-l/crc.h>

uint32_t CrcKernelStep(uint32_t running, const uint8_t* data, size_t len) {
    if (len == 0) return running;
    // ISA-L takes and returns the finished checksum (complemented on entry and
    // exit), so the running value crosses its boundary complemented.
    return ~crc32_gzip_refl(~running, data, len);
}

namespace {

// The reflected polynomial: bit 31 is the x^0 term.
constexpr uint32_t kReflectedPolynomial = 0xEDB88320u;

// a * b modulo the polynomial, both reflected.
uint32_t MultiplyModP(uint32_t a, uint32_t b) {
    uint32_t product = 0;
    for (uint32_t m = 1u << 31; m != 0; m >>= 1) {
        if (a & m) product ^= b;
        b = (b & 1u) ? (b >> 1) ^ kReflectedPolynomial : b >> 1;
    }
    return product;
}

// x^(2^k) modulo the polynomial, for k = 0..63.
struct PowerTable {
    PowerTable() {
        uint32_t p = 1u << 30;  // x^1
        for (auto& entry : powers) {
            entry = p;
            p = MultiplyModP(p, p);
        }
    }
    uint32_t powers[64];
};

}  // namespace

uint32_t CrcCombine(uint32_t crcA, uint32_t crcB, int64_t lengthB) {
    static const PowerTable table;
    // Shifting A's checksum past B's bytes is a multiplication by x^(8 * lengthB).
    uint32_t shift = 1u << 31;  // x^0
    auto bits = static_cast<uint64_t>(lengthB);
    for (unsigned k = 3; bits != 0 && k < 64; bits >>= 1, ++k) {
        if (bits & 1u) shift = MultiplyModP(table.powers[k], shift);
    }
    return MultiplyModP(shift, crcA) ^ crcB;
}
