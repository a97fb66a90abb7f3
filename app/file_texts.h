#pragma once
// Texts that several commands show about a file and its blocks.

#include <cstdint>
#include <string>

// "File Size is ..." in bytes up to 1024, in KB up to 1048576, else in MB.
std::string FormatFileSizeText(int64_t size);
// What follows "File Size is ": "9 bytes", "4.88 KB", "300.00 MB".
std::string FormatFileSizeAmount(int64_t size);
// "K = x.xx KB of data": K blocks and the size of their checksum list.
std::string FormatSegmentsText(int64_t blockCount);
// A checksum as upper-case hexadecimal without leading zeros.
std::string FormatCrcText(uint32_t crc);
