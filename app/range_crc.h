#pragma once
// The checksum of the bytes [start, end) of a file for "Calc CRC-32", and the
// progress meter's ticks for its bytes.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "progress_meter.h"

struct RangeCrcResult {
    uint32_t crc = 0;     // checksum of the bytes that were read
    bool atEnd = false;   // every byte of the range was read
    bool failed = false;  // the pass could not run (a thread or buffer not had)
    std::string failure;  // then why
};

// Ticks a meter as a tick per byte would: Begin(L, L) for a range of L bytes,
// then a tick at each byte count where the per-byte rule ticks, once that many
// bytes are done.
class RangeTicks {
public:
    explicit RangeTicks(ProgressMeter& meter) : m_meter(meter) {}
    void Begin(int64_t length);
    // Ticks each such count up to done not ticked yet; onStep(count) follows
    // each tick that stepped the bar.
    void TickTo(int64_t done, const std::function<void(int64_t count)>& onStep = {});

private:
    ProgressMeter& m_meter;
    int64_t m_ticked = 0;
};

// The checksum of [start, end) of fd, read by the pass engine with every core.
// progress gets the bytes done so far (never falling) on the calling thread,
// every few milliseconds and at the end. A set stop ends the reading (atEnd
// false, crc of no use); so does a pass that cannot run, with its failure.
RangeCrcResult CrcOfFileRange(int fd, int64_t start, int64_t end,
                              const std::function<void(int64_t done)>& progress,
                              const std::atomic<bool>* stop = nullptr);
