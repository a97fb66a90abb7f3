#include "range_crc.h"

#include <algorithm>

#include "crc_pass.h"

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
