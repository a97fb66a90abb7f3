/*
 * Checks that a meter turns a running count into a limited number of bar steps, with a FakeBar in
 * place of the window's control. One test looks at the scale, step and interval Begin() picks and
 * the state it resets; the other runs whole passes of Tick() and compares the bar at chosen
 * counts. Begin() must come first, since the ticks go by its interval. A step past the top wraps
 * the bar, whereupon the meter pins it at the top and stops stepping.
 */
#include "progress_meter.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "../checksum/checksum_fakes.h"
#include "meter_fakes.h"

namespace {

TEST(ProgressMeterBegin, ChoosesScaleAndInterval) {
    const struct {
        // count sets the interval and the scale, top the upper bound and step: {99, 100} gives 99
        // / 50 = 1 and 100 / 50 = 2. From a count of 65000 the bar runs to 50, since 16 bits would
        // turn 70000 into 4464.
        int32_t count, top;
        int upper, step;
        int32_t interval, meterTop;
    } cases[] = {
        {0, 0, 0, 1, 1, 0},
        {49, 49, 49, 1, 1, 49},
        {50, 50, 50, 1, 1, 50},
        {99, 100, 100, 2, 1, 100},
        {64999, 64999, 64999, 1299, 1299, 64999},
        {64999, 65000, 65000, 1300, 1299, 65000},
        {65000, 65000, 50, 1, 1300, 50},
        {70000, 70000, 50, 1, 1400, 50},
    };
    for (const auto& [count, top, upper, step, interval, meterTop] : cases) {
        SCOPED_TRACE(testing::Message() << "Begin(" << count << ", " << top << ")");
        FakeBar bar;
        bar.m_pos = 37;  // left over from an earlier pass
        ProgressMeter meter(bar);
        meter.m_nLastPos = 5;
        meter.Begin(count, top);
        EXPECT_EQ(bar.m_lower, 0);
        EXPECT_EQ(bar.m_upper, upper);
        EXPECT_EQ(bar.m_step, step);
        EXPECT_EQ(bar.m_pos, 0);
        EXPECT_EQ(meter.m_nInterval, interval);
        EXPECT_EQ(meter.m_nTop, meterTop);
        EXPECT_EQ(meter.m_nLastPos, -1);
        EXPECT_TRUE(meter.m_bStepping);
    }
}

// One pass: Begin(count, top), then Tick(n) for n = firstN..lastN.
struct PassCase {
    const char* name;
    // A tick steps when n is a multiple of the interval, and 0 is one: J=100 steps at 0, 2, ...
    // 100, 51 times, while L=101, starting at 1, steps 50 times.
    int32_t count, top, firstN, lastN;
    int steps;          // ticks that stepped the bar
    int32_t lastStepN;  // n of the last of them
    int finalPos;
    bool pinned;                                    // an overrun stopped the stepping
    std::vector<std::pair<int32_t, int>> posAfter;  // bar position after Tick(n)
};

TEST(ProgressMeterTick, Passes) {
    // sum: a checksum pass over J blocks; serve/receive: d blocks sent or
    // received; bytes: the whole-file pass over L bytes.
    const PassCase cases[] = {
        {"sum J=99", 99, 100, 0, 99, 51, 50, 100, true, {{0, 2}, {48, 98}, {49, 100}, {50, 100}}},
        {"sum J=100", 100, 101, 0, 100, 51, 100, 101, true, {{98, 100}, {99, 100}, {100, 101}}},
        {"sum J=64999", 64999, 65000, 0, 64999, 51, 64950, 65000, true, {{63651, 65000}, {64949, 65000}}},
        {"sum J=65000", 65000, 65001, 0, 65000, 51, 65000, 50, true, {{63700, 50}, {64999, 50}}},
        {"serve d=1", 1, 1, 0, 0, 1, 0, 1, false, {{0, 1}}},
        {"receive d=1", 1, 1, 1, 1, 1, 1, 1, false, {{1, 1}}},
        {"serve d=101", 101, 101, 0, 100, 51, 100, 101, true, {{98, 100}, {100, 101}}},
        {"serve d=152", 152, 152, 0, 151, 51, 150, 152, true, {{147, 150}, {149, 150}, {151, 152}}},
        {"receive d=70000",
         70000,
         70000,
         1,
         70000,
         50,
         70000,
         50,
         false,
         {{1399, 0}, {1400, 1}, {69999, 49}}},
        {"bytes L=30", 30, 30, 1, 30, 30, 30, 30, false, {{1, 1}, {29, 29}}},
        {"bytes L=101", 101, 101, 1, 101, 50, 100, 100, false, {{1, 0}, {2, 2}, {101, 100}}},
        {"bytes L=65000", 65000, 65000, 1, 65000, 50, 65000, 50, false, {{1299, 0}, {1300, 1}, {64999, 49}}},
        {"bytes L=0", 0, 0, 1, 0, 0, 0, 0, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBar bar;
        ProgressMeter meter(bar);
        meter.Begin(c.count, c.top);
        int steps = 0;
        int32_t lastStepN = -1;
        size_t next = 0;
        for (int32_t n = c.firstN; n <= c.lastN; ++n) {
            if (meter.Tick(n)) {
                ++steps;
                lastStepN = n;
                // The step that overruns is left out: in J=99, Tick(50) takes 100 + 2 past the
                // top, FakeBar wraps to 2, and the bar ends on 100.
                if (meter.m_bStepping) {
                    EXPECT_EQ(meter.m_nLastPos, bar.m_pos) << "after Tick(" << n << ")";
                }
            }
            // A single cursor walks posAfter, so checkpoints must be listed in rising n; one out
            // of order is passed by and leaves next short of the size.
            if (next < c.posAfter.size() && c.posAfter[next].first == n) {
                EXPECT_EQ(bar.m_pos, c.posAfter[next].second) << "after Tick(" << n << ")";
                ++next;
            }
        }
        EXPECT_EQ(next, c.posAfter.size()) << "checkpoint outside the pass";
        EXPECT_EQ(steps, c.steps);
        EXPECT_EQ(bar.m_stepIts, c.steps);
        if (c.steps > 0) {
            EXPECT_EQ(lastStepN, c.lastStepN);
        }
        EXPECT_EQ(bar.m_pos, c.finalPos);
        EXPECT_EQ(meter.m_bStepping, !c.pinned);
    }
}

}  // namespace
