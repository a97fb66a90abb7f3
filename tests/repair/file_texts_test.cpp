/*
 * Pins the exact texts shown for file sizes, block counts and checksums, and repeats the checks of
 * block arithmetic, measuring and opening. The texts come from plain calls on tables of values
 * chosen next to the points where unit or rounding changes.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "file_texts.h"

// A unit changes only above its threshold: 1024 is still bytes and 1025 becomes 1.00 KB, just as
// 1048576 is still 1024.00 KB. MB is the largest unit, so 5 GiB reads 5120.00 MB. 2147483647 bytes
// are a hair under 2048 MB and round up to it.
TEST(FileTexts, SizeTextSwitchesUnitsAboveEachThreshold) {
    const std::pair<int64_t, const char*> cases[] = {
        {0, "File Size is 0 bytes"},
        {9, "File Size is 9 bytes"},
        {1024, "File Size is 1024 bytes"},
        {1025, "File Size is 1.00 KB"},
        {1048576, "File Size is 1024.00 KB"},
        {1048577, "File Size is 1.00 MB"},
        {2147483647, "File Size is 2048.00 MB"},
        {int64_t{4} << 30, "File Size is 4096.00 MB"},
        {(int64_t{1} << 32) + 5, "File Size is 4096.00 MB"},
        {int64_t{5} << 30, "File Size is 5120.00 MB"},
    };
    for (auto [size, text] : cases) EXPECT_EQ(FormatFileSizeText(size), text) << size;
}

// The list takes 4 bytes a block: 2 blocks are 8 bytes, 0.0078 KB, shown as 0.01, while 1 block
// rounds down to 0.00. Checksums are printed in upper-case hex without leading zeros, so 0xABC has
// three digits.
TEST(FileTexts, SegmentsTextGivesTheCountAndTheSizeOfItsChecksumList) {
    const std::pair<int64_t, const char*> cases[] = {
        {1, "1 = 0.00 KB of data"},
        {2, "2 = 0.01 KB of data"},
        {1025, "1025 = 4.00 KB of data"},
        {256, "256 = 1.00 KB of data"},
        {327681, "327681 = 1280.00 KB of data"},  // 5 GiB at 16 KB
        {16777216, "16777216 = 65536.00 KB of data"},
    };
    for (auto [blocks, text] : cases) EXPECT_EQ(FormatSegmentsText(blocks), text) << blocks;
    EXPECT_EQ(FormatCrcText(0xCBF43926u), "CBF43926");
    EXPECT_EQ(FormatCrcText(0), "0");
    EXPECT_EQ(FormatCrcText(0xABCu), "ABC");
}

TEST(FileTexts, BlockBytesWrapAsThirtyTwoBitArithmetic) {
    EXPECT_EQ(BlockBytesOf(16), 16384);
    EXPECT_EQ(BlockBytesOf(0), 0);
    EXPECT_EQ(BlockBytesOf(-5), -5120);
    EXPECT_EQ(BlockBytesOf(2097152), INT32_MIN);
}

TEST(FileTexts, MeasuringTakesEverySizeAndOpeningRefusesNonFiles) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("mendle_measure_" + std::to_string(getpid()));
    fs::create_directories(dir);
    // 2147483647 is the largest size a signed 32-bit number holds and the next one is the first it
    // cannot, so a measurement cut to 32 bits would fail from the third size on.
    for (const off_t size : {off_t{0}, off_t{2147483647}, off_t{2147483648LL}, off_t{5000000000LL}}) {
        fs::path path = dir / "sparse.bin";
        FILE* created = std::fopen(path.c_str(), "wb");
        ASSERT_NE(created, nullptr);
        ASSERT_EQ(ftruncate(fileno(created), size), 0);
        std::fclose(created);
        FILE* file = OpenRegularFile(path.string(), "rb");
        ASSERT_NE(file, nullptr);
        auto measured = MeasureFile(file);
        ASSERT_TRUE(measured.has_value()) << size;
        EXPECT_EQ(*measured, size);
        std::fclose(file);
    }
    EXPECT_EQ(OpenRegularFile(dir.string(), "rb"), nullptr) << "a directory is not a file to read";
    EXPECT_EQ(OpenRegularFile((dir / "missing").string(), "rb"), nullptr);
    fs::remove_all(dir);
}
