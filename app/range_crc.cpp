/*
 * Turns coarse byte progress into the ticks a byte-by-byte pass would give, and repacks the pass
 * engine's outcome for a file range.
 */
#include "range_crc.h"

#include <algorithm>

#include "engine.h"

void RangeTicks::Begin(int64_t length) {
    // A negative length counts as empty; the meter then keeps an interval of 1, so TickTo never
    // divides by zero.
    length = std::max<int64_t>(length, 0);
    m_meter.Begin(length, length);
    m_ticked = 0;
}

void RangeTicks::TickTo(int64_t done, const std::function<void(int64_t count)>& onStep) {
    // The byte counts where the per-byte rule ticks are the multiples of the interval.
    while (m_meter.m_bStepping) {
        // For 130000 bytes the interval is 2600: done = 6000 ticks at 2600 and 5200, leaving 7800
        // for a later call.
        const int64_t next = (m_ticked / m_meter.m_nInterval + 1) * m_meter.m_nInterval;
        if (next > done) break;
        m_ticked = next;
        if (m_meter.Tick(next) && onStep) onStep(next);
    }
}

RangeCrcResult CrcOfFileRange(int fd, int64_t start, int64_t end,
                              const std::function<void(int64_t done)>& progress,
                              const std::atomic<bool>* stop) {
    PassOptions options;
    options.stop = stop;
    RangeCrcResult result;
    const PassResult pass = RangeCrc(fd, start, end, result.crc, options, progress);
    result.atEnd = pass.complete;
    result.failed = pass.failed;
    result.failure = pass.failure;
    return result;
}
