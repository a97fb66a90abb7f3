#pragma once
// Damage that a CRC-32 cannot see: eight bytes changed and the four after
// them solved so that the CRC-32 of the whole range stays what it was. The
// CRC is affine in the data, so the four bytes' 32 bits each flip a fixed
// pattern of the result; Gaussian elimination over GF(2) picks the bits that
// undo what the eight changed bytes flipped.

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "crc32.h"

inline uint32_t CrcOf(const uint8_t* data, size_t length) {
    return ~CrcKernelStep(kCrcInitial, data, length);
}

// Changes data[at .. at + 8) and solves data[at + 8 .. at + 12) so that
// CrcOf(data, length) is unchanged; at + 12 must be within length.
inline void ForgeKeepingCrc(uint8_t* data, size_t length, size_t at) {
    if (at + 12 > length) throw std::invalid_argument("no room for a forged change");
    const uint32_t before = CrcOf(data, length);
    for (size_t i = 0; i < 8; ++i) data[at + i] ^= static_cast<uint8_t>(0xa5 + 17 * i);
    // What each of the 32 bits flips in the CRC, measured on zeros of the same length.
    std::vector<uint8_t> zeros(length, 0);
    const uint32_t base = CrcOf(zeros.data(), length);
    std::array<uint32_t, 32> flips{};
    for (size_t bit = 0; bit < 32; ++bit) {
        zeros[at + 8 + bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        flips[bit] = CrcOf(zeros.data(), length) ^ base;
        zeros[at + 8 + bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    }
    // Solve flips · x = want over GF(2): rows are result bits, columns the 32 bits.
    const uint32_t want = CrcOf(data, length) ^ before;
    std::array<uint64_t, 32> rows{};  // low 32 bits: the columns; bit 32: the right-hand side
    for (size_t r = 0; r < 32; ++r) {
        for (size_t c = 0; c < 32; ++c) rows[r] |= uint64_t{(flips[c] >> r) & 1u} << c;
        rows[r] |= uint64_t{(want >> r) & 1u} << 32;
    }
    for (size_t c = 0, r = 0; c < 32; ++c, ++r) {
        size_t pivot = r;
        while (pivot < 32 && !((rows[pivot] >> c) & 1)) ++pivot;
        if (pivot == 32) throw std::logic_error("the CRC's bits are not independent here");
        std::swap(rows[r], rows[pivot]);
        for (size_t other = 0; other < 32; ++other) {
            if (other != r && ((rows[other] >> c) & 1)) rows[other] ^= rows[r];
        }
    }
    for (size_t c = 0; c < 32; ++c) {
        if ((rows[c] >> 32) & 1) data[at + 8 + c / 8] ^= static_cast<uint8_t>(1u << (c % 8));
    }
}
