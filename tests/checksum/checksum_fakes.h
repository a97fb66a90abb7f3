#pragma once
// Test doubles for the checksum layer: a bar with the Win32 progress bar's
// behaviour, and an in-memory stream that logs each call and can run dry.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "progress_meter.h"
#include "range_stream.h"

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

// Serves bytes from memory. Every call is logged ("rewind", "seek 5", "read 100");
// after budget bytes in all, reads yield nothing.
class MemoryStream final : public RangeStream {
public:
    explicit MemoryStream(const std::vector<uint8_t>& data, size_t budget = SIZE_MAX)
        : m_data(data), m_budget(budget) {}

    void Rewind() override {
        m_log.push_back("rewind");
        m_pos = 0;
    }
    void SeekSet(int64_t offset) override {
        m_log.push_back("seek " + std::to_string(offset));
        m_pos = static_cast<size_t>(offset);
    }
    size_t Read(void* buffer, size_t bytes) override {
        m_log.push_back("read " + std::to_string(bytes));
        const size_t available = m_pos < m_data.size() ? m_data.size() - m_pos : 0;
        const size_t got = std::min({bytes, available, m_budget - m_served});
        if (got != 0) std::memcpy(buffer, m_data.data() + m_pos, got);
        m_pos += got;
        m_served += got;
        return got;
    }
    int64_t Tell() override { return static_cast<int64_t>(m_pos); }

    std::vector<std::string> m_log;
    size_t m_served = 0;

private:
    const std::vector<uint8_t>& m_data;
    size_t m_budget;
    size_t m_pos = 0;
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
