#include "range_crc.h"

#include <algorithm>

#include "crc32.h"
#include "crc_pass.h"

namespace {

// Reads the `length` bytes after the current position as full pieces while
// more than a piece remains, then one read of the rest, handing each piece to
// consume. A read that yields nothing before the end stops the reading, the
// last read included.
template <typename Consume>
void ReadPieces(RangeStream& stream, int64_t length, Consume&& consume) {
    uint8_t buffer[kCrcReadBytes];
    int64_t done = 0;
    while (length - done > kCrcReadBytes) {
        const size_t got = stream.Read(buffer, kCrcReadBytes);
        if (got == 0) return;
        consume(buffer, static_cast<int32_t>(got));
        done += static_cast<int64_t>(got);
    }
    // A reversed range reads nothing rather than a huge count.
    const int64_t rest = std::max<int64_t>(length - done, 0);
    const size_t got = stream.Read(buffer, static_cast<size_t>(rest));
    if (got != 0) consume(buffer, static_cast<int32_t>(got));
}

}  // namespace

RangeCrcResult CrcOfStreamRange(RangeStream& stream, int64_t start, int64_t end) {
    stream.Rewind();
    stream.SeekSet(start);
    uint32_t running = kCrcInitial;
    ReadPieces(stream, end - start, [&](const uint8_t* data, int32_t count) {
        running = CrcKernelStep(running, data, static_cast<size_t>(count));
    });
    return {~running, stream.Tell() == end, {}};
}

RangeCrcResult CrcOfStreamRangeWithProgress(RangeStream& stream, int64_t start, int64_t end,
                                            ProgressMeter& meter, const std::function<void()>& afterBegin,
                                            const std::function<void()>& onStep) {
    stream.Rewind();
    stream.SeekSet(start);
    const int64_t length = end - start;
    meter.Begin(length, length);
    afterBegin();

    uint32_t running = kCrcInitial;
    int64_t n = 0;  // bytes processed so far
    ReadPieces(stream, length, [&](const uint8_t* data, int32_t count) {
        // The meter only ever steps at multiples of its interval, so the kernel
        // runs up to each one, and the tick happens after exactly the byte where
        // a per-byte tick would step the bar.
        int32_t pos = 0;
        while (meter.m_bStepping && pos < count) {
            const int64_t interval = meter.m_nInterval;
            const int64_t nextTick = (n / interval + 1) * interval;
            const auto chunk = static_cast<int32_t>(std::min<int64_t>(count - pos, nextTick - n));
            running = CrcKernelStep(running, data + pos, static_cast<size_t>(chunk));
            pos += chunk;
            n += chunk;
            if (n == nextTick && meter.Tick(n)) onStep();
        }
        // Once the bar is pinned no tick can step it again.
        running = CrcKernelStep(running, data + pos, static_cast<size_t>(count - pos));
        n += count - pos;
    });
    return {~running, stream.Tell() == end, {}};
}

RangeCrcResult CrcOfFileRangeWithProgress(int fd, int64_t start, int64_t end, ProgressMeter& meter,
                                          const std::function<void()>& afterBegin,
                                          const std::function<void()>& onStep,
                                          const std::atomic<bool>* stop) {
    const int64_t length = std::max<int64_t>(end - start, 0);
    meter.Begin(length, length);
    afterBegin();
    // The byte counts where the per-byte rule ticks are the multiples of the
    // interval; each is ticked once the pass has done that many bytes.
    int64_t ticked = 0;
    const auto tickTo = [&](int64_t done) {
        while (meter.m_bStepping) {
            const int64_t next = (ticked / meter.m_nInterval + 1) * meter.m_nInterval;
            if (next > done) break;
            ticked = next;
            if (meter.Tick(next)) onStep();
        }
    };
    PassOptions options;
    options.stop = stop;
    RangeCrcResult result;
    const PassResult pass = RangeCrc(fd, start, end, result.crc, options, tickTo);
    result.atEnd = pass.complete;
    result.failure = pass.failure;
    return result;
}
