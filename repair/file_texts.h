#pragma once
// Texts that several commands show about a file and its blocks, and the
// measuring of a file.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "block_size.h"

// "File Size is ..." in bytes up to 1024, in KB up to 1048576, else in MB.
std::string FormatFileSizeText(int64_t size);
// "K = x.xx KB of data": K blocks and the size of their checksum list.
std::string FormatSegmentsText(int64_t blockCount);
// A checksum as upper-case hexadecimal without leading zeros.
std::string FormatCrcText(uint32_t crc);

// Opens name in mode when it names a regular file; nullptr otherwise, with
// the failure reason set ("big.iso: No such file or directory").
FILE* OpenRegularFile(const std::string& name, const char* mode);

// Size of an open file (stream left at its end), or nothing when it cannot be measured.
std::optional<int64_t> MeasureFile(FILE* file);
