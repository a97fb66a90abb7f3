#include "range_crc.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "checksum_fakes.h"

namespace {

using Log = std::vector<std::string>;

uint32_t ZlibCrc(const std::vector<uint8_t>& data, size_t from, size_t count) {
    return static_cast<uint32_t>(crc32(0, data.data() + from, static_cast<uInt>(count)));
}

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

FilePtr TempFileWith(const std::vector<uint8_t>& data) {
    FilePtr file(tmpfile());
    EXPECT_NE(file, nullptr);
    if (file) {
        EXPECT_EQ(fwrite(data.data(), 1, data.size(), file.get()), data.size());
    }
    return file;
}

class RangeCrcFile : public testing::Test {
protected:
    static constexpr int32_t kSize = 310000;
    static void SetUpTestSuite() { s_data = new std::vector<uint8_t>(RandomBytes(kSize, 42)); }
    static void TearDownTestSuite() {
        delete s_data;
        s_data = nullptr;
    }
    void SetUp() override { m_file = TempFileWith(*s_data); }

    static std::vector<uint8_t>* s_data;
    FilePtr m_file;
};
std::vector<uint8_t>* RangeCrcFile::s_data = nullptr;

TEST(RangeCrc, DigitsFile) {
    const std::string digits = "123456789";
    FilePtr file = TempFileWith(std::vector<uint8_t>(digits.begin(), digits.end()));
    ASSERT_NE(file, nullptr);
    StdioRangeStream stream(file.get());
    const RangeCrcResult result = CrcOfStreamRange(stream, 0, 9);
    EXPECT_EQ(result.crc, 0xCBF43926u);
    EXPECT_TRUE(result.atEnd);
}

// Ranges in no particular order: each call positions the stream itself.
TEST_F(RangeCrcFile, MatchesZlibOverRealFile) {
    std::vector<std::pair<int32_t, int32_t>> ranges = {
        {0, 0},      {0, 1},      {0, 9},           {0, 102399},    {0, 102400},        {0, 102401},
        {0, 204800}, {5, 102405}, {102400, 204801}, {77777, 77780}, {kSize - 1, kSize}, {kSize, kSize},
        {1, kSize},  {0, kSize},
    };
    std::mt19937 rng(9);
    for (int i = 0; i < 20; ++i) {
        const auto a = static_cast<int32_t>(rng() % (kSize + 1));
        const auto b = static_cast<int32_t>(rng() % (kSize + 1));
        ranges.emplace_back(std::min(a, b), std::max(a, b));
    }
    StdioRangeStream stream(m_file.get());
    for (const auto& [start, end] : ranges) {
        SCOPED_TRACE(testing::Message() << "[" << start << ", " << end << ")");
        const RangeCrcResult result = CrcOfStreamRange(stream, start, end);
        EXPECT_EQ(result.crc, ZlibCrc(*s_data, static_cast<size_t>(start), static_cast<size_t>(end - start)));
        EXPECT_TRUE(result.atEnd);
        EXPECT_EQ(ftell(m_file.get()), end);
    }
}

// A range reaching past the end of the file stops and says so; the checksum
// covers the bytes that were there.
TEST_F(RangeCrcFile, PastEndOfFileStops) {
    const std::pair<int32_t, int32_t> ranges[] = {
        {kSize - 5, kSize + 10}, {0, kSize + 300000}, {kSize + 10, kSize + 20}};
    StdioRangeStream stream(m_file.get());
    for (const auto& [start, end] : ranges) {
        SCOPED_TRACE(testing::Message() << "[" << start << ", " << end << ")");
        const RangeCrcResult result = CrcOfStreamRange(stream, start, end);
        EXPECT_FALSE(result.atEnd);
        const size_t from = static_cast<size_t>(std::min(start, kSize));
        EXPECT_EQ(result.crc, ZlibCrc(*s_data, from, static_cast<size_t>(kSize) - from));
    }
}

// The stream adapter behaves as the four stdio calls made directly on a twin file.
TEST(StdioRangeStream, ActsAsRewindSeekReadTell) {
    enum class Op { Rewind, Seek, Read, Tell };
    struct Step {
        Op op;
        int32_t arg;
    };
    const std::vector<uint8_t> data = RandomBytes(1000, 3);
    const std::vector<std::vector<Step>> scripts = {
        {{Op::Rewind, 0}, {Op::Read, 10}, {Op::Tell, 0}},
        {{Op::Seek, 100}, {Op::Read, 5}, {Op::Rewind, 0}, {Op::Tell, 0}, {Op::Read, 3}},
        {{Op::Seek, 997}, {Op::Read, 10}, {Op::Rewind, 0}, {Op::Read, 4}},
        {{Op::Seek, 50}, {Op::Rewind, 0}, {Op::Seek, -5}, {Op::Tell, 0}, {Op::Read, 2}},
        {{Op::Rewind, 0},
         {Op::Seek, 20},
         {Op::Read, 30},
         {Op::Tell, 0},
         {Op::Rewind, 0},
         {Op::Seek, 0},
         {Op::Read, 1}},
        {{Op::Seek, 990}, {Op::Read, 20}, {Op::Rewind, 0}, {Op::Seek, 995}, {Op::Read, 20}},
    };
    for (size_t i = 0; i < scripts.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "script " << i);
        FilePtr twin = TempFileWith(data);
        FilePtr file = TempFileWith(data);
        ASSERT_TRUE(twin && file);
        StdioRangeStream stream(file.get());
        for (const auto& [op, arg] : scripts[i]) {
            switch (op) {
                case Op::Rewind:
                    rewind(twin.get());
                    stream.Rewind();
                    break;
                case Op::Seek:
                    fseek(twin.get(), arg, SEEK_SET);
                    stream.SeekSet(arg);
                    break;
                case Op::Read: {
                    std::vector<uint8_t> want(static_cast<size_t>(arg)), got(static_cast<size_t>(arg));
                    const size_t wantCount = fread(want.data(), 1, want.size(), twin.get());
                    ASSERT_EQ(stream.Read(got.data(), got.size()), wantCount);
                    EXPECT_EQ(want, got);
                    break;
                }
                case Op::Tell: EXPECT_EQ(stream.Tell(), ftell(twin.get())); break;
            }
            EXPECT_EQ(feof(file.get()) != 0, feof(twin.get()) != 0);
        }
    }
}

