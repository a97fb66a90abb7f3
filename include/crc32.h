#pragma once
// CRC-32 of IEEE 802.3 (reflected, polynomial 0x04C11DB7 written MSB first),
// computed with ISA-L at memory speed. The running value starts at
// 0xFFFFFFFF; the checksum is its complement after the last byte.

#include <cstddef>
#include <cstdint>

constexpr uint32_t kCrcInitial = 0xFFFFFFFFu;

// Advances the running value over len bytes.
uint32_t CrcKernelStep(uint32_t running, const uint8_t* data, size_t len);

// The checksum of A followed by B, from the checksum of A, the checksum of B
// and B's length: how ranges read apart are joined into one checksum.
uint32_t CrcCombine(uint32_t crcA, uint32_t crcB, int64_t lengthB);
