#pragma once
// The damage step: positions and new byte values drawn from a seed, each write
// reported on the console as it happens.

#include <cstdint>
#include <ostream>

#include "patch_file.h"

// The fraction an error uses when no error before it has drawn one.
inline constexpr uint32_t kFirstFraction = 0;

// fraction thousandths of size, with the single-precision 0.001 as the factor.
uint32_t ErrorOffset(uint32_t fraction, uint32_t size);

enum class DamageOutcome { Done, EmptyFile, ReadFailed, WriteFailed };

// Overwrites count bytes of a file of size bytes (nothing when count <= 0),
// printing "epos" and "Error will be at" for each. Stops at the first failed
// read or write; an empty file with count >= 1 is left alone.
DamageOutcome InsertErrors(PatchFile& file, uint32_t size, int32_t count, uint32_t seed, std::ostream& out);
