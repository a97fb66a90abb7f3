/*
 * Each function fills a fixed stack buffer with snprintf and returns it as a string;
 * FormatFileSizeText only puts its lead words before the amount.
 */
#include "file_texts.h"

#include <cinttypes>
#include <cstdio>

std::string FormatFileSizeText(int64_t size) {
    return "File Size is " + FormatFileSizeAmount(size);
}

std::string FormatFileSizeAmount(int64_t size) {
    char text[64] = {};
    // Both bounds are strict: 1024 stays "1024 bytes", while 5000 gives "4.88 KB".
    if (size > 1048576) {
        std::snprintf(text, sizeof text, "%.2f MB", static_cast<double>(size) / 1048576.0);
    } else if (size > 1024) {
        std::snprintf(text, sizeof text, "%.2f KB", static_cast<double>(size) / 1024.0);
    } else {
        std::snprintf(text, sizeof text, "%" PRId64 " bytes", size);
    }
    return text;
}

std::string FormatSegmentsText(int64_t blockCount) {
    char text[64] = {};
    // 256 blocks make one KB: 512 gives "512 = 2.00 KB of data".
    std::snprintf(text, sizeof text, "%" PRId64 " = %.2f KB of data", blockCount,
                  static_cast<double>(blockCount) / 256.0);
    return text;
}

std::string FormatCrcText(uint32_t crc) {
    char text[16] = {};
    std::snprintf(text, sizeof text, "%" PRIX32, crc);
    return text;
}
