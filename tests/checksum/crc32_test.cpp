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

struct Table {
    Table() { BuildCrcTable(entries, g_crcPolynomial); }
    uint32_t entries[256];
};

TEST(Reflect, MirrorsBits) {
    const struct {
        uint32_t in;
        uint8_t out;
    } cases8[] = {{0x00, 0x00}, {0x01, 0x80}, {0x80, 0x01}, {0xF0, 0x0F}, {0x3C1, 0x83}, {0x12, 0x48}};
    for (const auto& [in, out] : cases8) EXPECT_EQ(Reflect8(in), out) << std::hex << in;

    const struct {
        uint32_t in;
        uint32_t out;
    } cases32[] = {{0x00000001, 0x80000000},
                   {0x80000000, 0x00000001},
                   {0x04C11DB7, 0xEDB88320},
                   {0x12345678, 0x1E6A2C48},
                   {0x0000FFFF, 0xFFFF0000}};
    for (const auto& [in, out] : cases32) EXPECT_EQ(Reflect32(in), out) << std::hex << in;
}

TEST(BuildCrcTable, GivesTheReflectedIeeeTable) {
    const Table table;
    const struct {
        int index;
        uint32_t entry;
    } known[] = {{0, 0x00000000}, {1, 0x77073096}, {128, 0xEDB88320}, {255, 0x2D02EF8D}};
    for (const auto& [index, entry] : known) EXPECT_EQ(table.entries[index], entry) << index;

    const z_crc_t* zlibTable = get_crc_table();
    for (int i = 0; i < 256; ++i) ASSERT_EQ(table.entries[i], zlibTable[i]) << i;
}

TEST(CrcStep, CheckValueOfDigits) {
    const Table table;
    const auto* digits = reinterpret_cast<const uint8_t*>("123456789");
    EXPECT_EQ(~CrcTableStep(table.entries, kCrcInitial, digits, 9), 0xCBF43926u);
    EXPECT_EQ(~CrcKernelStep(kCrcInitial, digits, 9), 0xCBF43926u);
}

// Kernel and table step agree with zlib from the initial value and from any
// running value, so pieces chain whatever their lengths and alignment.
TEST(CrcStep, KernelAndTableAgreeWithZlib) {
    const Table table;
    const std::vector<uint8_t> data = RandomBytes(204800 + 64, 7);
    std::mt19937 rng(11);
    const size_t lengths[] = {0,  1,  2,   3,   7,    8,      15,     16,     31,    63,
                              64, 65, 255, 256, 1000, 102399, 102400, 102401, 204800};
    for (const size_t len : lengths) {
        const size_t offset = rng() % 64;
        const uint8_t* p = data.data() + offset;
        const uint32_t expected = ZlibCrc(p, len);
        EXPECT_EQ(~CrcTableStep(table.entries, kCrcInitial, p, len), expected) << len;
        EXPECT_EQ(~CrcKernelStep(kCrcInitial, p, len), expected) << len;

        const uint32_t running = static_cast<uint32_t>(rng());
        EXPECT_EQ(CrcKernelStep(running, p, len), CrcTableStep(table.entries, running, p, len))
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
            const size_t piece = std::min<size_t>(rng() % 40000, data.size() - done);
            running = CrcKernelStep(running, data.data() + done, piece);
            done += piece;
        }
        ASSERT_EQ(~running, ZlibCrc(data.data(), data.size())) << trial;
    }
}

}  // namespace
