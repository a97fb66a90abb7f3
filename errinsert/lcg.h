#pragma once
// The 15-bit linear congruential generator the damage positions are drawn from.
// Written out so every platform draws the same sequence from the same seed.

#include <cstdint>

class Lcg {
public:
    explicit Lcg(uint32_t seed) : m_state(seed) {}

    // Next value, 0..32767.
    uint32_t Next();

private:
    uint32_t m_state;
};
