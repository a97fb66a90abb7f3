#pragma once
// A bar with the Win32 progress bar's behaviour, for the window's meter.

#include <algorithm>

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
