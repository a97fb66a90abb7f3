#pragma once
// CRC-32 of IEEE 802.3 (reflected, polynomial 0x04C11DB7 written MSB first).
//
// Two ways to advance a running value over bytes: the table step, one lookup per
// byte through a table built by BuildCrcTable (the reference), and the kernel,
// which computes the same thing with ISA-L at memory speed. The running value
// starts at 0xFFFFFFFF; the checksum is its complement after the last byte.

#include <cstddef>
#include <cstdint>

#include "checksum_globals.h"

constexpr uint32_t kCrcInitial = 0xFFFFFFFFu;

// Bit k of the low 8 bits of value becomes bit 7 - k.
uint8_t Reflect8(uint32_t value);
// Bit k becomes bit 31 - k.
uint32_t Reflect32(uint32_t value);

// Fills table[0..255] from the polynomial, MSB-first, mirrored in index and entry.
void BuildCrcTable(uint32_t table[256], uint32_t polynomial);

// One table lookup per byte.
uint32_t CrcTableStep(const uint32_t table[256], uint32_t running, const uint8_t* data, size_t len);

// Same result as CrcTableStep with the standard table, computed with ISA-L.
uint32_t CrcKernelStep(uint32_t running, const uint8_t* data, size_t len);

// The checksum of A followed by B, from the checksum of A, the checksum of B
// and B's length: how ranges read apart are joined into one checksum.
uint32_t CrcCombine(uint32_t crcA, uint32_t crcB, int64_t lengthB);
