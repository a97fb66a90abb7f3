#pragma once
// The block sizes an exchange may use, in KB, and the one conversion to bytes
// that the command line, the form and both sessions share.

#include <cstdint>

inline constexpr int32_t kMinBlockSizeKB = 1;
inline constexpr int32_t kMaxBlockSizeKB = 1024;
inline constexpr int32_t kDefaultBlockSizeKB = 16;
inline constexpr int32_t kBytesPerKB = 1024;
// The texts that name the range (status_texts.h, the command line's help) say 1 to 1024.
static_assert(kMinBlockSizeKB == 1 && kMaxBlockSizeKB == 1024);
static_assert(kMinBlockSizeKB <= kDefaultBlockSizeKB && kDefaultBlockSizeKB <= kMaxBlockSizeKB);

constexpr bool IsBlockSizeKB(int64_t blockSizeKB) {
    return blockSizeKB >= kMinBlockSizeKB && blockSizeKB <= kMaxBlockSizeKB;
}

// Block size in bytes from the block size in KB, as 32-bit signed arithmetic
// would give it (wrapping, without undefined overflow): the form's field may
// hold any number, and "Check Stats" shows what it gives.
constexpr int32_t BlockBytesOf(int32_t blockSizeKB) {
    return static_cast<int32_t>(static_cast<uint32_t>(blockSizeKB) * static_cast<uint32_t>(kBytesPerKB));
}

// The longest checksum list either side takes (64 MiB as it travels), so that
// no list is sized by a peer's number beyond it.
inline constexpr int64_t kMaxListEntries = int64_t{1} << 24;
