/*
 * Checks the size, block count and checksum texts against fixed numbers, without a form or a file.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "file_texts.h"

TEST(FileTexts, SizeTextSwitchesUnitsAboveEachThreshold) {
    // A unit changes only above its threshold: 1024 stays in bytes, and 1025 / 1024 gives 1.00 KB.
    // The sizes from 4 GiB up catch a cut to 32 bits, which would turn 2^32 + 5 into 5 bytes.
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

TEST(FileTexts, SegmentsTextGivesTheCountAndTheSizeOfItsChecksumList) {
    // Four bytes per block: 2 * 4 / 1024 = 0.0078, shown as 0.01.
    const std::pair<int64_t, const char*> cases[] = {
        {1, "1 = 0.00 KB of data"},
        {2, "2 = 0.01 KB of data"},
        {1025, "1025 = 4.00 KB of data"},
        {256, "256 = 1.00 KB of data"},
        {327681, "327681 = 1280.00 KB of data"},  // 5 GiB at 16 KB
        {16777216, "16777216 = 65536.00 KB of data"},
    };
    for (auto [blocks, text] : cases) EXPECT_EQ(FormatSegmentsText(blocks), text) << blocks;
    // Upper-case hexadecimal without leading zeros.
    EXPECT_EQ(FormatCrcText(0xCBF43926u), "CBF43926");
    EXPECT_EQ(FormatCrcText(0), "0");
    EXPECT_EQ(FormatCrcText(0xABCu), "ABC");
}
