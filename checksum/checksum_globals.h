#pragma once
#include <cstdint>

// Generator polynomial, MSB first with the x^32 term implied. Set at start,
// never changed; only the table builder reads it.
inline uint32_t g_crcPolynomial = 0x04C11DB7u;
