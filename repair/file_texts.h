#pragma once
// Texts that several commands show about a file and its blocks, and the
// opening and measuring of a file.

#include <sys/stat.h>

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

// Opens name (flags O_RDONLY or O_RDWR) when it names a regular file, and
// fills info; -1 otherwise, with the failure reason set ("big.iso: No such
// file or directory", "folder: Is a directory", "fifo: not a regular file").
// Never blocks: the open is non-blocking until the type is known, so a FIFO
// or a device is refused at once rather than waited on.
int OpenRegularFd(const std::string& name, int flags, struct stat& info);

// The same as a stream in mode ("rb", or "rb+" for update).
FILE* OpenRegularFile(const std::string& name, const char* mode);

// Size of an open file (stream left at its end), or nothing when it cannot be measured.
std::optional<int64_t> MeasureFile(FILE* file);
