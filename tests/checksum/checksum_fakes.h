#pragma once
// Test doubles for the checksum layer: a bar with the Win32 progress bar's
// behaviour, and reproducible bytes.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "progress_meter.h"

// 16-bit bounds; a position is kept inside the range; a step past the upper
// bound starts over from the lower bound.
class FakeBar final : public ProgressBar {
public:
    void SetRange(int lower, int upper) override {
        m_lower = lower & 0xFFFF;
        m_upper = upper & 0xFFFF;
        m_pos = Clamp(m_pos);
    }
    void SetStep(int step) override { m_step = step; }
    void SetPos(int pos) override { m_pos = Clamp(pos); }
    void StepIt() override {
        ++m_stepIts;
        const int sum = m_pos + m_step;
        if (sum > m_upper)
            m_pos = m_upper > m_lower ? m_lower + (sum - m_lower) % (m_upper - m_lower) : m_lower;
        else
            m_pos = sum;
    }
    int GetPos() override { return m_pos; }

    int m_lower = 0;
    int m_upper = 100;
    int m_step = 10;
    int m_pos = 0;
    int m_stepIts = 0;

private:
    int Clamp(int pos) const { return std::clamp(pos, m_lower, std::max(m_lower, m_upper)); }
};

// Reproducible pseudo-random bytes.
inline std::vector<uint8_t> RandomBytes(size_t count, uint32_t seed) {
    std::vector<uint8_t> bytes(count);
    uint32_t x = seed | 1u;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x >> 24);
    }
    return bytes;
}