struct ReadCase {
    int32_t start, end;
    size_t budget;  // bytes the stream yields before it runs dry
    Log log;
    bool atEnd;
};

// Full pieces while more than a piece remains, then the rest; a read that
// yields nothing ends the reading.
TEST(RangeCrc, ReadPattern) {
    const std::vector<uint8_t> data = RandomBytes(400000, 1);
    const ReadCase cases[] = {
        {0, 0, SIZE_MAX, {"rewind", "seek 0", "read 0"}, true},
        {3, 12, SIZE_MAX, {"rewind", "seek 3", "read 9"}, true},
        {0, 102400, SIZE_MAX, {"rewind", "seek 0", "read 102400"}, true},
        {0, 102401, SIZE_MAX, {"rewind", "seek 0", "read 102400", "read 1"}, true},
        {0, 204800, SIZE_MAX, {"rewind", "seek 0", "read 102400", "read 102400"}, true},
        {10, 204811, SIZE_MAX, {"rewind", "seek 10", "read 102400", "read 102400", "read 1"}, true},
        // the stream fails part-way
        {0, 400000, 150000, {"rewind", "seek 0", "read 102400", "read 102400", "read 102400"}, false},
        {0, 102401, 102400, {"rewind", "seek 0", "read 102400", "read 1"}, false},
        {0, 300000, 0, {"rewind", "seek 0", "read 102400"}, false},
        {0, 50, 20, {"rewind", "seek 0", "read 50"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "[" << c.start << ", " << c.end << ") budget " << c.budget);
        MemoryStream stream(data, c.budget);
        const RangeCrcResult result = CrcOfStreamRange(stream, c.start, c.end);
        EXPECT_EQ(stream.m_log, c.log);
        EXPECT_EQ(result.atEnd, c.atEnd);
        EXPECT_EQ(result.crc, ZlibCrc(data, static_cast<size_t>(c.start), stream.m_served));
    }
}

// The same on a stream shorter than the range: the last read comes back empty.
TEST(RangeCrc, ShortStreamStops) {
    const std::vector<uint8_t> data = RandomBytes(1000, 2);
    MemoryStream stream(data);
    const RangeCrcResult result = CrcOfStreamRange(stream, 0, 250000);
    EXPECT_EQ(stream.m_log, (Log{"rewind", "seek 0", "read 102400", "read 102400"}));
    EXPECT_FALSE(result.atEnd);
    EXPECT_EQ(result.crc, ZlibCrc(data, 0, data.size()));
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
    Log logAtBegin;
    int barUpperAtBegin = -1;
    int afterBeginCalls = 0;
    std::vector<int> posAtStep;
    bool stepping = false;
    Log log;
};

ProgressRun RunWithProgress(const std::vector<uint8_t>& data, int32_t start, int32_t end, size_t budget) {
    ProgressRun run;
    MemoryStream stream(data, budget);
    ProgressMeter meter(run.bar);
    run.result = CrcOfStreamRangeWithProgress(
        stream, start, end, meter,
        [&] {
            ++run.afterBeginCalls;
            run.logAtBegin = stream.m_log;
            run.barUpperAtBegin = run.bar.m_upper;
        },
        [&] { run.posAtStep.push_back(run.bar.m_pos); });
    run.stepping = meter.m_bStepping;
    run.log = stream.m_log;
    return run;
}

// The bar steps after exactly the bytes where a per-byte tick would step it,
// the reading is that of CrcOfStreamRange, and so is the checksum.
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

        const ProgressRun run = RunWithProgress(data, start, end, SIZE_MAX);
        EXPECT_EQ(run.afterBeginCalls, 1);
        EXPECT_EQ(run.logAtBegin, (Log{"rewind", "seek " + std::to_string(start)}));
        EXPECT_EQ(run.barUpperAtBegin, naive.bar.m_upper);
        EXPECT_EQ(run.posAtStep, naive.posAtStep);
        EXPECT_EQ(run.bar.m_stepIts, naive.bar.m_stepIts);
        EXPECT_EQ(run.bar.m_pos, naive.bar.m_pos);
        EXPECT_EQ(run.stepping, naive.stepping);
        EXPECT_EQ(run.result.crc, ZlibCrc(data, static_cast<size_t>(start), static_cast<size_t>(length)));
        EXPECT_TRUE(run.result.atEnd);

        MemoryStream plain(data);
        CrcOfStreamRange(plain, start, end);
        EXPECT_EQ(run.log, plain.m_log);

        // Cut the stream just before and just at each step's byte: the k-th step
        // must come after byte stepAfter[k] and not a byte sooner.
        for (size_t k = 0; k < naive.stepAfter.size(); ++k) {
            const auto at = static_cast<size_t>(naive.stepAfter[k]);
            EXPECT_EQ(RunWithProgress(data, start, end, at - 1).posAtStep.size(), k) << "cut at " << at - 1;
            EXPECT_EQ(RunWithProgress(data, start, end, at).posAtStep.size(), k + 1) << "cut at " << at;
        }
    }
}

