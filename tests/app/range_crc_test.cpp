#include "range_crc.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

#include "../checksum/checksum_fakes.h"
#include "meter_fakes.h"

namespace {

uint32_t ZlibCrc(const std::vector<uint8_t>& data, size_t from, size_t count) {
    return static_cast<uint32_t>(crc32(0, data.data() + from, static_cast<uInt>(count)));
}

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// A file holding the first `length` bytes of data.
FilePtr TempFileWith(const std::vector<uint8_t>& data, size_t length = SIZE_MAX) {
    FilePtr file(tmpfile());
    EXPECT_NE(file, nullptr);
    if (file) {
        const size_t count = std::min(length, data.size());
        EXPECT_EQ(fwrite(data.data(), 1, count, file.get()), count);
        EXPECT_EQ(fflush(file.get()), 0);
    }
    return file;
}

// What a per-byte loop of Tick(1), Tick(2), ... does with the meter.
struct NaivePass {
    FakeBar bar;
    std::vector<int32_t> stepAfter;  // byte counts where the bar stepped
    std::vector<int> posAtStep;
    bool stepping = false;
};

NaivePass RunNaive(int32_t length) {
    NaivePass pass;
    ProgressMeter meter(pass.bar);
    meter.Begin(length, length);
    for (int32_t n = 1; n <= length; ++n) {
        if (meter.Tick(n)) {
            pass.stepAfter.push_back(n);
            pass.posAtStep.push_back(pass.bar.m_pos);
        }
    }
    pass.stepping = meter.m_bStepping;
    return pass;
}

struct ProgressRun {
    RangeCrcResult result;
    FakeBar bar;
    int barUpperAtBegin = -1;
    std::vector<int> posAtStep;
    bool stepping = false;
};

// [start, end) of a file that holds the first fileBytes bytes of data, its
// bytes ticking the meter as the window's show does.
ProgressRun RunWithProgress(const std::vector<uint8_t>& data, int32_t start, int32_t end,
                            size_t fileBytes = SIZE_MAX, const std::atomic<bool>* stop = nullptr) {
    ProgressRun run;
    const FilePtr file = TempFileWith(data, fileBytes);
    ProgressMeter meter(run.bar);
    RangeTicks ticks(meter);
    ticks.Begin(end - start);
    run.barUpperAtBegin = run.bar.m_upper;
    run.result = CrcOfFileRange(
        fileno(file.get()), start, end,
        [&](int64_t done) { ticks.TickTo(done, [&](int64_t) { run.posAtStep.push_back(run.bar.m_pos); }); },
        stop);
    run.stepping = meter.m_bStepping;
    return run;
}

}  // namespace

// The bar steps as a per-byte tick would step it, for the bytes there were,
// and the checksum is the range's.
TEST(RangeCrcWithProgress, StepsLikePerByteTicks) {
    const std::vector<uint8_t> data = RandomBytes(320000, 4);
    const std::pair<int32_t, int32_t> ranges[] = {
        {0, 0},         {0, 7},     {0, 49},     {0, 50},     {0, 101},
        {3, 64999 + 3}, {0, 65000}, {0, 102401}, {0, 300000}, {1234, 1234 + 204801},
        {11, 11 + 99},
    };
    for (const auto& [start, end] : ranges) {
        const int32_t length = end - start;
        SCOPED_TRACE(testing::Message() << "[" << start << ", " << end << ")");
        const NaivePass naive = RunNaive(length);

        const ProgressRun run = RunWithProgress(data, start, end);
        EXPECT_EQ(run.barUpperAtBegin, naive.bar.m_upper);
        EXPECT_EQ(run.posAtStep, naive.posAtStep);
        EXPECT_EQ(run.bar.m_stepIts, naive.bar.m_stepIts);
        EXPECT_EQ(run.bar.m_pos, naive.bar.m_pos);
        EXPECT_EQ(run.stepping, naive.stepping);
        EXPECT_EQ(run.result.crc, ZlibCrc(data, static_cast<size_t>(start), static_cast<size_t>(length)));
        EXPECT_TRUE(run.result.atEnd);
        EXPECT_TRUE(run.result.failure.empty());

        // A file that ends just before and just at a step's byte: the k-th step
        // comes after byte stepAfter[k] and not a byte sooner.
        if (naive.stepAfter.empty()) continue;
        for (const size_t k : {size_t{0}, naive.stepAfter.size() / 2, naive.stepAfter.size() - 1}) {
            const auto at = static_cast<size_t>(start) + static_cast<size_t>(naive.stepAfter[k]);
            const ProgressRun before = RunWithProgress(data, start, end, at - 1);
            EXPECT_EQ(before.posAtStep.size(), k) << "file ends at " << at - 1;
            EXPECT_FALSE(before.result.atEnd);
            EXPECT_EQ(RunWithProgress(data, start, end, at).posAtStep.size(), k + 1) << "file ends at " << at;
        }
    }
}

