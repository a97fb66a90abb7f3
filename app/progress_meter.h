#pragma once
// Turns a pass's unit count into about 50 steps of a progress bar, and pins the
// bar at its top once a step would carry it past its end.

#include <cstdint>

// What the meter needs of a bar. A step past the upper bound starts over from
// the lower bound (the new position is lower than before): the meter's overrun
// test rests on that.
class ProgressBar {
public:
    virtual ~ProgressBar() = default;
    virtual void SetRange(int lower, int upper) = 0;  // 16-bit bounds
    virtual void SetStep(int step) = 0;
    virtual void SetPos(int pos) = 0;
    virtual void StepIt() = 0;
    virtual int GetPos() = 0;
};

// A bar that shows nothing, for the meter's figures alone: its top, its interval
// and the counts where it ticks.
class NoBar final : public ProgressBar {
public:
    void SetRange(int, int) override {}
    void SetStep(int) override {}
    void SetPos(int) override {}
    void StepIt() override {}
    int GetPos() override { return 0; }
};

class ProgressMeter {
public:
    explicit ProgressMeter(ProgressBar& bar) : m_bar(bar) {}

    // Called once when the pass begins: chooses the bar's scale and the interval.
    void Begin(int64_t count, int64_t top);
    // Called after each counted unit with the site's counter; true when it stepped the bar.
    bool Tick(int64_t n);

    int32_t m_nTop = 0;
    int64_t m_nInterval = 1;
    int32_t m_nLastPos = -1;
    bool m_bStepping = false;

private:
    ProgressBar& m_bar;
};