TEST(RangeCrcWithProgress, EmptyRangeLeavesBarEmpty) {
    const std::vector<uint8_t> data = RandomBytes(16, 5);
    const ProgressRun run = RunWithProgress(data, 8, 8, SIZE_MAX);
    EXPECT_EQ(run.bar.m_upper, 0);
    EXPECT_EQ(run.bar.m_pos, 0);
    EXPECT_EQ(run.bar.m_stepIts, 0);
    EXPECT_EQ(run.result.crc, 0u);
    EXPECT_TRUE(run.result.atEnd);
}

// Once the bar is pinned the rest of the range still counts in the checksum.
TEST(RangeCrcWithProgress, PinnedBarKeepsChecksumWhole) {
    const std::vector<uint8_t> data = RandomBytes(250000, 8);
    for (const int32_t length : {10, 5000, 250000}) {
        SCOPED_TRACE(length);
        MemoryStream stream(data);
        FakeBar bar;
        ProgressMeter meter(bar);
        int steps = 0;
        // A bar one step short of its top: the second step runs over and pins it.
        const RangeCrcResult result = CrcOfStreamRangeWithProgress(
            stream, 0, length, meter, [&] { bar.SetPos(bar.m_upper - bar.m_step); }, [&] { ++steps; });
        EXPECT_EQ(steps, 2);
        EXPECT_FALSE(meter.m_bStepping);
        EXPECT_EQ(bar.m_pos, bar.m_upper);
        EXPECT_EQ(result.crc, ZlibCrc(data, 0, static_cast<size_t>(length)));
    }
}

TEST(RangeCrcWithProgress, FailingStreamStops) {
    const std::vector<uint8_t> data = RandomBytes(400000, 6);
    const ProgressRun run = RunWithProgress(data, 0, 400000, 150000);
    EXPECT_EQ(run.log, (Log{"rewind", "seek 0", "read 102400", "read 102400", "read 102400"}));
    EXPECT_FALSE(run.result.atEnd);
    EXPECT_EQ(run.result.crc, ZlibCrc(data, 0, 150000));
    const std::vector<int32_t> stepAfter = RunNaive(400000).stepAfter;
    EXPECT_EQ(run.posAtStep.size(),
              static_cast<size_t>(
                  std::count_if(stepAfter.begin(), stepAfter.end(), [](int32_t n) { return n <= 150000; })));
}

}  // namespace