TEST(RangeCrcWithProgress, EmptyRangeLeavesBarEmpty) {
    const std::vector<uint8_t> data = RandomBytes(16, 5);
    const ProgressRun run = RunWithProgress(data, 8, 8);
    EXPECT_EQ(run.bar.m_upper, 0);
    EXPECT_EQ(run.bar.m_pos, 0);
    EXPECT_EQ(run.bar.m_stepIts, 0);
    EXPECT_EQ(run.result.crc, 0u);
    EXPECT_TRUE(run.result.atEnd);
}

// Once the bar is pinned the rest of the range still counts in the checksum.
TEST(RangeCrcWithProgress, PinnedBarKeepsChecksumWhole) {
    const std::vector<uint8_t> data = RandomBytes(250000, 8);
    const FilePtr file = TempFileWith(data);
    for (const int32_t length : {10, 5000, 250000}) {
        SCOPED_TRACE(length);
        FakeBar bar;
        ProgressMeter meter(bar);
        RangeTicks ticks(meter);
        int steps = 0;
        ticks.Begin(length);
        // A bar one step short of its top: the second step runs over and pins it.
        bar.SetPos(bar.m_upper - bar.m_step);
        const RangeCrcResult result = CrcOfFileRange(fileno(file.get()), 0, length, [&](int64_t done) {
            ticks.TickTo(done, [&](int64_t) { ++steps; });
        });
        EXPECT_EQ(steps, 2);
        EXPECT_FALSE(meter.m_bStepping);
        EXPECT_EQ(bar.m_pos, bar.m_upper);
        EXPECT_EQ(result.crc, ZlibCrc(data, 0, static_cast<size_t>(length)));
    }
}

TEST(RangeCrcWithProgress, AFileShorterThanTheRangeOrAStopEndsThePassShort) {
    const std::vector<uint8_t> data = RandomBytes(400000, 6);
    const ProgressRun shortFile = RunWithProgress(data, 0, 400000, 150000);
    EXPECT_FALSE(shortFile.result.atEnd);
    EXPECT_EQ(shortFile.result.crc, ZlibCrc(data, 0, 150000)) << "the checksum of what was there";
    const std::vector<int32_t> stepAfter = RunNaive(400000).stepAfter;
    EXPECT_EQ(shortFile.posAtStep.size(),
              static_cast<size_t>(
                  std::count_if(stepAfter.begin(), stepAfter.end(), [](int32_t n) { return n <= 150000; })));

    const std::atomic<bool> stop{true};
    const ProgressRun stopped = RunWithProgress(data, 0, 400000, SIZE_MAX, &stop);
    EXPECT_FALSE(stopped.result.atEnd);
    EXPECT_TRUE(stopped.posAtStep.empty());
    EXPECT_TRUE(stopped.result.failure.empty()) << "a stop is no failure";
}
