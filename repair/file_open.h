#pragma once
// The opening and measuring of a file: regular files only, never waited on.

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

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
