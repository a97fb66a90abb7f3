/*
 * Holds CrcKernelStep to zlib's crc32 and to the known check value of nine digits. The kernel
 * works on a running value that starts at kCrcInitial, while zlib deals in finished checksums, so
 * the tests complement one side before they compare. Data, offsets and piece lengths come from
 * fixed seeds, so a failure repeats.
 */
#include "crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

#include "checksum_fakes.h"

namespace {

uint32_t ZlibCrc(const uint8_t* data, size_t len) {
    return static_cast<uint32_t>(crc32(0, data, static_cast<uInt>(len)));
}

TEST(CrcStep, CheckValueOfDigits) {
    const auto* digits = reinterpret_cast<const uint8_t*>("123456789");
    EXPECT_EQ(~CrcKernelStep(kCrcInitial, digits, 9), 0xCBF43926u);
}

// The kernel agrees with zlib from the initial value and from any running
// value, so pieces chain whatever their lengths and alignment.
TEST(CrcStep, KernelAgreesWithZlib) {
    // The 64 spare bytes let the longest length, 204800, start at an offset of up to 63 and stay
    // inside the buffer.
    const std::vector<uint8_t> data = RandomBytes(204800 + 64, 7);
    std::mt19937 rng(11);
    const size_t lengths[] = {0,  1,  2,   3,   7,    8,      15,     16,     31,    63,
                              64, 65, 255, 256, 1000, 102399, 102400, 102401, 204800};
    for (const size_t len : lengths) {
        const size_t offset = rng() % 64;
        const uint8_t* p = data.data() + offset;
        const uint32_t expected = ZlibCrc(p, len);
        EXPECT_EQ(~CrcKernelStep(kCrcInitial, p, len), expected) << len;

        // zlib takes and gives the finished checksum: the running value complemented.
        const uint32_t running = static_cast<uint32_t>(rng());
        EXPECT_EQ(CrcKernelStep(running, p, len),
                  ~static_cast<uint32_t>(crc32(~running, p, static_cast<uInt>(len))))
            << len << " from " << std::hex << running;
    }
}

TEST(CrcStep, KernelPiecesChain) {
    const std::vector<uint8_t> data = RandomBytes(300000, 3);
    std::mt19937 rng(5);
    for (int trial = 0; trial < 20; ++trial) {
        uint32_t running = kCrcInitial;
        size_t done = 0;
        while (done < data.size()) {
            // The remainder can be 0, and such an empty piece must leave the running value as it
            // is; the minimum ends the last piece at the end of the data.
            const size_t piece = std::min<size_t>(rng() % 40000, data.size() - done);
            running = CrcKernelStep(running, data.data() + done, piece);
            done += piece;
        }
        ASSERT_EQ(~running, ZlibCrc(data.data(), data.size())) << trial;
    }
}

}  // namespace
